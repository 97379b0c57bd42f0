// The README's picture of the page: connected to a simulated unit, its parameters in the grid.
//   node tests/web/screenshot.mjs OUTPUT.png [LANGUAGE]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, openPage, repoRoot, serveSite, startSerialBridge } from './harness.mjs';
import { connectAndRead } from './page_steps.mjs';

const [output = path.join(repoRoot, 'docs/korvan-web.png'), language = 'zh-CN'] = process.argv.slice(2);

// The simulator writes its state back, so it gets a copy of the window picture's unit.
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'korvan-shot-'));
const state = path.join(work, 'unit.json');
fs.copyFileSync(path.join(repoRoot, 'scripts/screenshot-unit.json'), state);

const browser = await launchBrowser({ language });
const site = await serveSite();
const bridge = await startSerialBridge({ simArgs: ['--state', state, '--encoding', 'UTF-8'], site: site.url });
try {
    const { page, context } = await openPage(browser, bridge.pageUrl, { bridge });
    await page.setViewport({ width: 1100, height: 860, deviceScaleFactor: 1 });
    await connectAndRead(page);
    await page.evaluate(() => document.activeElement?.blur());
    await page.screenshot({ path: output, fullPage: true });
    await context.close();
    console.log(output);
} finally {
    await bridge.close();
    await site.close();
    await browser.close();
    fs.rmSync(work, { recursive: true, force: true });
}
