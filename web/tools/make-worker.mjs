// Writes the site's service worker from its template: every file the site folder holds, with
// the SHA-256 of its bytes, and a version derived from that list. The worker takes a file only
// when its bytes match, so what it keeps is one build and nothing else.
//   node make-worker.mjs SITE_DIR TEMPLATE     (writes SITE_DIR/sw.js)
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, posix } from 'node:path';

const [site, template] = process.argv.slice(2);
if (!site || !template || process.argv.length !== 4) {
    console.error('usage: make-worker.mjs SITE_DIR TEMPLATE');
    process.exit(2);
}

// The worker itself is not in its list (the browser fetches and compares it on its own), nor
// are hidden files such as the build's marker.
function listFiles(dir, prefix = '') {
    const names = [];
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
        if (entry.name.startsWith('.')) continue;
        const name = prefix ? posix.join(prefix, entry.name) : entry.name;
        if (entry.isDirectory()) {
            names.push(...listFiles(join(dir, entry.name), name));
        } else if (entry.isFile()) {
            if (name !== 'sw.js') names.push(name);
        } else {
            throw new Error(`${name} is neither a file nor a folder`);
        }
    }
    return names;
}

const files = {};
for (const name of listFiles(site).sort()) {
    files[name] = createHash('sha256').update(readFileSync(join(site, name))).digest('hex');
}
if (!('index.html' in files)) {
    console.error(`make-worker: ${site} has no index.html`);
    process.exit(1);
}
const list = JSON.stringify(files, null, 4);
const version = createHash('sha256').update(list).digest('hex').slice(0, 16);
const text = readFileSync(template, 'utf8');
if (!text.includes("'@VERSION@'") || !text.includes('@FILES@')) {
    console.error(`make-worker: ${template} has no @VERSION@ or @FILES@`);
    process.exit(1);
}
writeFileSync(join(site, 'sw.js'), text.replace("'@VERSION@'", JSON.stringify(version)).replace('@FILES@', () => list));
