// The page in Chromium against korvan-sim: the window's exchanges, through the page's controls.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe } from 'node:test';
import {
    logLines,
    nextFrame,
    openPage,
    siteDir,
    startSerialBridge,
    waitForBody,
    waitUntil,
} from './harness.mjs';
import {
    buttons,
    catalogueKeys,
    catchDownloads,
    chooseFile,
    connect,
    connectAndRead,
    gridValues,
    isChanged,
    messages,
    pageBrowser,
    pageTest,
    save,
    setValue,
    traceFrames,
    valueOf,
    writeUnitState,
} from './page_steps.mjs';

const TEST_MS = 120000;

const shared = pageBrowser('zh-CN');

// A unit (with its state in a file) and a page wired to it; both go when `body` ends.
async function withUnit(simArgs, changes, body, { ports } = {}) {
    const state = writeUnitState(changes);
    const bridge = await startSerialBridge({ simArgs: ['--state', state.file, ...simArgs], site: shared.site.url });
    let opened;
    try {
        opened = await openPage(shared.browser, bridge.pageUrl, { bridge, ports });
        return await body({ ...opened, bridge, state });
    } catch (error) {
        if (opened) {
            const log = await messages(opened.page).catch(() => []);
            error.message += `\nthe page's log:\n${log.join('\n')}\n${opened.problems.join('\n')}`;
        }
        throw error;
    } finally {
        await opened?.context.close();
        await bridge.close();
        state.remove();
    }
}

// After an exchange ends: Idle, Connect offered again, Save not, and a new Connect reads the unit.
async function assertConnectAgainWorks(page, expectKey, expectValue) {
    await waitForBody(page, 'state', 'Idle');
    assert.deepEqual(await buttons(page), { connect: true, save: false });
    await connectAndRead(page);
    assert.equal(await page.evaluate(() => document.body.dataset.outcome), '');
    assert.equal(await valueOf(page, expectKey), expectValue);
}

