// The page's figures: bytes shipped, time to a usable page in headless Chromium, one exchange
// (read, save, verify) against korvan-cli's on the same simulated unit, and the page's memory
// after a long stream of trace lines. Not run by the tests.
//
//   node bench/web_bench.mjs [--site DIR] [--runs N] [--trace-lines N] [--trace-ms N[,N...]]
//                            [--repeat N] [--parts shipped,ready,exchange,memory] [--breakdown]
//
// The memory part runs, for each --trace-ms, --repeat times: beside the streamed page, in a
// browser of its own, the floor: the same page read from a unit that sends no trace lines.
// --breakdown adds, for the page and the floor at each sample, what the renderer's allocators
// say they hold (a memory-infra dump), the JavaScript heap as the engine reserved it and the
// WebAssembly core's memory.
//
// Needs the site (scripts/build-web), the native build (korvan-sim, korvan-cli) and
// tests/web's npm packages (scripts/test-web installs them). Loopback only.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import zlib from 'node:zlib';
import {
    launchBrowser,
    openPage,
    repoRoot,
    serveSite,
    siteDir,
    startSerialBridge,
    waitForBody,
} from '../tests/web/harness.mjs';
import { connectAndRead, save, setValue, writeUnitState } from '../tests/web/page_steps.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
    const at = args.indexOf(name);
    return at >= 0 ? args[at + 1] : fallback;
};
const site = path.resolve(option('--site', siteDir));
const runs = Number(option('--runs', '5'));
const traceLines = Number(option('--trace-lines', '180000'));
// An hour at 50 lines a second, compressed: korvan-sim sends one every 5 ms (unpaced), about
// three times what the page is asked to take at 1 ms. Faster, the page falls behind.
const traceRates = option('--trace-ms', '5').split(',');
const repeats = Number(option('--repeat', '1'));
const parts = new Set(option('--parts', 'shipped,ready,exchange,memory').split(','));
const breakdown = args.includes('--breakdown');
const cli = path.join(repoRoot, 'build/src/cli/korvan-cli');

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const kib = (bytes) => `${(bytes / 1024).toFixed(1)} KiB`;

function bytesShipped() {
    const kinds = { wasm: [0, 0], js: [0, 0], page: [0, 0] };
    const walk = (dir) => {
        for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
            // The build's marker of its own folder is not served.
            if (entry.name.startsWith('.')) continue;
            const file = path.join(dir, entry.name);
            if (entry.isDirectory()) {
                walk(file);
                continue;
            }
            const data = fs.readFileSync(file);
            const kind = file.endsWith('.wasm') ? 'wasm' : /\.m?js$/.test(file) ? 'js' : 'page';
            kinds[kind][0] += data.length;
            kinds[kind][1] += zlib.gzipSync(data, { level: 9 }).length;
        }
    };
    walk(site);
    const total = Object.values(kinds).reduce((sum, [raw, gz]) => [sum[0] + raw, sum[1] + gz], [0, 0]);
    return { ...kinds, total };
}

// Milliseconds from navigation start to data-ready, as the page's own clock saw it.
async function timeToReady(browser, url, bridge) {
    const cold = [];
    const warm = [];
    for (let i = 0; i < runs; i++) {
        const context = await browser.createBrowserContext();
        const page = await context.newPage();
        await page.evaluateOnNewDocument(() => {
            new MutationObserver((_, observer) => {
                if (document.body?.dataset.ready === '1' && window.__readyAt === undefined) {
                    window.__readyAt = performance.now();
                    observer.disconnect();
                }
            }).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-ready'] });
        });
        const { installSerialStandIn } = await import('../tests/web/serial_stand_in.mjs');
        await page.evaluateOnNewDocument(installSerialStandIn, { bridgeUrl: bridge.url, ports: [{}] });
        for (const into of [cold, warm]) {
            await page.goto(url, { waitUntil: 'load' });
            await waitForBody(page, 'ready', '1');
            into.push(await page.evaluate(() => window.__readyAt));
            await page.evaluate(async () => navigator.serviceWorker && (await navigator.serviceWorker.ready));
        }
        await context.close();
    }
    return { cold: median(cold), warm: median(warm) };
}

