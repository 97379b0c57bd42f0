// What every browser test needs: Chromium from Debian, a static server, a page with the serial
// stand-in wired to a bridge, and waits with a deadline.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import puppeteer from 'puppeteer-core';
import { repoRoot, startSerialBridge } from './serial_bridge.mjs';
import { installSerialStandIn, removeSerial } from './serial_stand_in.mjs';

export { repoRoot, startSerialBridge };

export const siteDir = process.env.KORVAN_WEB_SITE ?? path.join(repoRoot, 'build-web/site');
export const serveScript = process.env.KORVAN_WEB_SERVE ?? path.join(repoRoot, 'web/serve.mjs');
export const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';

// Generous for a busy 2-core machine; the exchanges themselves take a few seconds.
export const STEP_MS = 30000;

export async function launchBrowser({ language = 'zh-CN' } = {}) {
    const args = [
        '--no-sandbox',
        '--disable-dev-shm-usage',
        '--no-first-run',
        '--disable-background-networking',
        `--lang=${language}`,
        `--accept-lang=${language}`,
    ];
    return puppeteer.launch({
        executablePath: chromiumPath,
        headless: true,
        args,
        env: { ...process.env, LANGUAGE: language, LANG: `${language.replace('-', '_')}.UTF-8` },
        protocolTimeout: 60000,
    });
}

const mimeTypes = {
    '.html': 'text/html; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.mjs': 'text/javascript; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
    '.json': 'application/json',
    '.webmanifest': 'application/manifest+json',
    '.wasm': 'application/wasm',
    '.png': 'image/png',
    '.svg': 'image/svg+xml',
};

