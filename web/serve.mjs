// Serves a folder of static files on 127.0.0.1, for trying the page on this machine (Web
// Serial works on http only for localhost). Prints its address as the first line of stdout.
// Sends the headers the README asks of any host.
//   node web/serve.mjs DIR [--port N]      (no port, or 0: a free one)
import { createServer } from 'node:http';
import { open, readFile, realpath, stat } from 'node:fs/promises';
import { extname, join, resolve, sep } from 'node:path';
import { pipeline } from 'node:stream';

const TYPES = {
    '.html': 'text/html; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.mjs': 'text/javascript; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
    '.json': 'application/json; charset=utf-8',
    '.webmanifest': 'application/manifest+json; charset=utf-8',
    '.wasm': 'application/wasm',
    '.png': 'image/png',
    '.svg': 'image/svg+xml',
    '.ico': 'image/x-icon',
    '.txt': 'text/plain; charset=utf-8',
};

function usage(message) {
    if (message) console.error(`serve.mjs: ${message}`);
    console.error('usage: node web/serve.mjs DIR [--port N]');
    process.exit(2);
}

const args = process.argv.slice(2);
let folder = null;
let port = 0;
for (let i = 0; i < args.length; ++i) {
    if (args[i] === '--port') {
        const value = args[++i];
        if (value === undefined || !/^[0-9]+$/.test(value) || Number(value) > 65535) {
            usage(`--port takes a number from 0 to 65535, not ${value ?? 'nothing'}`);
        }
        port = Number(value);
    } else if (folder === null && !args[i].startsWith('--')) {
        folder = args[i];
    } else {
        usage(`unknown argument ${args[i]}`);
    }
}
if (folder === null) usage('no folder given');
let root;
try {
    root = await realpath(resolve(folder));
} catch {
    usage(`${folder} does not exist`);
}
if (!(await stat(root)).isDirectory()) usage(`${folder} is not a folder`);
const rootPrefix = root.endsWith(sep) ? root : root + sep;

// Paths are compared after every link is resolved: a link in the folder to a file outside it
// is outside.
async function insideRoot(path) {
    const real = await realpath(path);
    if (real !== root && !real.startsWith(rootPrefix)) throw new Error('outside the folder');
    return real;
}

// The policy the page states in its meta tag, which the header repeats, and what only a header
// can say: no other site may frame the page. Read for each answer, so a rebuilt page is served
// with its own policy.
async function securityHeaders() {
    let html = '';
    try {
        html = await readFile(join(root, 'index.html'), 'utf8');
    } catch {
        // A folder without a page still gets the framing rule.
    }
    const meta = /<meta\s+http-equiv=["']Content-Security-Policy["']\s+content="([^"]*)"/i.exec(html);
    const directives = (meta ? meta[1].split(';') : [])
        .map((directive) => directive.trim())
        .filter((directive) => directive !== '' && !/^frame-ancestors\b/i.test(directive));
    directives.push("frame-ancestors 'none'");
    return {
        'Content-Security-Policy': directives.join('; '),
        'X-Content-Type-Options': 'nosniff',
    };
}

async function send(response, status, text) {
    response.writeHead(status, { ...(await securityHeaders()), 'Content-Type': 'text/plain; charset=utf-8' });
    response.end(text);
}

const server = createServer(async (request, response) => {
    if (request.method !== 'GET' && request.method !== 'HEAD') {
        response.setHeader('Allow', 'GET, HEAD');
        await send(response, 405, 'method not allowed\n');
        return;
    }
    let path;
    try {
        path = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
    } catch {
        await send(response, 400, 'bad request\n');
        return;
    }
    if (path.includes('\0')) {
        await send(response, 400, 'bad request\n');
        return;
    }
    let handle;
    try {
        let file = await insideRoot(join(root, path));
        if ((await stat(file)).isDirectory()) file = await insideRoot(join(file, 'index.html'));
        // Opened by the path that was checked, which holds no link; the size is the opened file's.
        handle = await open(file, 'r');
        const info = await handle.stat();
        if (!info.isFile()) throw new Error('not a file');
        response.writeHead(200, {
            ...(await securityHeaders()),
            'Content-Type': TYPES[extname(file).toLowerCase()] || 'application/octet-stream',
            'Content-Length': info.size,
            'Cache-Control': 'no-cache',
        });
    } catch {
        await handle?.close();
        await send(response, 404, 'not found\n');
        return;
    }
    if (request.method === 'HEAD') {
        await handle.close();
        response.end();
        return;
    }
    // A client that goes away mid-file ends the read and closes the file.
    pipeline(handle.createReadStream(), response, () => {});
});

server.on('error', (error) => {
    console.error(`serve.mjs: ${error.message}`);
    process.exit(1);
});
server.listen(port, '127.0.0.1', () => {
    console.log(`http://127.0.0.1:${server.address().port}/`);
});
for (const signal of ['SIGINT', 'SIGTERM']) {
    process.on(signal, () => server.close(() => process.exit(0)));
}