async function pageExchange(browser, url) {
    const times = [];
    for (let i = 0; i < runs; i++) {
        const state = writeUnitState();
        const bridge = await startSerialBridge({ simArgs: ['--state', state.file], site: url });
        const { page, context } = await openPage(browser, bridge.pageUrl, { bridge });
        try {
            // The port is chosen first: the figure starts at Connect, as the CLI's does.
            await page.click('#port-request');
            await page.waitForSelector('#port option');
            const started = performance.now();
            await connectAndRead(page);
            const read = performance.now();
            await setValue(page, 'port0', String(6000 + i));
            await save(page, { verify: true });
            await waitForBody(page, 'outcome', 'Verified', 120000);
            times.push({ read: read - started, whole: performance.now() - started });
        } finally {
            await context.close();
            await bridge.close();
            state.remove();
        }
    }
    return { read: median(times.map((t) => t.read)), whole: median(times.map((t) => t.whole)) };
}

async function cliExchange() {
    const times = [];
    for (let i = 0; i < runs; i++) {
        const state = writeUnitState();
        const file = path.join(path.dirname(state.file), 'edit.json');
        const bridge = await startSerialBridge({ simArgs: ['--state', state.file] });
        try {
            const { stdout } = await promisify(execFile)(cli, ['read', bridge.ptyPath, '--baud', '115200']);
            const edited = { ...JSON.parse(stdout), port0: 6000 + i };
            fs.writeFileSync(file, JSON.stringify(edited));
            const started = performance.now();
            await promisify(execFile)(cli, ['write', bridge.ptyPath, file, '--baud', '115200']);
            times.push(performance.now() - started);
            if (state.read().port0 !== 6000 + i) throw new Error('korvan-cli write did not store port0');
        } finally {
            await bridge.close();
            state.remove();
        }
    }
    return median(times);
}

// The page's renderer process: the browser's largest renderer (the others are spares and the
// blank first tab). Its resident and proportional set sizes, from /proc.
function rendererMemory(browser) {
    const children = new Map();
    for (const pid of fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
        try {
            const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
            const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
            if (!children.has(ppid)) children.set(ppid, []);
            children.get(ppid).push(Number(pid));
        } catch {
            // Gone meanwhile.
        }
    }
    let largest = { rss: 0, pss: 0, pid: 0 };
    const walk = (pid) => {
        for (const child of children.get(pid) ?? []) {
            try {
                if (fs.readFileSync(`/proc/${child}/cmdline`, 'utf8').includes('--type=renderer')) {
                    const rss = Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${child}/status`, 'utf8'))[1]);
                    const pss = Number(/^Pss:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${child}/smaps_rollup`, 'utf8'))[1]);
                    if (rss > largest.rss) largest = { rss, pss, pid: child };
                }
            } catch {
                // Gone meanwhile.
            }
            walk(child);
        }
    };
    walk(browser.process().pid);
    return { rss: largest.rss * 1024, pss: largest.pss * 1024, pid: largest.pid };
}

// What the renderer `pid`'s allocators hold, by allocator (malloc, partition_alloc, v8,
// blink_gc, cc, skia, ...), in bytes: one memory-infra dump through the browser's tracing.
async function allocatorSizes(browser, pid) {
    const session = await browser.target().createCDPSession();
    const events = [];
    session.on('Tracing.dataCollected', ({ value }) => events.push(...value));
    const complete = new Promise((resolve) => session.once('Tracing.tracingComplete', resolve));
    try {
        await session.send('Tracing.start', {
            traceConfig: {
                includedCategories: ['disabled-by-default-memory-infra'],
                memoryDumpConfig: { triggers: [] },
            },
            transferMode: 'ReportEvents',
        });
        await session.send('Tracing.requestMemoryDump', { deterministic: true, levelOfDetail: 'detailed' });
        await session.send('Tracing.end');
        await complete;
    } finally {
        await session.detach();
    }
    const dump = events.find((event) => event.ph === 'v' && event.pid === pid && event.args?.dumps?.allocators);
    if (!dump) return {};
    const sizes = {};
    for (const [name, { attrs }] of Object.entries(dump.args.dumps.allocators)) {
        if (name.includes('/') || !attrs?.size) continue;
        sizes[name] = parseInt(attrs.size.value, 16);
    }
    return sizes;
}

