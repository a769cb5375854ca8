'use strict';
// A static file server for the clients/ folder (the demo page and the client library) that
// makes its pages cross-origin isolated (COOP same-origin, COEP require-corp), as a web app
// must be to share memory between its audio worklet and the worker that owns the realtime
// connection. No dependencies.
//
//   node clients/demo/serve.js [--port 3002] [--host 127.0.0.1]
//   const { serve } = require('.../clients/demo/serve.js'); const server = await serve({ port: 3002 });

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

// The file a URL path names under `root`, or null when it would lie outside it.
function fileFor(root, urlPath) {
  let decoded;
  try {
    decoded = decodeURIComponent(urlPath);
  } catch {
    return null;
  }
  const file = path.resolve(root, `.${path.posix.normalize(decoded)}`);
  return file === root || file.startsWith(root + path.sep) ? file : null;
}

function handle(root, request, response) {
  const send = (status, headers, body) => {
    response.writeHead(status, { ...isolationHeaders, ...headers });
    response.end(request.method === 'HEAD' ? undefined : body);
  };
  if (request.method !== 'GET' && request.method !== 'HEAD') return send(405, { Allow: 'GET, HEAD' }, 'method not allowed\n');
  const { pathname } = new URL(request.url, 'http://localhost');
  if (pathname === '/') return send(302, { Location: '/demo/' }, '');
  let file = fileFor(root, pathname);
  if (file === null) return send(404, { 'Content-Type': 'text/plain' }, 'not found\n');
  fs.stat(file, (error, stats) => {
    if (!error && stats.isDirectory()) {
      if (!pathname.endsWith('/')) return send(301, { Location: `${pathname}/` }, '');
      file = path.join(file, 'index.html');
    }
    fs.readFile(file, (readError, body) => {
      if (readError) return send(404, { 'Content-Type': 'text/plain' }, 'not found\n');
      send(200, { 'Content-Type': contentTypes[path.extname(file)] ?? 'application/octet-stream' }, body);
    });
  });
}

// Starts serving `root`; resolves with the listening http.Server once it accepts connections.
function serve({ port = 3002, host = '127.0.0.1', root = clientsRoot } = {}) {
  const server = http.createServer((request, response) => handle(root, request, response));
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve(server);
    });
  });
}

if (require.main === module) {
  const { parseArgs } = require('node:util');
  const { values } = parseArgs({
    options: { port: { type: 'string', default: '3002' }, host: { type: 'string', default: '127.0.0.1' } },
  });
  serve({ port: Number(values.port), host: values.host }).then(() => {
    const name = values.host === '127.0.0.1' ? 'localhost' : values.host;
    console.log(`Serving ${clientsRoot} on http://${name}:${values.port}/demo/ (Ctrl-C ends it)`);
  }, (error) => {
    console.error(`serve.js: ${error.message}`);
    process.exit(1);
  });
}

module.exports = { serve, clientsRoot };