describe('the page', { timeout: TEST_MS * 20 }, () => {
    for (const { baud, verify, outcome, last } of [
        { baud: '115200', verify: true, outcome: 'Verified', last: '校验通过：设备已保存全部参数。' },
        { baud: '9600', verify: false, outcome: 'Saved', last: '数据已保存，正在重启设备...' },
    ]) {
        pageTest(`reads the unit at ${baud}, saves two edits and ends ${outcome}`, { timeout: TEST_MS }, () =>
            withUnit([], {}, async ({ page, bridge, state, problems }) => {
                assert.equal(await page.evaluate(() => document.body.dataset.state), 'Idle');
                assert.deepEqual(await buttons(page), { connect: true, save: false });
                assert.deepEqual(
                    await page.$$eval('#grid tr[data-key]', (rows) => rows.map((row) => row.dataset.key)),
                    catalogueKeys,
                );
                assert.equal(await page.$eval('#no-serial', (element) => element.hidden), true);

                await connectAndRead(page, baud);
                assert.deepEqual(bridge.rates, [Number(baud)]);
                assert.deepEqual((await messages(page)).slice(0, 2), ['正在打开串口...', '正在获取参数...']);
                const read = await gridValues(page);
                assert.equal(read.sn, 'KV2026000123');
                assert.equal(read.port0, '5000');
                assert.equal(read.boot, 'REG:\\s,\\m,\\i\\r\\n');
                assert.deepEqual(await buttons(page), { connect: false, save: true });
                const kinds = await page.$$eval('#grid tr[data-key] .editor', (editors) =>
                    Object.fromEntries(
                        editors.map((e) => [e.closest('tr').dataset.key, [e.tagName, e.min ?? '', e.max ?? '']]),
                    ),
                );
                assert.equal(kinds.rsopt[0], 'SELECT');
                assert.equal(kinds.br232[0], 'SELECT');
                assert.deepEqual(kinds.port0, ['INPUT', '0', '65535']);
                assert.equal(await page.$$eval('#grid tr[data-key] button.edit-escaped', (b) => b.length), 6);

                await setValue(page, 'port0', '6123');
                await setValue(page, 'addr1', 'backup.example.net');
                assert.equal(await isChanged(page, 'port0'), true);
                assert.equal(await isChanged(page, 'addr1'), true);
                assert.equal(await isChanged(page, 'sn'), false);

                await save(page, { verify });
                await waitForBody(page, 'outcome', outcome);
                assert.equal((await messages(page)).at(-1), last);
                const held = state.read();
                assert.equal(held.port0, 6123);
                assert.equal(held.addr1, 'backup.example.net');
                assert.equal(await isChanged(page, 'port0'), false);
                assert.deepEqual(problems, []);
                // The unit kept what it stored when the page closed and opened the port again.
                await assertConnectAgainWorks(page, 'port0', '6123');
            }),
        );
    }

    pageTest('a unit that never answers ends NoAnswer after the handshakes run out', { timeout: TEST_MS }, () =>
        withUnit(['--silent'], {}, async ({ page }) => {
            await connect(page);
            await waitForBody(page, 'state', 'Handshaking');
            await waitForBody(page, 'outcome', 'NoAnswer', 60000);
            assert.equal((await messages(page)).at(-1), '获取参数超时！');
            await waitForBody(page, 'state', 'Idle');
            assert.deepEqual(await buttons(page), { connect: true, save: false });
        }),
    );

    pageTest('a port that cannot be opened ends OpenFailed and leaves Connect on', { timeout: TEST_MS }, () =>
        withUnit([], {}, async ({ page, bridge }) => {
            bridge.refuseOpens = true;
            await connect(page);
            await waitForBody(page, 'outcome', 'OpenFailed');
            await waitForBody(page, 'state', 'Idle');
            const log = await messages(page);
            assert.ok(log.includes('串口打开失败！'), log.join('\n'));
            assert.deepEqual(await buttons(page), { connect: true, save: false });
            bridge.refuseOpens = false;
            await connectAndRead(page);
            assert.equal(await valueOf(page, 'sn'), 'KV2026000123');
        }),
    );

    // What the page may say when the port goes, for a port the list calls `name`.
    const lostLines = (name) => [
        `串口已断开！${name} 已被拔出或设备已断电：请重新插好后按“连接设备”。`,
        `串口已断开！${name} 读写出错：请检查串口线和设备电源，然后重新连接。`,
        `串口已断开！${name} 的数据发不出去（写入超时）：请检查串口线和设备电源，然后重新连接。`,
    ];

    // The port goes as an unplugged adapter goes: the reader fails, disconnect fires.
    for (const { when, simArgs, reach, outcome, said } of [
        { when: 'Handshaking', simArgs: ['--silent'], reach: (page) => connect(page), outcome: 'PortLost' },
        { when: 'Editing', simArgs: [], reach: (page) => connectAndRead(page), outcome: 'PortLost' },
        {
            when: 'Saving',
            simArgs: ['--no-ack'],
            reach: async (page) => {
                await connectAndRead(page);
                await setValue(page, 'port0', '6001');
                await save(page, { verify: false });
            },
            outcome: 'PortLost',
        },
        {
            when: 'Verifying',
            simArgs: ['--restart-ms', '6000'],
            reach: async (page) => {
                await connectAndRead(page);
                await setValue(page, 'port0', '6001');
                await save(page, { verify: true });
            },
            outcome: 'AcknowledgedNotVerified',
            said: '设备已确认保存，但串口断开，无法读回参数校验：请重新连接设备查看参数。',
        },
    ]) {
        pageTest(`the port lost while ${when} ends ${outcome} and Connect works again`, { timeout: TEST_MS }, () =>
            withUnit(simArgs, {}, async ({ page, bridge }) => {
                await reach(page);
                await waitForBody(page, 'state', when);
                // Handshaking begins before the port's link is up; a drop before it drops nothing.
                await waitUntil(() => bridge.openLinks > 0, 'the page opened its port');
                bridge.dropAll();
                await waitForBody(page, 'outcome', outcome);
                await waitForBody(page, 'state', 'Idle');
                const log = await messages(page);
                // The port is named once, as the list names it.
                const lost = log.filter((line) => line.startsWith('串口已断开！'));
                assert.equal(lost.length, 1, log.join('\n'));
                assert.ok(lostLines('串口 1（USB 1a86:7523）').includes(lost[0]), lost[0]);
                if (said) assert.equal(log.at(-1), said);
                assert.equal(await page.$eval('#connect', (button) => button.disabled), false);
                assert.equal(await page.$eval('#save', (button) => button.disabled), true);
                // The adapter is plugged in again and the technician connects once more.
                await page.evaluate(() => window.__serialStandIn.replug(0));
                await connect(page);
                await waitForBody(page, 'state', when === 'Handshaking' ? 'Handshaking' : 'Editing');
                assert.equal(await page.evaluate(() => document.body.dataset.outcome), '');
            }, { ports: [{ usbVendorId: 0x1a86, usbProductId: 0x7523 }] }),
        );
    }

    for (const { fault, key, sent, held } of [
        { fault: '--keep-on-save', key: 'port0', sent: '6123', held: '5000' },
        { fault: '--alter-on-save', key: 'hbperiod', sent: '30', held: '31' },
    ]) {
        pageTest(`a unit that does not store ${key} as sent ends VerifyMismatch naming it`, { timeout: TEST_MS }, () =>
            withUnit([fault, key], {}, async ({ page }) => {
                await connectAndRead(page);
                await setValue(page, key, sent);
                await save(page, { verify: true });
                await waitForBody(page, 'outcome', 'VerifyMismatch');
                const last = (await messages(page)).at(-1);
                assert.match(last, /^校验不一致：/);
                assert.ok(last.includes(`“${held}”`) && last.includes(`“${sent}”`), last);
                await assertConnectAgainWorks(page, key, held);
            }),
        );
    }

    pageTest('exports the parameters and the log as files and imports an edited one, refusing a broken one', { timeout: TEST_MS }, () =>
        withUnit([], {}, async ({ page, context, state }) => {
            const downloads = await catchDownloads(page, context);
            try {
                await connectAndRead(page);
                await page.click('#export');
                const exported = await downloads.waitForFile();
                const file = JSON.parse(exported.text);
                assert.equal(file.format, 'korvan-parameters');
                assert.equal(file.version, 1);
                assert.equal(file.sn, 'KV2026000123');
                assert.equal(file.port0, 5000);
                assert.equal(file.boot, 'REG:\\s,\\m,\\i\\r\\n');

                const before = await gridValues(page);
                await chooseFile(page, '#import-file', 'broken.json', '{"format": "korvan-parameters",');
                await page.waitForFunction(() =>
                    [...document.querySelectorAll('#log .log-rows > *')].some((l) => l.textContent.includes('参数文件有误：')),
                );
                assert.match((await messages(page)).at(-1), /^参数文件有误：.*参数没有导入。$/);
                assert.deepEqual(await gridValues(page), before);

                const edited = { ...file, port0: 6200, addr1: 'import.example.net', heartbeat: 'HB\\s\\r\\n' };
                await chooseFile(page, '#import-file', 'unit.json', JSON.stringify(edited));
                await page.waitForFunction(() => document.querySelector('tr[data-key="port0"] .editor').value === '6200');
                assert.equal(await valueOf(page, 'addr1'), 'import.example.net');
                assert.equal(await isChanged(page, 'port0'), true);
                assert.equal(await isChanged(page, 'heartbeat'), true);
                await save(page, { verify: true });
                await waitForBody(page, 'outcome', 'Verified');
                const held = state.read();
                assert.equal(held.port0, 6200);
                assert.equal(held.heartbeat, 'HB\\s\\r\\n');

                // The log as a file: every line the pane shows, the last ones included.
                await page.click('#log-save');
                const saved = (await downloads.waitForFile()).text;
                for (const line of ['正在获取参数...', '数据已保存，正在重启设备...', '校验通过：设备已保存全部参数。']) {
                    assert.ok(saved.includes(line), `the saved log lacks ${line}:\n${saved}`);
                }
            } finally {
                downloads.remove();
            }
        }),
    );

    // Either choice alone would pass with a page that ignores it: GBK is the default.
    for (const codePage of ['GBK', 'UTF-8']) {
        pageTest(`speaks ${codePage} to a unit whose texts are in ${codePage}`, { timeout: TEST_MS }, () =>
            withUnit(['--encoding', codePage], { ap: '中国移动', addr1: '备用服务器' }, async ({ page, state }) => {
                assert.ok(await page.$('#code-page'), 'the page has no #code-page choice');
                const value = await page.$$eval(
                    '#code-page option',
                    (options, wanted) =>
                        options.find((o) => o.value.toUpperCase() === wanted || o.textContent.includes(wanted))?.value,
                    codePage,
                );
                assert.ok(value, `the code-page choice offers no ${codePage}`);
                await page.select('#code-page', value);
                await connectAndRead(page);
                assert.equal(await valueOf(page, 'ap'), '中国移动');
                assert.equal(await valueOf(page, 'addr1'), '备用服务器');
                await setValue(page, 'user', '测试用户');
                await save(page, { verify: true });
                await waitForBody(page, 'outcome', 'Verified');
                assert.equal(state.read().user, '测试用户');
            }),
        );
    }

    pageTest('the escaped-text editor refuses a bad text with its position and takes a good one', { timeout: TEST_MS }, () =>
        withUnit([], {}, async ({ page }) => {
            await connectAndRead(page);
            await page.click('tr[data-key="heartbeat"] button.edit-escaped');
            await page.waitForFunction(() => document.querySelector('dialog#escape-editor').open);
            assert.equal(await page.$eval('#escape-text', (text) => text.value), 'HB\\s');
            const type = (text) =>
                page.$eval(
                    '#escape-text',
                    (input, value) => {
                        input.value = value;
                        input.dispatchEvent(new Event('input', { bubbles: true }));
                    },
                    text,
                );
            await type('HB\\q');
            await page.click('#escape-ok');
            await page.waitForFunction(() => document.querySelector('#escape-error').textContent.trim() !== '');
            assert.match(await page.$eval('#escape-error', (e) => e.textContent), /第3个字符处有误！/);
            assert.equal(await page.$eval('dialog#escape-editor', (d) => d.open), true);
            assert.equal(await valueOf(page, 'heartbeat'), 'HB\\s');

            await type('HB\\s\\r\\n');
            await page.waitForFunction(() => document.querySelector('#escape-reading').textContent.trim() !== '');
            await page.click('#escape-ok');
            await page.waitForFunction(() => !document.querySelector('dialog#escape-editor').open);
            assert.equal(await valueOf(page, 'heartbeat'), 'HB\\s\\r\\n');
            assert.equal(await isChanged(page, 'heartbeat'), true);
        }),
    );

    pageTest("shows the unit's trace lines as it sends them", { timeout: TEST_MS }, () =>
        withUnit(['--trace-ms', '200'], {}, async ({ page }) => {
            await connectAndRead(page);
            await page.waitForFunction(
                () => [...document.querySelectorAll('#log .log-rows > *')].filter((l) => l.textContent.includes('CSQ:')).length >= 2,
            );
            const traces = (await messages(page)).filter((line) => line.includes('CSQ:'));
            assert.ok(traces.length >= 2, traces.join('\n'));
            for (const line of traces) assert.match(line, /^TRACE:CSQ:\d+,99 uptime:\d+s server:demo\.example\.net:5000$/);
        }),
    );

    // The pane keeps the window's 20 000 lines: bursts far beyond it leave the newest lines in
    // order, the notice once and first, and the view at the end; the saved log holds them all.
    pageTest('keeps the newest 20 000 log lines after bursts of trace lines, with the notice first', { timeout: TEST_MS * 2 }, () =>
        withUnit([], {}, async ({ page, context, bridge }) => {
            const downloads = await catchDownloads(page, context);
            try {
                await connectAndRead(page);
                const notice = '（页面只保留最近 20000 行日志，更早的已删去；要保留日志，请按“保存日志…”）';
                const trace = (n) => `CSQ:20,99 uptime:${n}s server:demo.example.net:5000`;
                const atEnd = () => page.$eval('#log', (log) => log.scrollTop + log.clientHeight >= log.scrollHeight - 4);
                // What the pane has been given since the first burst, without stamps.
                const given = [];
                let sent = 0;
                for (const burst of [25000, 3000, 700]) {
                    bridge.sendToPages(traceFrames(Array.from({ length: burst }, (_, i) => trace(sent + i))));
                    for (let i = 0; i < burst; i++) given.push(`TRACE:${trace(sent + i)}`);
                    sent += burst;
                    await page.waitForFunction((text) => document.querySelector('#log .log-rows').lastElementChild?.textContent.endsWith(text),
                        { timeout: 60000, polling: 200 }, given.at(-1));
                    assert.ok(await atEnd(), 'the pane follows the newest line');
                    const texts = await logLines(page);
                    assert.equal(texts.filter((text) => text === notice).length, 1);
                    assert.equal(texts[0], notice);
                    assert.equal(texts.length, 20001);
                    assert.deepEqual(texts.slice(1).map((line) => line.slice(10)), given.slice(-20000));
                    // Reading it all scrolled the pane; it is back at the end.
                    assert.ok(await atEnd(), 'the pane is back at the newest line');
                    // The saved log: every row of the pane, not only the drawn ones.
                    await page.click('#log-save');
                    const { name, text } = await downloads.waitForFile();
                    assert.equal(text, `${texts.join('\n')}\n`);
                    given.push(`日志已保存到 ${name}`);
                    await page.waitForFunction((line) => document.querySelector('#log .log-rows').lastElementChild?.textContent.endsWith(line),
                        { polling: 100 }, given.at(-1));
                }
            } finally {
                downloads.remove();
            }
        }),
    );

    // The pane draws only the rows near its view; a selection whose start was scrolled away
    // still copies every line from its start to its end.
    pageTest('copies a selection whose start was scrolled out of view, every line between its ends', { timeout: TEST_MS }, () =>
        withUnit([], {}, async ({ page, bridge }) => {
            await connectAndRead(page);
            const trace = (n) => `CSQ:21,99 uptime:${n}s server:demo.example.net:5000`;
            bridge.sendToPages(traceFrames(Array.from({ length: 3000 }, (_, i) => trace(i))));
            await page.waitForFunction((text) => document.querySelector('#log .log-rows').lastElementChild?.textContent.endsWith(text),
                { timeout: 60000, polling: 200 }, trace(2999));
            const rows = await logLines(page);
            const drawnBetween = await page.evaluate(async () => {
                const pane = document.querySelector('#log');
                const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
                const rowHeight = parseFloat(pane.style.getPropertyValue('--log-row'));
                const rowsBox = pane.querySelector('.log-rows');
                // A drawn row's number: where it lies, counted from the pane's top in rows.
                const rowOf = (row) => Math.round((row.getBoundingClientRect().top
                    - pane.querySelector('.log-extent').getBoundingClientRect().top) / rowHeight);
                const drawn = (n) => [...rowsBox.children].find((row) => rowOf(row) === n);
                pane.scrollTop = 95 * rowHeight;
                await frame();
                await frame();
                document.getSelection().collapse(drawn(100).firstChild, 12);
                await frame();
                pane.scrollTop = 2490 * rowHeight;
                await frame();
                await frame();
                const selection = document.getSelection();
                if (!selection.anchorNode?.isConnected) throw new Error('the selection lost its start');
                selection.extend(drawn(2500).firstChild, 20);
                await frame();
                window.__copied = null;
                document.addEventListener('copy', (event) => {
                    window.__copied = event.clipboardData.getData('text/plain');
                });
                return [...rowsBox.children].filter((row) => rowOf(row) > 100 && rowOf(row) < 2500).length;
            });
            // Most of what is copied was not drawn when it was copied.
            assert.ok(drawnBetween < 1000, `${drawnBetween} rows drawn`);
            await page.keyboard.down('Control');
            await page.keyboard.press('KeyC');
            await page.keyboard.up('Control');
            const copied = await (await page.waitForFunction(() => window.__copied)).jsonValue();
            assert.equal(copied, [rows[100].slice(12), ...rows.slice(101, 2500), rows[2500].slice(0, 20)].join('\n'));
            assert.match(rows[100], /TRACE:CSQ:21,99 uptime:\d+s/);
        }),
    );

    // Scrolled up, the view stays on the lines the user reads, also while older lines go;
    // back at the end, it follows the newest line again.
    pageTest('follows the newest line only while the view is at the end', { timeout: TEST_MS }, () =>
        withUnit([], {}, async ({ page, bridge }) => {
            await connectAndRead(page);
            const trace = (n) => `CSQ:22,99 uptime:${n}s server:demo.example.net:5000`;
            let sent = 0;
            const send = async (count) => {
                bridge.sendToPages(traceFrames(Array.from({ length: count }, (_, i) => trace(sent + i))));
                sent += count;
            };
            const lastDrawn = (text) => page.waitForFunction((line) => document.querySelector('#log .log-rows').lastElementChild?.textContent.endsWith(line),
                { timeout: 60000, polling: 100 }, text);
            const atEnd = () => page.$eval('#log', (log) => log.scrollTop + log.clientHeight >= log.scrollHeight - 4);
            // The row at the top of the view, as the user sees it.
            const topRow = () => page.$eval('#log', (pane) => {
                const box = pane.getBoundingClientRect();
                const row = document.elementFromPoint(box.left + 8, box.top + 8).closest('.log-rows > div');
                const rowHeight = parseFloat(pane.style.getPropertyValue('--log-row'));
                const top = pane.querySelector('.log-extent').getBoundingClientRect().top;
                return { text: row.textContent, row: Math.round((row.getBoundingClientRect().top - top) / rowHeight) };
            });
            await send(20000);
            await lastDrawn(trace(sent - 1));
            await page.$eval('#log', (pane) => {
                pane.scrollTop = pane.scrollHeight / 4;
            });
            await nextFrame(page);
            const reading = await topRow();
            // More lines come: as many older ones go, and the lines read stay where they were.
            await send(300);
            await page.waitForFunction((text, row) => {
                const pane = document.querySelector('#log');
                const rowHeight = parseFloat(pane.style.getPropertyValue('--log-row'));
                const top = pane.querySelector('.log-extent').getBoundingClientRect().top;
                return [...pane.querySelectorAll('.log-rows > div')].some((line) => line.textContent === text
                    && Math.round((line.getBoundingClientRect().top - top) / rowHeight) === row);
            },
            { timeout: 60000, polling: 100 }, reading.text, reading.row - 300);
            assert.deepEqual(await topRow(), { text: reading.text, row: reading.row - 300 });
            assert.equal(await atEnd(), false);
            // Back at the end, the view follows again.
            await page.$eval('#log', (pane) => {
                pane.scrollTop = pane.scrollHeight;
            });
            await nextFrame(page);
            await send(50);
            await lastDrawn(trace(sent - 1));
            assert.equal(await atEnd(), true);
            const texts = await logLines(page);
            assert.equal(texts.at(-1).slice(10), `TRACE:${trace(sent - 1)}`);
        }),
    );

    pageTest('the site carries no serial stand-in of its own', { timeout: TEST_MS }, () => {
        const names = fs.readdirSync(siteDir, { recursive: true }).filter((name) => /\.(m?js|html)$/.test(name));
        assert.ok(names.includes('index.html'), names.join(', '));
        for (const name of names) {
            const text = fs.readFileSync(path.join(siteDir, name), 'utf8');
            for (const mark of ['__serialStandIn', 'korvan-serial', 'installSerialStandIn', 'ws://']) {
                assert.ok(!text.includes(mark), `${name} holds ${mark}`);
            }
        }
    });

    pageTest('a browser without Web Serial gets the one sentence and nothing to connect', { timeout: TEST_MS }, async () => {
        const { page, context } = await openPage(shared.browser, shared.site.url);
        try {
            const notice = await page.$eval('#no-serial', (element) => ({
                hidden: element.hidden,
                shown: element.checkVisibility(),
                text: element.textContent.trim(),
            }));
            assert.equal(notice.hidden, false);
            assert.equal(notice.shown, true);
            assert.match(notice.text, /Chrome/);
            // The page came up under its own policy: nothing from elsewhere, no inline script.
            const policy = await page.$eval('meta[http-equiv="Content-Security-Policy"]', (meta) => meta.content);
            assert.match(policy, /default-src '(none|self)'/);
            assert.match(policy, /script-src 'self'/);
            assert.doesNotMatch(policy, /'unsafe-inline'|'unsafe-eval'|\*/);
            assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
        } finally {
            await context.close();
        }
    });
});
