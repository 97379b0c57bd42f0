// The serial stand-in and the bridge on their own, against a small fixture page: if these
// fail, the page's tests would say nothing about the page.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
    launchBrowser,
    logLines,
    openPage,
    repoRoot,
    serveFixtures,
    startSerialBridge,
    waitForBody,
    waitForLog,
} from './harness.mjs';

const fixtureDir = path.join(repoRoot, 'tests/web/fixtures');
const TEST_MS = 90000;

let browser;
let server;
before(async () => {
    browser = await launchBrowser();
    server = await serveFixtures(fixtureDir);
});
after(async () => {
    await server?.close();
    await browser?.close();
});

async function withBridge(simArgs, body) {
    const bridge = await startSerialBridge({ simArgs, site: server.url });
    try {
        return await body(bridge);
    } finally {
        await bridge.close();
    }
}

async function connect(page, baud = '115200') {
    await page.click('#port-request');
    await page.waitForSelector('#port option');
    await page.select('#baud', baud);
    await page.click('#connect');
}

describe('serial stand-in and bridge', { timeout: TEST_MS * 6 }, () => {
    // The pacing is the unit's: a report of n bytes cannot arrive before 10 bit times per byte.
    for (const [baud, atLeastMs] of [
        ['115200', 0],
        ['9600', 250],
    ]) {
        test(`the handshake goes out and the unit's report comes back at ${baud} baud`, { timeout: TEST_MS }, () =>
            withBridge([], async (bridge) => {
                const { page, context, problems } = await openPage(browser, bridge.pageUrl, { bridge });
                try {
                    const started = Date.now();
                    await connect(page, baud);
                    await waitForBody(page, 'state', 'Editing');
                    const elapsed = Date.now() - started;
                    const keys = await page.$$eval('#grid tr', (rows) => rows.map((row) => row.dataset.key));
                    assert.ok(keys.includes('sn') && keys.includes('inoff'), `report keys: ${keys}`);
                    assert.equal(await page.$eval('tr[data-key="sn"]', (row) => row.textContent), 'KV2026000123');
                    assert.deepEqual(bridge.rates, [Number(baud)]);
                    assert.ok(elapsed >= atLeastMs, `a report at ${baud} baud came in ${elapsed} ms`);
                    assert.deepEqual(problems, []);
                } finally {
                    await context.close();
                }
            }),
        );
    }

    test('a lost port errors the held reader with NetworkError, fires disconnect and leaves getPorts until replugged', { timeout: TEST_MS }, () =>
        withBridge(['--silent'], async (bridge) => {
            const { page, context } = await openPage(browser, bridge.pageUrl, { bridge });
            try {
                const seen = page.evaluate(
                    () =>
                        new Promise((resolve) => {
                            navigator.serial.addEventListener('disconnect', (event) =>
                                resolve({ type: event.type, fromPort: typeof event.target.getInfo === 'function' }),
                            );
                        }),
                );
                await connect(page);
                await waitForBody(page, 'state', 'Handshaking');
                await page.waitForFunction(() => window.__serialStandIn.ports()[0].openCount === 1);
                bridge.dropAll();
                await waitForBody(page, 'outcome', 'PortLost');
                assert.deepEqual(await seen, { type: 'disconnect', fromPort: true });
                const lines = await logLines(page);
                assert.ok(lines.includes('NetworkError: The device has been lost.'), lines.join('\n'));
                assert.equal(await page.evaluate(async () => (await navigator.serial.getPorts()).length), 0);
                // A lost port still closes; plugged back in, it is offered and opens again.
                await page.evaluate(() => window.__serialStandIn.replug(0));
                assert.equal(await page.evaluate(async () => (await navigator.serial.getPorts()).length), 1);
                await page.click('#close');
                await waitForLog(page, /^closed$/);
                await page.click('#connect');
                await waitForBody(page, 'state', 'Handshaking');
                await page.waitForFunction(() => window.__serialStandIn.ports()[0].openCount === 2);
                assert.equal(bridge.openCount, 2);
            } finally {
                await context.close();
            }
        }),
    );

    test('close refuses while a stream is locked and a second open is refused', { timeout: TEST_MS }, () =>
        withBridge(['--silent'], async (bridge) => {
            const { page, context } = await openPage(browser, bridge.pageUrl, { bridge });
            try {
                await connect(page);
                await waitForBody(page, 'state', 'Handshaking');
                await page.click('#close');
                await waitForLog(page, /^TypeError: .*locked stream/);
                const second = await page.evaluate(async () => {
                    const [port] = await navigator.serial.getPorts();
                    return port.open({ baudRate: 9600 }).then(
                        () => 'opened',
                        (error) => error.name,
                    );
                });
                assert.equal(second, 'InvalidStateError');
                assert.equal(bridge.openLinks, 1);
            } finally {
                await context.close();
            }
        }),
    );

    test('a closed port ends its link, and the unit keeps its state for the next open', { timeout: TEST_MS }, () =>
        withBridge([], async (bridge) => {
            const { page, context } = await openPage(browser, bridge.pageUrl, { bridge });
            try {
                await connect(page);
                await waitForBody(page, 'state', 'Editing');
                await page.click('#close');
                await waitForLog(page, /^closed$/);
                const deadline = Date.now() + 10000;
                while (bridge.openLinks !== 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
                assert.equal(bridge.openLinks, 0);
                await page.click('#connect');
                await waitForBody(page, 'state', 'Editing');
                assert.equal(bridge.openCount, 2);
            } finally {
                await context.close();
            }
        }),
    );

    test('a rate the bridge cannot set fails the open with NetworkError', { timeout: TEST_MS }, () =>
        withBridge([], async (bridge) => {
            const { page, context } = await openPage(browser, bridge.pageUrl, { bridge });
            try {
                const result = await page.evaluate(async () => {
                    const port = await navigator.serial.requestPort();
                    const refused = await port.open({ baudRate: 1234 }).then(
                        () => 'opened',
                        (error) => error.name,
                    );
                    const missing = await port.open({}).then(
                        () => 'opened',
                        (error) => error.name,
                    );
                    return { refused, missing, readable: port.readable };
                });
                assert.deepEqual(result, { refused: 'NetworkError', missing: 'TypeError', readable: null });
                assert.equal(bridge.openCount, 0);
            } finally {
                await context.close();
            }
        }),
    );

    test('without the stand-in the browser has no Web Serial', { timeout: TEST_MS }, async () => {
        const { page, context } = await openPage(browser, server.url);
        try {
            assert.equal(await page.evaluate(() => 'serial' in navigator), false);
            assert.equal(await page.$eval('#no-serial', (element) => element.hidden), false);
        } finally {
            await context.close();
        }
    });
});
