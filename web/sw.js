// Keeps the page's files so that it opens and works without a network after the first visit.
// The build (web/tools/make-worker.mjs) writes the list of the site's files with the SHA-256 of
// each, and a version that follows from that list.
//
// A page is always one whole build: a new worker fetches every file past the browser's HTTP
// cache and takes the build only if each file's hash matches (a host still sending an old or
// half-deployed file fails the install; the old build stays and the next visit tries again).
// Once installed it serves every page loaded from then on, while a page that was already open
// goes on with the build it loaded with, file by file, until it is loaded again: an exchange or
// an edit in progress finishes under the code it started with.
'use strict';

const VERSION = '@VERSION@';
const FILES = @FILES@;
const PREFIX = 'korvan-';
const CACHE = PREFIX + VERSION;
// Which build each open page was loaded with, kept where a restarted worker finds it.
const PINS = 'korvan-pages';

const scope = new URL(self.registration.scope);
const pageFiles = new Set(Object.keys(FILES).map((name) => new URL(name, scope).href));
const pins = new Map();
// The pages this worker gave a build to, which may still be loading and not yet among the clients.
const pinnedHere = new Set();

// The page file a URL names, or null: the query is ignored and a folder means its index.html.
function pageFile(url) {
    const file = new URL(url);
    file.search = '';
    file.hash = '';
    if (file.pathname.endsWith('/')) file.pathname += 'index.html';
    return pageFiles.has(file.href) ? file.href : null;
}

function hex(buffer) {
    return Array.from(new Uint8Array(buffer), (byte) => byte.toString(16).padStart(2, '0')).join('');
}

async function fetchChecked(name) {
    const response = await fetch(new Request(new URL(name, scope), { cache: 'reload', credentials: 'same-origin' }));
    if (!response.ok) throw new Error(`${name}: HTTP ${response.status}`);
    const body = await response.arrayBuffer();
    if (hex(await crypto.subtle.digest('SHA-256', body)) !== FILES[name]) {
        throw new Error(`${name} is not the file of build ${VERSION}`);
    }
    // A fresh response: a host's redirect (index.html to the folder) must not follow it into a
    // navigation, where a redirected answer is refused; and the body is decoded, so of the
    // transfer's headers only the type still holds.
    const type = response.headers.get('Content-Type');
    return new Response(body, { status: 200, headers: type ? { 'Content-Type': type } : {} });
}

self.addEventListener('install', (event) => {
    event.waitUntil((async () => {
        const names = Object.keys(FILES);
        const answers = await Promise.all(names.map(fetchChecked));
        const cache = await caches.open(CACHE);
        await Promise.all(names.map((name, i) => cache.put(new URL(name, scope).href, answers[i])));
        // Safe at once: open pages keep their own build (below).
        await self.skipWaiting();
    })());
});

function pinKey(clientId) {
    return new URL(`.korvan-page/${encodeURIComponent(clientId)}`, scope).href;
}

// Held in memory at once, so the page's next request already finds it; kept on disk for a
// worker started again later.
function pin(clientId, version) {
    pins.set(clientId, version);
    pinnedHere.add(clientId);
    return caches.open(PINS).then((store) => store.put(pinKey(clientId), new Response(version)));
}

async function pinnedVersion(clientId) {
    if (!clientId) return null;
    if (pins.has(clientId)) return pins.get(clientId);
    const hit = await caches.match(pinKey(clientId), { cacheName: PINS });
    if (!hit) return null;
    const version = await hit.text();
    pins.set(clientId, version);
    return version;
}

// Drops the builds no open page uses any more, and the pins of pages that are gone.
async function prune() {
    const open = new Set((await self.clients.matchAll({ includeUncontrolled: true, type: 'all' })).map((c) => c.id));
    const keep = new Set([CACHE, PINS]);
    const store = await caches.open(PINS);
    for (const key of await store.keys()) {
        const id = decodeURIComponent(key.url.slice(key.url.lastIndexOf('/') + 1));
        if (open.has(id) || pinnedHere.has(id)) {
            keep.add(PREFIX + (await (await store.match(key)).text()));
        } else {
            pins.delete(id);
            await store.delete(key);
        }
    }
    for (const name of await caches.keys()) {
        if (name.startsWith(PREFIX) && !keep.has(name)) await caches.delete(name);
    }
}

self.addEventListener('activate', (event) => {
    event.waitUntil(prune());
});

// A page loaded now gets this build and keeps it for every file it asks for later.
async function servePage(event, file) {
    const hit = await caches.match(file, { cacheName: CACHE });
    if (!hit) return fetch(event.request);
    if (event.resultingClientId) event.waitUntil(pin(event.resultingClientId, VERSION));
    return hit;
}

async function serveFile(event, file) {
    const version = (await pinnedVersion(event.clientId)) ?? VERSION;
    const hit = await caches.match(file, { cacheName: PREFIX + version });
    return hit ?? fetch(event.request);
}

self.addEventListener('fetch', (event) => {
    const request = event.request;
    if (request.method !== 'GET') return;
    const file = pageFile(request.url);
    if (file === null) return;
    if (request.mode === 'navigate') {
        event.respondWith(servePage(event, file));
        event.waitUntil(prune());
    } else {
        event.respondWith(serveFile(event, file));
    }
});