// Records the WebAssembly memories the page makes, so that their size can be read.
function watchWasmMemory() {
    window.__wasmMemories = [];
    const keep = (result) => {
        const instance = result.instance ?? result;
        for (const value of Object.values(instance.exports ?? {})) {
            if (value instanceof WebAssembly.Memory) window.__wasmMemories.push(value);
        }
        return result;
    };
    for (const name of ['instantiate', 'instantiateStreaming']) {
        const original = WebAssembly[name];
        WebAssembly[name] = (...args) => original.apply(WebAssembly, args).then(keep);
    }
}

// The renderer's proportional set by kind of mapping: anonymous memory, the browser's own
// binary (its code, shared with the browser's other processes) and other files, in bytes.
function mappedKinds(pid) {
    const kinds = { anonymous: 0, binary: 0, files: 0 };
    const binary = fs.readlinkSync(`/proc/${pid}/exe`);
    let kind = 'anonymous';
    for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
        const mapping = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
        if (mapping) {
            const name = mapping[1];
            kind = name === binary ? 'binary' : name.startsWith('/') ? 'files' : 'anonymous';
            continue;
        }
        const pss = /^Pss:\s+(\d+)/.exec(line);
        if (pss) kinds[kind] += Number(pss[1]) * 1024;
    }
    return kinds;
}

// The breakdown of one page's renderer: allocators, the JavaScript heap and the wasm memory.
async function rendererBreakdown(browser, page, pid) {
    const cdp = await page.createCDPSession();
    try {
        const heap = await cdp.send('Runtime.getHeapUsage');
        const dom = await cdp.send('Memory.getDOMCounters');
        const wasm = await page.evaluate(() => (window.__wasmMemories ?? []).reduce((sum, m) => sum + m.buffer.byteLength, 0));
        const mapped = mappedKinds(pid);
        return { heapUsed: heap.usedSize, heapTotal: heap.totalSize, wasm, dom, mapped, allocators: await allocatorSizes(browser, pid) };
    } finally {
        await cdp.detach();
    }
}

const mibOf = (bytes) => (bytes / 1048576).toFixed(1);
function breakdownText(b) {
    const allocators = Object.entries(b.allocators)
        .filter(([, size]) => size >= 262144)
        .sort((x, y) => y[1] - x[1])
        .map(([name, size]) => `${name} ${mibOf(size)}`)
        .join(', ');
    return `PSS anonymous ${mibOf(b.mapped.anonymous)}, binary ${mibOf(b.mapped.binary)}, files ${mibOf(b.mapped.files)}; ` +
        `JS heap ${mibOf(b.heapUsed)} of ${mibOf(b.heapTotal)}, wasm ${mibOf(b.wasm)}, ` +
        `nodes ${b.dom.nodes}, listeners ${b.dom.jsEventListeners}; allocators (MiB): ${allocators}`;
}

