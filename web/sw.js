// Keeps the page's files so that it opens and works without a network after the first visit.
// scripts/build-web writes the list of files and a version that changes with their contents.
'use strict';

const VERSION = '@VERSION@';
const FILES = @FILES@;
const CACHE = `korvan-${VERSION}`;

self.addEventListener('install', (event) => {
    event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(FILES)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
    event.waitUntil(caches.keys()
        .then((names) => Promise.all(names
            .filter((name) => name.startsWith('korvan-') && name !== CACHE)
            .map((name) => caches.delete(name))))
        .then(() => self.clients.claim()));
});

// The page's own files from the cache first (they change only with a new version, which
// installs a new cache); anything else goes to the network as usual.
self.addEventListener('fetch', (event) => {
    const request = event.request;
    if (request.method !== 'GET' || new URL(request.url).origin !== self.location.origin) {
        return;
    }
    event.respondWith(caches.open(CACHE).then((cache) =>
        cache.match(request, { ignoreSearch: true }).then((hit) => hit || fetch(request))));
});
