// Serves a folder of static files on 127.0.0.1, for trying the page on this machine (Web
// Serial works on http only for localhost). Prints its address as the first line of stdout.
//   node web/serve.mjs DIR [--port N]      (no port, or 0: a free one)
import { createServer } from 'node:http';
import { createReadStream } from 'node:fs';
import { stat } from 'node:fs/promises';
import { extname, join, normalize, resolve, sep } from 'node:path';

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
const root = resolve(folder);
try {
    if (!(await stat(root)).isDirectory()) usage(`${folder} is not a folder`);
} catch {
    usage(`${folder} does not exist`);
}

function send(response, status, text) {
    response.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8' });
    response.end(text);
}

const server = createServer(async (request, response) => {
    if (request.method !== 'GET' && request.method !== 'HEAD') {
        response.setHeader('Allow', 'GET, HEAD');
        send(response, 405, 'method not allowed\n');
        return;
    }
    let path;
    try {
        path = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
    } catch {
        send(response, 400, 'bad request\n');
        return;
    }
    if (path.includes('\0')) {
        send(response, 400, 'bad request\n');
        return;
    }
    // Never a file outside the folder, whatever the path says.
    let file = normalize(join(root, path));
    if (file !== root && !file.startsWith(root + sep)) {
        send(response, 404, 'not found\n');
        return;
    }
    try {
        let info = await stat(file);
        if (info.isDirectory()) {
            file = join(file, 'index.html');
            info = await stat(file);
        }
        if (!info.isFile()) throw new Error('not a file');
        response.writeHead(200, {
            'Content-Type': TYPES[extname(file).toLowerCase()] || 'application/octet-stream',
            'Content-Length': info.size,
            'Cache-Control': 'no-cache',
            'X-Content-Type-Options': 'nosniff',
        });
        if (request.method === 'HEAD') {
            response.end();
            return;
        }
        createReadStream(file).on('error', () => response.destroy()).pipe(response);
    } catch {
        send(response, 404, 'not found\n');
    }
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
