// web/serve.mjs: the address on its first line, the right types, and nothing outside its folder
// whatever the request says.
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
function get(rawPath, method = 'GET') {
    const { hostname, port } = new URL(base);
    return new Promise((resolve, reject) => {
        const request = http.request({ hostname, port, path: rawPath, method }, (response) => {
            let body = '';
            response.setEncoding('latin1');
            response.on('data', (chunk) => {
                body += chunk;
            });
            response.on('end', () => resolve({ status: response.statusCode, type: response.headers['content-type'], body }));
        });
        request.setTimeout(WAIT_MS, () => request.destroy(new Error(`${rawPath} got no answer`)));
        request.on('error', reject);
        request.end();
    });
}

before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'korvan-serve-'));
    site = path.join(root, 'site');
    fs.mkdirSync(path.join(site, 'icons'), { recursive: true });
    fs.writeFileSync(path.join(site, 'index.html'), '<!DOCTYPE html><title>page</title>');
    fs.writeFileSync(path.join(site, 'korvan-core.wasm'), Buffer.from([0, 0x61, 0x73, 0x6d]));
    fs.writeFileSync(path.join(site, 'manifest.webmanifest'), '{}');
    fs.writeFileSync(path.join(site, 'icons', 'korvan.svg'), '<svg/>');
    fs.writeFileSync(path.join(root, 'secret.txt'), 'not for the page');
    server = spawn(process.execPath, [serve, site, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
    base = await firstLine(server.stdout);
});

after(() => {
    server?.kill('SIGTERM');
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
    ];
    for (const url of paths) {
        const answer = await get(url);
        assert.notEqual(answer.status, 200, url);
        assert.ok(!answer.body.includes('not for the page'), url);
    }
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
