'use strict';
// The demo server (clients/demo/serve.js, what scripts/demo runs) as a process of its own:
// request targets that name no file of its folder get 404 and it keeps serving, and it holds
// "localhost" on 127.0.0.1 and ::1 both, or does not start at all.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { Program, runProgram } = require('./lib/processes');

const serveJs = path.resolve(__dirname, '..', '..', 'clients', 'demo', 'serve.js');
const timeout = 60000;

// Runs `command` (serve.js itself unless given), ended when the test ends.
function startServer(t, args, command = [process.execPath, serveJs]) {
  const server = new Program(command[0], [...command.slice(1), ...args], { name: 'serve.js' });
  t.after(() => server.stop());
  return server;
}

// The port of the server's "Serving ... on http://localhost:<port>/demo/" line.
async function servingPort(server) {
  const line = await server.waitForLine(/^Serving .* on http:\/\/localhost:\d+\/demo\//, { stream: 'stdout' });
  return Number(line.match(/localhost:(\d+)\//)[1]);
}

// A GET of `target` exactly as written; resolves with { status, headers, body }.
function get(address, port, target, timeoutMs = 5000) {
  return new Promise((resolve, reject) => {
    const request = http.get({ host: address, port, path: target, agent: false, timeout: timeoutMs }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks).toString() }));
    });
    request.on('timeout', () => request.destroy(new Error(`GET ${target} from ${address}:${port}: no answer within ${timeoutMs} ms`)));
    request.on('error', reject);
  });
}

function listenOn(address, port = 0) {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(port, address, () => resolve(server));
  });
}

const close = (server) => new Promise((resolve) => server.close(resolve));

// Each names no file under clients/: it does not decode, holds a NUL byte, is no path of this
// origin, or leads out of the folder (to the repository's README.md, say).
const badTargets = [
  '/%00', '/demo/%00', '/demo/index.html%00.js', '/%', '/demo/%E0%A4%A', '//',
  '/..%2fREADME.md', '/js/..%2f..%2fREADME.md', '/%2e%2e/README.md', '/demo/%2e%2e%2f%2e%2e%2fREADME.md',
];

test('targets that name no file of its folder get 404, and it keeps serving on 127.0.0.1 and ::1', { timeout }, async (t) => {
  const server = startServer(t, ['--port', '0']);
  const port = await servingPort(server);
  for (const target of badTargets) {
    const answer = await get('127.0.0.1', port, target);
    assert.equal(answer.status, 404, `${target}: ${answer.body}`);
    for (const address of ['127.0.0.1', '::1']) {
      const page = await get(address, port, '/demo/');
      assert.equal(page.status, 200, `/demo/ from ${address} after ${target}`);
      assert.equal(page.headers['cross-origin-embedder-policy'], 'require-corp');
    }
  }
  assert.ok(server.running, server.output());
});

for (const taken of ['::1', '127.0.0.1']) {
  test(`it does not start when ${taken} has its port taken already, and lets the other address go`, { timeout }, async (t) => {
    const other = await listenOn(taken);
    t.after(() => close(other));
    const { port } = other.address();
    const server = startServer(t, ['--port', String(port)]);
    const { code, signal } = await server.waitForExit(10000);
    assert.deepEqual({ code, signal }, { code: 1, signal: null }, server.output());
    const where = taken.includes(':') ? `[${taken}]:${port}` : `${taken}:${port}`;
    assert.ok(server.stderr.some((line) => line.includes(where) && line.includes('EADDRINUSE')), server.output());
    await close(await listenOn(taken === '::1' ? '127.0.0.1' : '::1', port));
  });
}

test('without IPv6 it says that ::1 is not available and serves on 127.0.0.1', { timeout }, async (t) => {
  // A network namespace of its own, its loopback up with IPv6 turned off.
  const namespaced = ['unshare', '--map-root-user', '--net', 'sh', '-c',
    'ip link set lo up && echo 1 > /proc/sys/net/ipv6/conf/lo/disable_ipv6 && exec "$0" "$@"', process.execPath, serveJs];
  const probe = await runProgram(namespaced[0], [...namespaced.slice(1, -2), 'true']);
  if (probe.code !== 0) return t.skip(`no network namespace here: ${probe.stderr}`);
  const server = startServer(t, ['--port', '0'], namespaced);
  const port = await servingPort(server);
  assert.ok(server.stderr.some((line) => /::1 is not available here .*serving on 127\.0\.0\.1 only/.test(line)), server.output());
  // Asked from inside the server's namespace (unshare and sh exec it: its process id is theirs).
  const inside = await runProgram('nsenter', ['--target', String(server.pid), '--user', '--net', '--preserve-credentials',
    process.execPath, '-e', `require('http').get({ host: '127.0.0.1', port: ${port}, path: '/demo/', agent: false, timeout: 5000 },
      (response) => console.log(response.statusCode)).on('timeout', () => process.exit(2))`]);
  assert.equal(inside.stdout.trim(), '200', inside.stderr);
  assert.ok(server.running, server.output());
});
