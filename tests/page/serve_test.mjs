// web/serve.mjs: the address on its first line, the right types, the page's security headers,
// and nothing outside its folder whatever the request or a link in the folder says.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const serve = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../web/serve.mjs');
const WAIT_MS = 20000;

let root;
let site;
let server;
let base;
let servers = [];

function firstLine(stream) {
    return new Promise((resolve, reject) => {
        let text = '';
        const timer = setTimeout(() => reject(new Error(`no address within ${WAIT_MS} ms`)), WAIT_MS);
        stream.setEncoding('utf8');
        stream.on('data', (chunk) => {
            text += chunk;
            const end = text.indexOf('\n');
            if (end >= 0) {
                clearTimeout(timer);
                resolve(text.slice(0, end));
            }
        });
    });
}

// A request with the path sent exactly as written, as a hostile client would send it.
function get(rawPath, method = 'GET', at = base) {
    const { hostname, port } = new URL(at);
    return new Promise((resolve, reject) => {
        const request = http.request({ hostname, port, path: rawPath, method }, (response) => {
            let body = '';
            response.setEncoding('latin1');
            response.on('data', (chunk) => {
                body += chunk;
            });
            response.on('end', () => resolve({ status: response.statusCode, type: response.headers['content-type'], headers: response.headers, body }));
        });
        request.setTimeout(WAIT_MS, () => request.destroy(new Error(`${rawPath} got no answer`)));
        request.on('error', reject);
        request.end();
    });
}

async function startServer(dir) {
    const child = spawn(process.execPath, [serve, dir, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
    servers.push(child);
    return firstLine(child.stdout);
}

const PAGE_POLICY = "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'";

before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'korvan-serve-'));
    site = path.join(root, 'site');
    fs.mkdirSync(path.join(site, 'icons'), { recursive: true });
    fs.writeFileSync(path.join(site, 'index.html'),
        `<!DOCTYPE html><meta http-equiv="Content-Security-Policy" content="${PAGE_POLICY}"><title>page</title>`);
    fs.writeFileSync(path.join(site, 'korvan-core.wasm'), Buffer.from([0, 0x61, 0x73, 0x6d]));
    fs.writeFileSync(path.join(site, 'manifest.webmanifest'), '{}');
    fs.writeFileSync(path.join(site, 'icons', 'korvan.svg'), '<svg/>');
    fs.writeFileSync(path.join(root, 'secret.txt'), 'not for the page');
    // Links out of the folder, to a file and to a folder, and one that stays inside it.
    fs.symlinkSync(path.join(root, 'secret.txt'), path.join(site, 'pw.txt'));
    fs.symlinkSync(root, path.join(site, 'up'));
    fs.symlinkSync(path.join('icons', 'korvan.svg'), path.join(site, 'logo.svg'));
    fs.symlinkSync(site, path.join(root, 'site-link'));
    base = await startServer(site);
});

after(() => {
    for (const child of servers) child.kill('SIGTERM');
    fs.rmSync(root, { recursive: true, force: true });
});

test('prints its loopback address first', () => {
    assert.match(base, /^http:\/\/127\.0\.0\.1:[1-9][0-9]*\/$/);
});

test('serves the files with their types', async () => {
    const cases = [
        ['/', 'text/html; charset=utf-8'],
        ['/index.html', 'text/html; charset=utf-8'],
        ['/korvan-core.wasm', 'application/wasm'],
        ['/manifest.webmanifest', 'application/manifest+json; charset=utf-8'],
        ['/icons/korvan.svg', 'image/svg+xml'],
        ['/icons/korvan.svg?v=2', 'image/svg+xml'],
        ['/logo.svg', 'image/svg+xml'],
    ];
    for (const [url, type] of cases) {
        const answer = await get(url);
        assert.equal(answer.status, 200, url);
        assert.equal(answer.type, type, url);
    }
    assert.equal((await get('/korvan-core.wasm')).body, '\0asm');
});

test('gives nothing outside its folder', async () => {
    const paths = [
        '/../secret.txt',
        '/icons/../../secret.txt',
        '/%2e%2e/secret.txt',
        '/%2E%2E%2Fsecret.txt',
        '/icons/%2e%2e%2f%2e%2e%2fsecret.txt',
        '/..%5csecret.txt',
        '/index.html%00.png',
        '/%',
        '/nothing-here.js',
        '/pw.txt',
        '/up/secret.txt',
        '/up/site/../secret.txt',
        '/up/',
    ];
    for (const url of paths) {
        const answer = await get(url);
        assert.notEqual(answer.status, 200, url);
        assert.ok(!answer.body.includes('not for the page'), url);
    }
});

test("sends the page's security headers with every answer", async () => {
    for (const url of ['/', '/index.html', '/icons/korvan.svg', '/nothing-here.js', '/pw.txt']) {
        const { headers } = await get(url);
        assert.equal(headers['x-content-type-options'], 'nosniff', url);
        // The page's own policy, and what a meta tag cannot say: no framing by any site.
        const policy = (headers['content-security-policy'] ?? '').split(';').map((part) => part.trim());
        for (const directive of [...PAGE_POLICY.split('; '), "frame-ancestors 'none'"]) {
            assert.ok(policy.includes(directive), `${url}: ${directive} missing from ${policy.join('; ')}`);
        }
    }
});

test('serves a folder given through a link', async () => {
    const at = await startServer(path.join(root, 'site-link'));
    assert.equal((await get('/index.html', 'GET', at)).status, 200);
    assert.equal((await get('/pw.txt', 'GET', at)).status, 404);
});

test('refuses what is not a read', async () => {
    for (const method of ['POST', 'PUT', 'DELETE']) {
        assert.equal((await get('/index.html', method)).status, 405, method);
    }
});

test('refuses a bad port and a missing folder', async () => {
    const cases = [
        [site, '--port', '70000'],
        [site, '--port', 'x'],
        [path.join(root, 'no-such-folder')],
        [],
    ];
    for (const args of cases) {
        const child = spawn(process.execPath, [serve, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
        const code = await new Promise((resolve) => child.once('exit', resolve));
        assert.equal(code, 2, args.join(' '));
    }
});
