// Reads Qt translation sources (.ts) and writes the page's dictionary as a script that sets
// globalThis.KORVAN_DICTIONARY = {context: {source: translation}}. The window's texts and the
// page's own come from the same kind of file, so one generator serves both.
//   node make-dictionary.mjs OUT.js IN.ts...
import { readFileSync, writeFileSync } from 'node:fs';

const entities = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };

function unescapeXml(text) {
    return text.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|[a-z]+);/g, (whole, name) => {
        if (name.startsWith('#x')) return String.fromCodePoint(parseInt(name.slice(2), 16));
        if (name.startsWith('#')) return String.fromCodePoint(parseInt(name.slice(1), 10));
        if (name in entities) return entities[name];
        throw new Error(`unknown entity ${whole}`);
    });
}

const [out, ...inputs] = process.argv.slice(2);
if (!out || inputs.length === 0) {
    console.error('usage: make-dictionary.mjs OUT.js IN.ts...');
    process.exit(2);
}
const dictionary = {};
for (const file of inputs) {
    const xml = readFileSync(file, 'utf8');
    for (const [, context] of xml.matchAll(/<context>([\s\S]*?)<\/context>/g)) {
        const name = unescapeXml(/<name>([\s\S]*?)<\/name>/.exec(context)[1]);
        const texts = (dictionary[name] ??= {});
        for (const [, message] of context.matchAll(/<message[^>]*>([\s\S]*?)<\/message>/g)) {
            const source = /<source>([\s\S]*?)<\/source>/.exec(message);
            const translation = /<translation(?:\s[^>]*)?>([\s\S]*?)<\/translation>/.exec(message);
            if (!source || !translation || translation[1] === '') continue;
            texts[unescapeXml(source[1])] = unescapeXml(translation[1]);
        }
    }
}
writeFileSync(out, `globalThis.KORVAN_DICTIONARY = ${JSON.stringify(dictionary)};\n`);
