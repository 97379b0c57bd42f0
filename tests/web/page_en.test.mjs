// The page for a browser whose languages put English first.
import assert from 'node:assert/strict';
import { describe } from 'node:test';
import { openPage, startSerialBridge, waitForBody } from './harness.mjs';
import { connect, connectAndRead, messages, pageBrowser, pageTest, writeUnitState } from './page_steps.mjs';

const TEST_MS = 120000;

const shared = pageBrowser('en-US');

describe('the English page', { timeout: TEST_MS * 3 }, () => {
    pageTest('is in English from its labels to its log lines', { timeout: TEST_MS }, async () => {
        const state = writeUnitState();
        const bridge = await startSerialBridge({ simArgs: ['--state', state.file], site: shared.site.url });
        const { page, context, problems } = await openPage(shared.browser, bridge.pageUrl, { bridge });
        try {
            assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
            const label = await page.$eval('tr[data-key="sn"] td.label', (cell) => cell.textContent.trim());
            assert.match(label, /^Serial/);
            const explanations = await page.$$eval('#grid td.explanation', (cells) => cells.map((c) => c.textContent));
            assert.equal(explanations.length, 22);
            for (const text of explanations) assert.doesNotMatch(text, /[\u4e00-\u9fff]/);
            await connectAndRead(page);
            assert.deepEqual((await messages(page)).slice(0, 2), [
                'Opening the port...',
                'Asking the unit for its parameters...',
            ]);
            assert.deepEqual(problems, []);
        } finally {
            await context.close();
            await bridge.close();
            state.remove();
        }
    });

    pageTest('names a lost port once, in English', { timeout: TEST_MS }, async () => {
        const state = writeUnitState();
        const bridge = await startSerialBridge({ simArgs: ['--state', state.file], site: shared.site.url });
        const { page, context } = await openPage(shared.browser, bridge.pageUrl, {
            bridge,
            ports: [{ usbVendorId: 0x1a86, usbProductId: 0x7523 }],
        });
        try {
            await connectAndRead(page);
            bridge.dropAll();
            await waitForBody(page, 'outcome', 'PortLost');
            const lost = (await messages(page)).filter((line) => line.startsWith('The port is lost!'));
            assert.deepEqual(lost, [
                'The port is lost! Port 1 (USB 1a86:7523) was unplugged or the unit lost power: plug it in again and press Connect.',
            ]);
        } finally {
            await context.close();
            await bridge.close();
            state.remove();
        }
    });

    pageTest('says in English that a unit did not answer', { timeout: TEST_MS }, async () => {
        const bridge = await startSerialBridge({ simArgs: ['--silent'], site: shared.site.url });
        const { page, context } = await openPage(shared.browser, bridge.pageUrl, { bridge });
        try {
            await connect(page);
            await waitForBody(page, 'outcome', 'NoAnswer', 60000);
            assert.equal((await messages(page)).at(-1), 'The unit did not send its parameters in time!');
        } finally {
            await context.close();
            await bridge.close();
        }
    });
});
