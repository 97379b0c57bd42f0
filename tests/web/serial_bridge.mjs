// Carries a page's serial bytes to a simulated unit: one korvan-sim on a pseudo-terminal for
// the bridge's whole life (so the unit keeps its state when the page closes and reopens the
// port), one WebSocket per open port. The rate the page opened is set on the pseudo-terminal,
// and korvan-sim paces both directions at it.
//
// As a program: node serial_bridge.mjs [korvan-sim options]; prints the bridge's ws:// address
// on its first line and runs until SIGINT or SIGTERM.
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import tty from 'node:tty';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { WebSocketServer } from 'ws';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');
export const simPath =
    process.env.KORVAN_SIM ?? path.join(repoRoot, 'build/tools/korvan-sim/korvan-sim');

// Units still running when this process ends go with it, even when a test or a bench failed.
const runningSims = new Set();
process.on('exit', () => {
    for (const sim of runningSims) sim.kill('SIGTERM');
});

// Close codes the stand-in reads: the port could not be opened, or it went away.
export const CLOSE_OPEN_FAILED = 4001;
export const CLOSE_LOST = 4002;

const rates = new Set([
    1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600,
]);

function firstLine(stream, timeoutMs) {
    return new Promise((resolve, reject) => {
        let text = '';
        const timer = setTimeout(() => finish(new Error('korvan-sim printed no device path')), timeoutMs);
        function finish(error, line) {
            clearTimeout(timer);
            stream.off('data', onData);
            stream.off('end', onEnd);
            if (error) reject(error);
            else resolve(line);
        }
        function onData(chunk) {
            text += chunk;
            const end = text.indexOf('\n');
            if (end >= 0) finish(null, text.slice(0, end).trim());
        }
        function onEnd() {
            finish(new Error(`korvan-sim ended before it printed its device path: ${text}`));
        }
        stream.setEncoding('utf8');
        stream.on('data', onData);
        stream.on('end', onEnd);
    });
}

// Passes every HTTP request on to `origin` as it is: the page then comes from the bridge's own
// origin, and its Content-Security-Policy ("connect-src 'self'") lets it reach the bridge.
function proxyTo(origin) {
    return (request, response) => {
        if (!origin) {
            response.writeHead(404).end();
            return;
        }
        const target = new URL(request.url, origin);
        const forward = http.request(
            target,
            { method: request.method, headers: { ...request.headers, host: target.host } },
            (answer) => {
                response.writeHead(answer.statusCode, answer.headers);
                answer.pipe(response);
            },
        );
        forward.on('error', () => {
            if (!response.headersSent) response.writeHead(502);
            response.end();
        });
        request.pipe(forward);
    };
}

