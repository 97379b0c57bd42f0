// After one visit the service worker serves the page with no server and no network.
import assert from 'node:assert/strict';
import { after, before, describe } from 'node:test';
import { launchBrowser, openPage, serveSite, siteDir, startSerialBridge, waitForBody } from './harness.mjs';
import { connectAndRead, pageTest, siteMissing, valueOf, writeUnitState } from './page_steps.mjs';

const TEST_MS = 120000;

let browser;
before(async () => {
    if (siteMissing) {
        if (process.env.KORVAN_WEB_REQUIRED) throw new Error(`no site in ${siteDir}`);
        return;
    }
    browser = await launchBrowser();
});
after(async () => {
    await browser?.close();
});

describe('the page offline', { timeout: TEST_MS * 2 }, () => {
    pageTest('opens from the service worker with its server gone and reads a unit', { timeout: TEST_MS }, async () => {
        const state = writeUnitState();
        const site = await serveSite();
        const bridge = await startSerialBridge({ simArgs: ['--state', state.file], site: site.url });
        let context;
        try {
            const opened = await openPage(browser, bridge.pageUrl, { bridge });
            context = opened.context;
            const { page } = opened;
            const scope = await page.evaluate(async () => (await navigator.serviceWorker.ready).scope);
            assert.equal(scope, bridge.pageUrl);
            // Whatever the worker caches on install is cached once it is active.
            await page.waitForFunction(async () => (await navigator.serviceWorker.ready).active?.state === 'activated');

            await site.close();
            await page.setOfflineMode(true);
            await page.reload({ waitUntil: 'load' });
            await waitForBody(page, 'ready', '1');
            assert.equal(await page.evaluate(() => navigator.onLine), false);
            assert.ok(await page.evaluate(() => navigator.serviceWorker.controller !== null));
            // Chromium's offline mode also stops WebSockets, which carry the stand-in's bytes;
            // a real serial port needs no network, so the exchange runs with the network back
            // and the page's server still gone.
            await page.setOfflineMode(false);
            await connectAndRead(page);
            assert.equal(await valueOf(page, 'sn'), 'KV2026000123');
        } finally {
            await context?.close();
            await site.close();
            await bridge.close();
            state.remove();
        }
    });
});
