// Reads Qt translation sources (.ts) and writes the page's dictionary as a script that sets
// globalThis.KORVAN_DICTIONARY = {context: {source: translation}}. The window's texts and the
// page's own come from the same kind of file, so one generator serves both. With --check, the
// page's files are read for the texts they show, and a text without English fails the build.
//   node make-dictionary.mjs OUT.js IN.ts... [--check PAGE_FILE...]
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

const args = process.argv.slice(2);
const checkAt = args.indexOf('--check');
const checked = checkAt >= 0 ? args.slice(checkAt + 1) : [];
const [out, ...inputs] = checkAt >= 0 ? args.slice(0, checkAt) : args;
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

// The texts a page file shows: data-text attributes (in data-context, else the page's own
// context) and the script's tr('Context', '...'), pageText('...') and windowText('...').
function shownTexts(file) {
    const source = readFileSync(file, 'utf8');
    const texts = [];
    const literal = String.raw`'((?:[^'\\]|\\.)*)'`;
    const unquote = (text) => text.replace(/\\(.)/g, '$1');
    for (const [tag] of source.matchAll(/<[a-z][^>]*\sdata-text(?:-aria-label)?="[^"]*"[^>]*>/g)) {
        const context = /data-context="([^"]*)"/.exec(tag)?.[1] ?? 'WebPage';
        for (const [, text] of tag.matchAll(/data-text(?:-aria-label)?="([^"]*)"/g)) {
            texts.push([context, unescapeXml(text)]);
        }
    }
    for (const [, context, text] of source.matchAll(new RegExp(`\\btr\\(\\s*'([A-Za-z]+)',\\s*${literal}`, 'g'))) {
        texts.push([context, unquote(text)]);
    }
    for (const [, text] of source.matchAll(new RegExp(`\\bpageText\\(\\s*${literal}`, 'g'))) {
        texts.push(['WebPage', unquote(text)]);
    }
    for (const [, text] of source.matchAll(new RegExp(`\\bwindowText\\(\\s*${literal}`, 'g'))) {
        texts.push(['CKorvanDlg', unquote(text)]);
    }
    return texts;
}

const missing = [];
for (const file of checked) {
    for (const [context, text] of shownTexts(file)) {
        if (!dictionary[context]?.[text]) missing.push(`${file}: ${context}: ${text}`);
    }
}
if (missing.length > 0) {
    console.error(`make-dictionary: texts without English:\n${missing.join('\n')}`);
    process.exit(1);
}
