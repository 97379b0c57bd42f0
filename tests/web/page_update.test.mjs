// A new build deployed behind a host that lets browsers cache for an hour: the page runs the new
// build on the second load after the deploy, every file of it, and never a mix of two builds;
// a deploy caught half way is not taken at all.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe } from 'node:test';
import { launchBrowser, logLines, openPage, repoRoot, siteDir, STEP_MS, waitForBody, waitForLog } from './harness.mjs';
import { pageTest, siteMissing } from './page_steps.mjs';

const TEST_MS = 180000;
const MARK = 'korvan-build-mark';
const NEW_VERSION_LINE = /本页的新版本已下载并校验，重新载入本页后使用。$/;

async function assertNoNewVersionLine(page, when) {
    const lines = await logLines(page);
    assert.ok(!lines.some((line) => NEW_VERSION_LINE.test(line)), `${when}: ${lines.join('\n')}`);
}

const types = {
    '.html': 'text/html; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
    '.webmanifest': 'application/manifest+json',
    '.wasm': 'application/wasm',
    '.png': 'image/png',
    '.svg': 'image/svg+xml',
};

// A host as many are set up: every file, the worker included, may be cached for an hour.
// `root` says which deploy it serves.
async function cachingHost() {
    const host = { root: null };
    const server = http.createServer((request, response) => {
        let name = decodeURIComponent(new URL(request.url, 'http://x').pathname);
        if (name.endsWith('/')) name += 'index.html';
        const file = path.join(host.root, name);
        if (!file.startsWith(host.root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
            response.writeHead(404).end();
            return;
        }
        response.writeHead(200, {
            'Content-Type': types[path.extname(file)] ?? 'application/octet-stream',
            'Cache-Control': 'max-age=3600',
        });
        response.end(fs.readFileSync(file));
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    host.url = `http://127.0.0.1:${server.address().port}/`;
    host.close = () =>
        new Promise((resolve) => {
            server.closeAllConnections();
            server.close(resolve);
        });
    return host;
}

function filesOf(dir, prefix = '') {
    return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
        const name = path.posix.join(prefix, entry.name);
        return entry.isDirectory() ? filesOf(path.join(dir, entry.name), name) : [name];
    });
}

// A wasm custom section: ignored by the module, readable through WebAssembly.Module.
function wasmSection(name, text) {
    const nameBytes = Buffer.from(name);
    const payload = Buffer.concat([Buffer.from([nameBytes.length]), nameBytes, Buffer.from(text)]);
    return Buffer.concat([Buffer.from([0, payload.length]), payload]);
}

// The built site copied with every file of code marked with `build`, and its worker written
// again by the build's own tool, as a new build would be.
function deploy(dir, build) {
    fs.cpSync(siteDir, dir, { recursive: true });
    for (const name of filesOf(dir)) {
        const file = path.join(dir, name);
        if (name.endsWith('.js') && name !== 'sw.js') {
            fs.appendFileSync(file, `\n;(globalThis.__buildMarks ??= []).push(${JSON.stringify(`${name}@${build}`)});\n`);
        } else if (name.endsWith('.html')) {
            const html = fs.readFileSync(file, 'utf8');
            fs.writeFileSync(file, html.replace('<head>', `<head>\n<meta name="${MARK}" content="${build}">`));
        } else if (name.endsWith('.css')) {
            fs.appendFileSync(file, `\n:root { --${MARK}: "${build}"; }\n`);
        } else if (name.endsWith('.wasm')) {
            fs.appendFileSync(file, wasmSection(MARK, build));
        }
    }
    execFileSync(process.execPath, [path.join(repoRoot, 'web/tools/make-worker.mjs'), dir, path.join(repoRoot, 'web/sw.js')]);
    const version = /const VERSION = ["']([0-9a-f]+)["']/.exec(fs.readFileSync(path.join(dir, 'sw.js'), 'utf8'))[1];
    return { dir, build, cache: `korvan-${version}` };
}

// Runs in the page before its scripts: notes the mark of every wasm module it compiles.
function noteWasmMarks() {
    window.__wasmMarks = [];
    const note = (module) => {
        for (const section of WebAssembly.Module.customSections(module, 'korvan-build-mark')) {
            window.__wasmMarks.push(new TextDecoder().decode(section));
        }
    };
    const streaming = WebAssembly.instantiateStreaming;
    WebAssembly.instantiateStreaming = async (...args) => {
        const result = await streaming.apply(WebAssembly, args);
        note(result.module);
        return result;
    };
    const plain = WebAssembly.instantiate;
    WebAssembly.instantiate = async (...args) => {
        const result = await plain.apply(WebAssembly, args);
        note(result.module ?? args[0]);
        return result;
    };
}

// Which build each file of code the page runs came from.
async function marksOf(page) {
    return page.evaluate((mark) => ({
        'index.html': document.querySelector(`meta[name="${mark}"]`)?.content,
        'style.css': getComputedStyle(document.documentElement).getPropertyValue(`--${mark}`).trim().replace(/"/g, ''),
        wasm: window.__wasmMarks.join(','),
        scripts: (globalThis.__buildMarks ?? []).slice().sort(),
    }), MARK);
}

const scriptNames = () =>
    filesOf(siteDir)
        .filter((name) => name.endsWith('.js') && name !== 'sw.js')
        .sort();

async function assertRuns(page, build, when) {
    const marks = await marksOf(page);
    assert.deepEqual(marks, {
        'index.html': build,
        'style.css': build,
        wasm: build,
        scripts: scriptNames().map((name) => `${name}@${build}`),
    }, `${when}: the page should run build ${build} whole`);
}

// Asks for the worker's update check, as a navigation does, and waits until no worker is being
// installed or waits; gives the caches the site then holds.
async function settleUpdate(page) {
    return page.evaluate(async (stepMs) => {
        const registration = await navigator.serviceWorker.getRegistration();
        await registration.update().catch(() => {});
        const deadline = Date.now() + stepMs;
        while (registration.installing || registration.waiting) {
            if (Date.now() > deadline) throw new Error('the new worker neither failed nor took over');
            await new Promise((resolve) => setTimeout(resolve, 50));
        }
        return caches.keys();
    }, STEP_MS);
}

async function reload(page) {
    await page.reload({ waitUntil: 'load' });
    await waitForBody(page, 'ready', '1');
}

let browser;
let work;
let host;
before(async () => {
    if (siteMissing) {
        if (process.env.KORVAN_WEB_REQUIRED) throw new Error(`no site in ${siteDir}`);
        return;
    }
    browser = await launchBrowser();
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'korvan-update-'));
    host = await cachingHost();
});
after(async () => {
    await host?.close();
    await browser?.close();
    if (work) fs.rmSync(work, { recursive: true, force: true });
});

describe('the page after an update', { timeout: TEST_MS * 2 }, () => {
    pageTest('runs the new build whole on the second load after a deploy; an open page keeps its own', { timeout: TEST_MS }, async () => {
        const first = deploy(path.join(work, 'a1'), '1');
        const second = deploy(path.join(work, 'a2'), '2');
        host.root = first.dir;
        const { page, context } = await openPage(browser, host.url, { init: [noteWasmMarks] });
        try {
            await assertRuns(page, '1', 'the first visit');
            await page.waitForFunction(async () => (await navigator.serviceWorker.ready).active?.state === 'activated');
            assert.ok((await settleUpdate(page)).includes(first.cache));
            await assertNoNewVersionLine(page, 'the first visit');
            // The first load kept every file in the browser's HTTP cache for an hour as well.

            host.root = second.dir;
            await reload(page);
            await assertRuns(page, '1', 'the first load after the deploy');
            const caches = await settleUpdate(page);
            assert.ok(caches.includes(second.cache), `the new build is kept: ${caches}`);
            await waitForLog(page, NEW_VERSION_LINE);
            // The open page was loaded with build 1 and gets build 1 for what it asks for later.
            const later = await page.evaluate(() => fetch('index.html').then((answer) => answer.text()));
            assert.match(later, /name="korvan-build-mark" content="1"/);
            await assertRuns(page, '1', 'the open page after the new worker took over');

            await reload(page);
            await assertRuns(page, '2', 'the second load after the deploy');
            assert.ok(await page.evaluate(() => navigator.serviceWorker.controller !== null));
            // Build 1 goes once no page uses it.
            await reload(page);
            await page.waitForFunction(async (name) => !(await caches.has(name)), {}, first.cache);
        } finally {
            await context.close();
        }
    });

    pageTest('takes no build whose files are not all there yet', { timeout: TEST_MS }, async () => {
        const first = deploy(path.join(work, 'b1'), '1');
        const second = deploy(path.join(work, 'b2'), '2');
        // The new worker and page are up, the old app.js still in place.
        const half = path.join(work, 'b-half');
        fs.cpSync(second.dir, half, { recursive: true });
        fs.copyFileSync(path.join(first.dir, 'app.js'), path.join(half, 'app.js'));

        host.root = first.dir;
        const { page, context } = await openPage(browser, host.url, { init: [noteWasmMarks] });
        try {
            await page.waitForFunction(async () => (await navigator.serviceWorker.ready).active?.state === 'activated');
            host.root = half;
            await reload(page);
            assert.ok(!(await settleUpdate(page)).includes(second.cache), 'a build with a wrong file is not kept');
            await assertNoNewVersionLine(page, 'a deploy caught half way');
            await reload(page);
            await assertRuns(page, '1', 'after a deploy caught half way');

            host.root = second.dir;
            await reload(page);
            assert.ok((await settleUpdate(page)).includes(second.cache));
            await reload(page);
            await assertRuns(page, '2', 'once the deploy is whole');
        } finally {
            await context.close();
        }
    });
});
