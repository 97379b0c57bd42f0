// What a technician does on the page, through the page's own controls only.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, logLines, serveSite, siteDir, waitForBody } from './harness.mjs';

export const catalogueKeys = [
    'sn', 'ap', 'user', 'pass', 'addr0', 'port0', 'addr1', 'port1', 'addr2', 'port2', 'addr3',
    'port3', 'boot', 'heartbeat', 'hbperiod', 'rsopt', 'br232', 'br485', 'outon', 'outoff',
    'inon', 'inoff',
];

// The page's tests need the built site; scripts/test-web builds it and says it must be there.
export const siteMissing = !fs.existsSync(path.join(siteDir, 'index.html'));
export function pageTest(name, options, body) {
    if (siteMissing && !process.env.KORVAN_WEB_REQUIRED) {
        return test(name, { ...options, skip: `no site in ${siteDir} (scripts/build-web builds it)` }, body);
    }
    return test(name, options, body);
}

// One browser whose languages put `language` first, and the built site, for a file's tests:
// started before them, closed after them; the object holds both once started.
export function pageBrowser(language) {
    const shared = { browser: null, site: null };
    before(async () => {
        if (siteMissing) {
            if (process.env.KORVAN_WEB_REQUIRED) throw new Error(`no site in ${siteDir}`);
            return;
        }
        shared.browser = await launchBrowser({ language });
        shared.site = await serveSite();
    });
    after(async () => {
        await shared.site?.close();
        await shared.browser?.close();
    });
    return shared;
}

// A unit's whole state for korvan-sim --state, with `changes` over its factory values.
export function writeUnitState(changes = {}) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvan-web-'));
    const file = path.join(dir, 'unit.json');
    const state = {
        sn: 'KV2026000123', ap: 'cmnet', user: '', pass: '', addr0: 'demo.example.net', port0: 5000,
        addr1: '', port1: 0, addr2: '', port2: 0, addr3: '', port3: 0, boot: 'REG:\\s,\\m,\\i\\r\\n',
        heartbeat: 'HB\\s', hbperiod: 60, rsopt: 1, br232: 115200, br485: 9600, outon: 'OUT=1',
        outoff: 'OUT=0', inon: 'IN=1,\\s', inoff: 'IN=0,\\s', ...changes,
    };
    fs.writeFileSync(file, JSON.stringify(state));
    return {
        file,
        read: () => JSON.parse(fs.readFileSync(file, 'utf8')),
        remove: () => fs.rmSync(dir, { recursive: true, force: true }),
    };
}

export async function choosePort(page) {
    if ((await page.$$('#port option')).length === 0) {
        await page.click('#port-request');
        await page.waitForSelector('#port option');
    }
    await page.select('#port', '0');
}

// Connect as a user does: the port, the rate, then Connect.
export async function connect(page, baud = '115200') {
    await choosePort(page);
    await page.select('#baud', baud);
    await page.waitForFunction(() => !document.querySelector('#connect').disabled);
    await page.click('#connect');
}

export async function connectAndRead(page, baud = '115200') {
    await connect(page, baud);
    await waitForBody(page, 'state', 'Editing');
}

export function valueOf(page, key) {
    return page.$eval(`tr[data-key="${key}"] .editor`, (editor) => editor.value);
}

export function gridValues(page) {
    return page.$$eval('#grid tr[data-key]', (rows) =>
        Object.fromEntries(rows.map((row) => [row.dataset.key, row.querySelector('.editor')?.value])),
    );
}

export async function setValue(page, key, value) {
    await page.$eval(
        `tr[data-key="${key}"] .editor`,
        (editor, text) => {
            editor.value = text;
            editor.dispatchEvent(new Event('input', { bubbles: true }));
            editor.dispatchEvent(new Event('change', { bubbles: true }));
        },
        value,
    );
}

export function isChanged(page, key) {
    return page.$eval(`tr[data-key="${key}"]`, (row) => row.classList.contains('changed'));
}

export async function setVerify(page, on) {
    if ((await page.$eval('#verify', (box) => box.checked)) !== on) await page.click('#verify');
}

export async function save(page, { verify }) {
    await setVerify(page, verify);
    await page.waitForFunction(() => !document.querySelector('#save').disabled);
    await page.click('#save');
}

export function buttons(page) {
    return page.evaluate(() => ({
        connect: !document.querySelector('#connect').disabled,
        save: !document.querySelector('#save').disabled,
    }));
}

// Log lines without their "HH:MM:SS  " stamp, after checking that every line has one.
export async function messages(page) {
    const lines = await logLines(page);
    for (const line of lines) {
        if (!/^\d\d:\d\d:\d\d {2}/.test(line)) throw new Error(`log line without its stamp: ${JSON.stringify(line)}`);
    }
    return lines.map((line) => line.slice(10));
}

// Downloads land in `dir`; returns a function that waits for the next file there.
export async function catchDownloads(page, context) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvan-download-'));
    const cdp = await page.browser().target().createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', {
        behavior: 'allow',
        downloadPath: dir,
        browserContextId: context.id,
        eventsEnabled: true,
    });
    const waitForFile = async (timeout = 20000) => {
        const deadline = Date.now() + timeout;
        for (;;) {
            const done = fs.readdirSync(dir).filter((name) => !name.endsWith('.crdownload'));
            if (done.length > 0) {
                const file = path.join(dir, done[0]);
                const text = fs.readFileSync(file, 'utf8');
                fs.rmSync(file);
                return { name: done[0], text };
            }
            if (Date.now() > deadline) throw new Error('no download arrived');
            await new Promise((resolve) => setTimeout(resolve, 100));
        }
    };
    return { dir, waitForFile, remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

// Picks `text` as the file of `input` (as the file picker would) and lets the page read it.
export async function chooseFile(page, selector, name, text) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvan-upload-'));
    const file = path.join(dir, name);
    fs.writeFileSync(file, text);
    try {
        // Setting the files fires the input's input and change events, as a picker does.
        const input = await page.$(selector);
        await input.uploadFile(file);
    } finally {
        setTimeout(() => fs.rmSync(dir, { recursive: true, force: true }), 5000).unref();
    }
}

// The unit's trace lines `texts` as framed on the line: start byte, length, payload, CRC-16.
export function traceFrames(texts) {
    const crc16 = (bytes) => {
        let crc = 0;
        for (const byte of bytes) {
            crc ^= byte << 8;
            for (let bit = 0; bit < 8; bit++) crc = crc & 0x8000 ? ((crc << 1) ^ 0x1021) & 0xffff : (crc << 1) & 0xffff;
        }
        return crc;
    };
    return Buffer.concat(texts.map((text) => {
        const payload = Buffer.from(JSON.stringify({ cmd: 255, trace: text }), 'utf8');
        const crc = crc16(payload);
        return Buffer.concat([Buffer.from([0xea, payload.length >> 8, payload.length & 0xff]), payload,
            Buffer.from([crc >> 8, crc & 0xff])]);
    }));
}
