'use strict';
// A static file server for the clients/ folder (the demo page and the client library) that
// makes its pages cross-origin isolated (COOP same-origin, COEP require-corp), as a web app
// must be to share memory between its audio worklet and the worker that owns the realtime
// connection. No dependencies.
//
//   node clients/demo/serve.js [--port 3002] [--host localhost]
//   const { serve } = require('.../clients/demo/serve.js'); const server = await serve({ port: 3002 });
//
// "localhost" (the default) is 127.0.0.1 and ::1 both; it refuses to start, with status 1,
// when either is taken.

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');

const clientsRoot = path.resolve(__dirname, '..');

const contentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

const isolationHeaders = {
  'Cross-Origin-Opener-Policy': 'same-origin',
  'Cross-Origin-Embedder-Policy': 'require-corp',
  'Cross-Origin-Resource-Policy': 'same-origin',
  'Cache-Control': 'no-store',
};

// The file a URL path names under `root`, or null when it names none there: a path that does
// not decode, that holds a NUL byte, or that would lie outside `root`.
function fileFor(root, urlPath) {
  let decoded;
  try {
    decoded = decodeURIComponent(urlPath);
  } catch {
    return null;
  }
  if (decoded.includes('\0')) return null;
  const file = path.resolve(root, `.${path.posix.normalize(decoded)}`);
  return file === root || file.startsWith(root + path.sep) ? file : null;
}

async function handle(root, request, send) {
  if (request.method !== 'GET' && request.method !== 'HEAD') return send(405, { Allow: 'GET, HEAD' }, 'method not allowed\n');
  const notFound = () => send(404, { 'Content-Type': 'text/plain' }, 'not found\n');
  let pathname;
  try {
    ({ pathname } = new URL(request.url, 'http://localhost'));
  } catch {
    return notFound(); // a request target such as "//", which no URL of this origin has
  }
  if (pathname === '/') return send(302, { Location: '/demo/' }, '');
  let file = fileFor(root, pathname);
  if (file === null) return notFound();
  try {
    if ((await fs.promises.stat(file)).isDirectory()) {
      if (!pathname.endsWith('/')) return send(301, { Location: `${pathname}/` }, '');
      file = path.join(file, 'index.html');
    }
    const body = await fs.promises.readFile(file);
    return send(200, { 'Content-Type': contentTypes[path.extname(file)] ?? 'application/octet-stream' }, body);
  } catch {
    return notFound();
  }
}

function listen(server, port, address) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, address, () => {
      server.off('error', reject);
      resolve();
    });
  });
}

// A browser may reach "localhost" on either address, so both are held: while only one is,
// another local user could serve their own page on the other address under this origin.
const localhostAddresses = ['127.0.0.1', '::1'];
// What binding ::1 fails with on a machine without IPv6 (or with it turned off).
const noAddressFamily = new Set(['EADDRNOTAVAIL', 'EAFNOSUPPORT']);

// Starts serving `root` on `port` of `host`, where "localhost" means 127.0.0.1 and ::1 both
// (port 0: a free port, the same on both). Resolves once every address accepts connections
// with { port, addresses, unavailable, close(callback) }, where `unavailable` says why ::1 is
// not among `addresses` when the machine has no IPv6. Rejects, holding nothing, when any
// address is taken.
async function serve({ port = 3002, host = 'localhost', root = clientsRoot } = {}) {
  const servers = [];
  const addresses = [];
  let unavailable;
  const close = (callback) => {
    const closed = Promise.all(servers.map((server) => new Promise((resolve) => server.close(() => resolve()))));
    if (callback) closed.then(() => callback());
    return closed;
  };
  for (const address of host === 'localhost' ? localhostAddresses : [host]) {
    const server = http.createServer((request, response) => {
      const send = (status, headers, body) => {
        response.writeHead(status, { ...isolationHeaders, ...headers });
        response.end(request.method === 'HEAD' ? undefined : body);
      };
      // Whatever a request does, it must not end the server for the others.
      handle(root, request, send).catch(() => response.destroy());
    });
    try {
      await listen(server, port, address);
    } catch (error) {
      if (address === '::1' && noAddressFamily.has(error.code)) {
        unavailable = { address, reason: error.code };
        continue;
      }
      await close();
      error.message = `cannot listen on ${address.includes(':') ? `[${address}]` : address}:${port}: ${error.message}`;
      throw error;
    }
    servers.push(server);
    addresses.push(address);
    port = server.address().port;
  }
  return { port, addresses, unavailable, close };
}

if (require.main === module) {
  const { parseArgs } = require('node:util');
  const { values } = parseArgs({
    options: { port: { type: 'string', default: '3002' }, host: { type: 'string', default: 'localhost' } },
  });
  serve({ port: Number(values.port), host: values.host }).then(({ port, addresses, unavailable }) => {
    if (unavailable) console.warn(`serve.js: ${unavailable.address} is not available here (${unavailable.reason}): serving on ${addresses.join(', ')} only`);
    const name = values.host.includes(':') ? `[${values.host}]` : values.host;
    console.log(`Serving ${clientsRoot} on http://${name}:${port}/demo/ (${addresses.join(' and ')}; Ctrl-C ends it)`);
  }, (error) => {
    console.error(`serve.js: ${error.message}`);
    process.exit(1);
  });
}

module.exports = { serve, clientsRoot };