// A static server of our own for the fixture pages (the site has web/serve.mjs).
export async function serveFixtures(dir) {
    const server = http.createServer((request, response) => {
        const name = decodeURIComponent(new URL(request.url, 'http://x').pathname);
        const file = path.join(dir, name.endsWith('/') ? `${name}index.html` : name);
        if (!file.startsWith(dir) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
            response.writeHead(404).end();
            return;
        }
        response.writeHead(200, {
            'Content-Type': mimeTypes[path.extname(file)] ?? 'application/octet-stream',
        });
        fs.createReadStream(file).pipe(response);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    return {
        url: `http://127.0.0.1:${server.address().port}/`,
        close: () =>
            new Promise((resolve) => {
                server.closeAllConnections();
                server.close(resolve);
            }),
    };
}

// The site through the project's own server: node web/serve.mjs DIR --port 0.
export async function serveSite(dir = siteDir) {
    const child = spawn(process.execPath, [serveScript, dir, '--port', '0'], {
        stdio: ['ignore', 'pipe', 'inherit'],
    });
    const exited = new Promise((resolve) => child.once('exit', resolve));
    const stop = () => child.kill('SIGTERM');
    process.once('exit', stop);
    child.once('exit', () => process.off('exit', stop));
    const url = await new Promise((resolve, reject) => {
        let text = '';
        const timer = setTimeout(() => reject(new Error('web/serve.mjs printed no address')), 10000);
        child.stdout.setEncoding('utf8');
        child.stdout.on('data', (chunk) => {
            text += chunk;
            const match = /^(http:\/\/127\.0\.0\.1:\d+\/)\s*$/m.exec(text);
            if (match) {
                clearTimeout(timer);
                resolve(match[1]);
            }
        });
        child.once('exit', () => reject(new Error(`web/serve.mjs ended: ${text}`)));
    });
    child.stdout.resume();
    return {
        url,
        async close() {
            if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
            await exited;
        },
    };
}

// A page with the serial stand-in installed before any of the page's scripts run; without a
// bridge, a browser without Web Serial. `init` functions run first in every document too.
export async function openPage(browser, url, { bridge = null, ports = [{}], granted = false, init = [] } = {}) {
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    page.setDefaultTimeout(STEP_MS);
    const problems = [];
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    page.on('console', (message) => {
        if (message.type() === 'error') problems.push(`console: ${message.text()}`);
    });
    await page.evaluateOnNewDocument(() => {
        window.__cspViolations = [];
        document.addEventListener('securitypolicyviolation', (event) =>
            window.__cspViolations.push(`${event.violatedDirective} ${event.blockedURI}`),
        );
    });
    for (const script of init) await page.evaluateOnNewDocument(script);
    if (bridge) {
        await page.evaluateOnNewDocument(installSerialStandIn, { bridgeUrl: bridge.url, ports, granted });
    } else {
        await page.evaluateOnNewDocument(removeSerial);
    }
    await page.goto(url, { waitUntil: 'load' });
    await waitForBody(page, 'ready', '1');
    return { page, context, problems };
}

export async function waitForBody(page, key, value, timeout = STEP_MS) {
    try {
        await page.waitForFunction((k, v) => document.body?.dataset[k] === v, { timeout, polling: 50 }, key, value);
    } catch (error) {
        const now = await page.evaluate(() => ({ ...document.body?.dataset })).catch(() => ({}));
        throw new Error(`body data-${key} never became "${value}": ${JSON.stringify(now)}`);
    }
}

// The page adds log lines once a frame; a frame asked for now comes after the lines waiting.
export function nextFrame(page) {
    return page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
}

// Every row of the log pane, the notice first when there is one. The pane draws only the rows
// near its view, so a long pane is read a stretch at a time, as a user scrolls it, and left
// where it was. A drawn row's number is where it lies, counted from the pane's top in rows.
export async function logLines(page) {
    await nextFrame(page);
    return page.evaluate(async () => {
        const pane = document.querySelector('#log');
        const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
        const rowsBox = pane.querySelector('.log-rows');
        const extent = pane.querySelector('.log-extent');
        const rowHeight = parseFloat(pane.style.getPropertyValue('--log-row'));
        // A pane that draws every row (the fixtures' pages, or the page's before its first line).
        if (!(rowHeight > 0)) return [...(rowsBox ?? pane).children].map((row) => row.textContent);
        const rows = Math.round(parseFloat(extent.style.getPropertyValue('--log-height')) / rowHeight);
        const texts = new Array(rows);
        let missing = rows;
        // The furthest row drawn so far; the next stretch starts after it.
        let furthest = -1;
        const take = () => {
            const top = extent.getBoundingClientRect().top;
            for (const row of rowsBox.children) {
                const at = Math.round((row.getBoundingClientRect().top - top) / rowHeight);
                if (texts[at] === undefined) missing--;
                texts[at] = row.textContent;
                furthest = Math.max(furthest, at);
            }
        };
        take();
        if (missing > 0) {
            const kept = pane.scrollTop;
            pane.scrollTop = 0;
            await frame();
            furthest = -1;
            take();
            for (let steps = 0; missing > 0 && steps < rows; steps++) {
                pane.scrollTop = (furthest + 1) * rowHeight;
                await frame();
                take();
            }
            pane.scrollTop = kept;
            await frame();
        }
        if (missing !== 0 || texts.length !== rows) throw new Error(`read ${rows - missing} of the pane's ${rows} rows`);
        return texts;
    });
}

// Waits for a log line that matches `pattern` (the stamp "HH:MM:SS  " is ignored).
export async function waitForLog(page, pattern, timeout = STEP_MS) {
    const deadline = Date.now() + timeout;
    for (;;) {
        const lines = await logLines(page);
        if (lines.some((line) => pattern.test(line))) return lines;
        if (Date.now() > deadline) {
            throw new Error(`no log line matches ${pattern}; the log:\n${lines.join('\n')}`);
        }
        await new Promise((resolve) => setTimeout(resolve, 100));
    }
}

// Polls check until it holds, for facts outside the page (the bridge's open ports).
export async function waitUntil(check, what, timeout = STEP_MS) {
    const deadline = Date.now() + timeout;
    while (!check()) {
        if (Date.now() > deadline) throw new Error(`${what}: not within ${timeout} ms`);
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
}

export async function withTimeout(promise, ms, what) {
    let timer;
    const timeout = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms);
    });
    try {
        return await Promise.race([promise, timeout]);
    } finally {
        clearTimeout(timer);
    }
}