// The page's heap and DOM while `traceLines` trace lines stream in; stops early, and says so,
// when the page no longer answers within 20 s.
async function memoryUnderTraces(browser, floorBrowser, url, traceMs) {
    let seen = 0;
    let tail = '';
    const state = writeUnitState();
    const bridge = await startSerialBridge({
        simArgs: ['--state', state.file, '--instant', '--trace-ms', traceMs],
        site: url,
        tap: (chunk) => {
            const text = tail + chunk.toString('latin1');
            seen += text.split('CSQ:').length - 1;
            tail = text.slice(-3);
        },
    });
    const init = breakdown ? [watchWasmMemory] : [];
    const { page, context } = await openPage(browser, bridge.pageUrl, { bridge, init });
    // The floor: the page with an empty pane, in its own browser so its renderer is its own.
    const floorState = writeUnitState();
    const floorBridge = await startSerialBridge({ simArgs: ['--state', floorState.file], site: url });
    const floor = await openPage(floorBrowser, floorBridge.pageUrl, { bridge: floorBridge, init });
    await connectAndRead(floor.page);
    const cdp = await page.createCDPSession();
    await cdp.send('Performance.enable');
    const answer = (work) =>
        Promise.race([work.catch(() => null), new Promise((resolve) => setTimeout(() => resolve(null), 20000))]);
    const sample = async () => {
        // How long the page takes to answer: a page that falls behind answers late.
        const asked = performance.now();
        if ((await answer(page.evaluate(() => 1))) === null) return { lines: seen, stalled: true, ...rendererMemory(browser) };
        const answerMs = performance.now() - asked;
        const memory = rendererMemory(browser);
        // The pane's rows as it counts them (it draws only those near its view).
        const logLines = await answer(page.evaluate(() => {
            const pane = document.querySelector('#log');
            const row = parseFloat(pane.style.getPropertyValue('--log-row'));
            // The box as tall as all rows holds their height; a site before it, the pane itself.
            const tall = pane.querySelector('.log-extent') ?? pane;
            return row > 0 ? Math.round(parseFloat(tall.style.getPropertyValue('--log-height')) / row) : pane.children.length;
        }));
        if (logLines === null) return { lines: seen, stalled: true, ...memory };
        await cdp.send('HeapProfiler.collectGarbage');
        const metrics = Object.fromEntries(
            (await cdp.send('Performance.getMetrics')).metrics.map(({ name, value }) => [name, value]),
        );
        const slowest = slowestAnswer;
        slowestAnswer = answerMs;
        const floorMemory = rendererMemory(floorBrowser);
        const parts = breakdown
            ? {
                // What the collection gave back was garbage not yet collected, not held.
                pssAfterGc: rendererMemory(browser).pss,
                pageParts: await rendererBreakdown(browser, page, memory.pid),
                floorParts: await rendererBreakdown(floorBrowser, floor.page, floorMemory.pid),
            }
            : {};
        return {
            lines: seen,
            floorPss: floorMemory.pss,
            ...parts,
            slowest,
            heap: metrics.JSHeapUsedSize,
            nodes: metrics.Nodes,
            logLines,
            answerMs,
            ...memory,
            layoutS: metrics.LayoutDuration,
            taskS: metrics.TaskDuration,
        };
    };
    const samples = [];
    // The longest the page took to answer a script since the last sample, asked every second.
    let slowestAnswer = 0;
    const started = performance.now();
    try {
        await connectAndRead(page);
        samples.push(await sample());
        const every = traceLines / 8;
        let next = every;
        const deadline = performance.now() + traceLines * Number(traceMs) * 4 + 60000;
        while (seen < traceLines && performance.now() < deadline) {
            await new Promise((resolve) => setTimeout(resolve, 1000));
            const asked = performance.now();
            if ((await answer(page.evaluate(() => 1))) !== null) {
                slowestAnswer = Math.max(slowestAnswer, performance.now() - asked);
            }
            if (seen >= next) {
                samples.push(await sample());
                next += every;
                console.error(`web_bench: ${JSON.stringify(samples.at(-1))}`);
                if (samples.at(-1).stalled) break;
            }
        }
        bridge.dropAll();
        // The page drains what it was sent, then answers again.
        for (let i = 0; i < 30 && !samples.at(-1).stalled && (await answer(page.evaluate(() => document.body.dataset.state))) !== 'Idle'; i++) {
            await new Promise((resolve) => setTimeout(resolve, 1000));
        }
        if (!samples.at(-1).stalled) samples.push({ ...(await sample()), after: true });
    } finally {
        await context.close();
        await bridge.close();
        state.remove();
        await floor.context.close();
        await floorBridge.close();
        floorState.remove();
    }
    return { samples, seconds: (performance.now() - started) / 1000 };
}