// Starts korvan-sim with `simArgs` and a WebSocket server on 127.0.0.1 for it, which also
// passes HTTP requests on to `site` (bridge.pageUrl); `tap` sees every chunk the unit sends.
export async function startSerialBridge({ simArgs = [], env = {}, tap = null, site = null } = {}) {
    const sim = spawn(simPath, simArgs, {
        stdio: ['ignore', 'pipe', 'pipe'],
        env: { ...process.env, ...env },
    });
    let simErrors = '';
    sim.stderr.setEncoding('utf8');
    sim.stderr.on('data', (chunk) => {
        simErrors = (simErrors + chunk).slice(-4000);
    });
    runningSims.add(sim);
    const simExited = new Promise((resolve) => sim.once('exit', resolve));
    sim.once('exit', () => runningSims.delete(sim));
    let ptyPath;
    try {
        ptyPath = await firstLine(sim.stdout, 10000);
    } catch (error) {
        sim.kill('SIGTERM');
        throw new Error(`${error.message}\n${simErrors}`);
    }
    sim.stdout.resume();

    const server = http.createServer(proxyTo(site));
    await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(0, '127.0.0.1', resolve);
    });
    const wss = new WebSocketServer({ server, path: '/korvan-serial' });
    const links = new Set();
    const rateLog = [];
    let openCount = 0;
    let refuseOpens = false;

    wss.on('connection', async (ws, request) => {
        const query = new URL(request.url, 'ws://127.0.0.1').searchParams;
        const baud = Number(query.get('baud'));
        if (refuseOpens) {
            ws.close(CLOSE_OPEN_FAILED, 'device cannot be opened');
            return;
        }
        if (!rates.has(baud)) {
            ws.close(CLOSE_OPEN_FAILED, `no such rate: ${query.get('baud')}`);
            return;
        }
        let stream;
        try {
            const fd = fs.openSync(
                ptyPath,
                fs.constants.O_RDWR | fs.constants.O_NOCTTY | fs.constants.O_NONBLOCK,
            );
            stream = new tty.ReadStream(fd);
            // Raw 8N1 at the page's rate: korvan-sim reads the rate from here and paces at it.
            await promisify(execFile)('stty', [
                '-F', ptyPath, String(baud), 'raw', '-echo', 'cs8', '-parenb', '-cstopb', 'clocal',
            ]);
        } catch (error) {
            stream?.destroy();
            ws.close(CLOSE_OPEN_FAILED, String(error.message).slice(0, 100));
            return;
        }
        if (ws.readyState !== ws.OPEN) {
            stream.destroy();
            return;
        }
        openCount += 1;
        rateLog.push(baud);
        const link = { ws, stream, ended: false };
        links.add(link);
        const end = (code, reason) => {
            if (link.ended) return;
            link.ended = true;
            links.delete(link);
            stream.destroy();
            if (ws.readyState === ws.OPEN || ws.readyState === ws.CONNECTING) ws.close(code, reason);
        };
        stream.on('data', (chunk) => {
            tap?.(chunk);
            if (ws.readyState === ws.OPEN) ws.send(chunk, { binary: true });
        });
        stream.on('error', () => end(CLOSE_LOST, 'device error'));
        stream.on('close', () => end(CLOSE_LOST, 'device closed'));
        ws.on('message', (data, isBinary) => {
            if (isBinary && !link.ended) stream.write(data);
        });
        ws.on('close', () => end(1000, ''));
        ws.send('open');
        stream.resume();
    });

    return {
        url: `ws://127.0.0.1:${server.address().port}/korvan-serial`,
        pageUrl: `http://127.0.0.1:${server.address().port}/`,
        ptyPath,
        get openCount() {
            return openCount;
        },
        get openLinks() {
            return links.size;
        },
        rates: rateLog,
        // While set, every open fails as a port held elsewhere or gone would.
        set refuseOpens(on) {
            refuseOpens = on;
        },
        simErrors: () => simErrors,
        // Hands `bytes` to every open port as though the unit had sent them, at once: a burst
        // no paced line delivers.
        sendToPages(bytes) {
            for (const link of links) {
                if (link.ws.readyState === link.ws.OPEN) link.ws.send(bytes, { binary: true });
            }
        },
        // Ends every open port as an unplugged adapter would.
        dropAll() {
            for (const link of [...links]) {
                link.ended = true;
                links.delete(link);
                link.stream.destroy();
                link.ws.close(CLOSE_LOST, 'device lost');
            }
        },
        async close() {
            for (const link of [...links]) {
                link.ended = true;
                link.stream.destroy();
                link.ws.terminate();
            }
            links.clear();
            await new Promise((resolve) => wss.close(resolve));
            server.closeAllConnections();
            await new Promise((resolve) => server.close(resolve));
            if (sim.exitCode === null && sim.signalCode === null) sim.kill('SIGTERM');
            const killer = setTimeout(() => sim.kill('SIGKILL'), 5000);
            await simExited;
            clearTimeout(killer);
        },
    };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
    const bridge = await startSerialBridge({ simArgs: process.argv.slice(2) });
    console.log(bridge.url);
    const stop = async () => {
        await bridge.close();
        process.exit(0);
    };
    process.on('SIGINT', stop);
    process.on('SIGTERM', stop);
}