// Interrupted, the bench still ends its units, server and browser (on the way out).
for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, () => process.exit(130));

const browser = await launchBrowser();
const server = await serveSite(site);
try {
    if (parts.has('shipped')) {
        const shipped = bytesShipped();
        console.log('| Shipped | raw | gzip -9 |');
        console.log('| --- | --- | --- |');
        for (const [kind, [raw, gz]] of Object.entries(shipped)) console.log(`| ${kind} | ${kib(raw)} | ${kib(gz)} |`);
    }

    if (parts.has('ready')) {
        const idle = await startSerialBridge({ simArgs: ['--silent'], site: server.url });
        const ready = await timeToReady(browser, idle.pageUrl, idle);
        await idle.close();
        console.log(`\nnavigation to data-ready, median of ${runs}: first visit ${ready.cold.toFixed(0)} ms, ` +
            `again (service worker) ${ready.warm.toFixed(0)} ms`);
    }

    if (parts.has('exchange')) {
        const inPage = await pageExchange(browser, server.url);
        const byCli = await cliExchange();
        console.log(`\none exchange at 115200, median of ${runs}: page read ${inPage.read.toFixed(0)} ms, ` +
            `read+save+verify ${inPage.whole.toFixed(0)} ms; korvan-cli write ${byCli.toFixed(0)} ms`);
    }

    if (parts.has('memory')) {
        const floorBrowser = await launchBrowser();
        const mib = (bytes) => (bytes / 1048576).toFixed(0);
        try {
            for (const traceMs of traceRates) {
                for (let run = 1; run <= repeats; run++) {
                    const load = os.loadavg()[0].toFixed(1);
                    const memory = await memoryUnderTraces(browser, floorBrowser, server.url, traceMs);
                    console.log(`\n${traceLines} trace lines, one every ${traceMs} ms, run ${run} of ${repeats}, ` +
                        `in ${memory.seconds.toFixed(0)} s (load average ${load} at its start, ${os.loadavg()[0].toFixed(1)} at its end):`);
                    console.log('| trace lines | pane rows | renderer PSS: page / floor (ratio) | page RSS | JS heap after GC | DOM nodes | ' +
                        'layout / all tasks so far | slowest answer since the last row |');
                    console.log('| --- | --- | --- | --- | --- | --- | --- | --- |');
                    for (const s of memory.samples) {
                        const lines = `${s.lines}${s.after ? ' (port closed, drained)' : ''}`;
                        if (s.stalled) {
                            console.log(`| ${lines} | | ${mib(s.pss)} MiB | ${mib(s.rss)} MiB | | | | no answer in 20 s |`);
                        } else {
                            console.log(`| ${lines} | ${s.logLines} | ${mib(s.pss)} / ${mib(s.floorPss)} MiB ` +
                                `(${(s.pss / s.floorPss).toFixed(2)}) | ${mib(s.rss)} MiB | ${(s.heap / 1048576).toFixed(1)} MiB | ${s.nodes} | ` +
                                `${s.layoutS.toFixed(1)} / ${s.taskS.toFixed(1)} s (${((100 * s.layoutS) / s.taskS).toFixed(1)} %) | ` +
                                `${s.slowest.toFixed(0)} ms |`);
                        }
                        if (s.pageParts) {
                            console.log(`|  | page: PSS ${mibOf(s.pssAfterGc)} MiB after a forced collection; ${breakdownText(s.pageParts)} |`);
                            console.log(`|  | floor: ${breakdownText(s.floorParts)} |`);
                        }
                    }
                }
            }
        } finally {
            await floorBrowser.close();
        }
    }
    console.log(`\n${os.cpus().length} cores, ${os.cpus()[0].model}; ${(await browser.version())}`);
} finally {
    await server.close();
    await browser.close();
}
