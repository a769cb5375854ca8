'use strict';
// What a page or another local program can throw at the host and its workers: floods of
// connections, workers that come and go while the host broadcasts, plug-ins that fail.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const { setTimeout: sleep } = require('node:timers/promises');
const {
  startHost, connectControl, Client, startWorker, startedWorkersOf, pluginListsXml, origin, upgradeRequest, encodeFrame, decodeFrames,
  silentSocket,
} = require('./lib/client');
const { isAlive } = require('./lib/processes');
const { connectionsHeld } = require('./lib/ports');
const { waitUntil } = require('./lib/session');

const timeout = 300000;
const fatal = /^Ending on fatal signal \d+$/;

test('a server holds 64 connections at most, says so once, and takes new ones when some have gone', { timeout }, async (t) => {
  const { host, port } = await startHost(t, { control: false });
  const sockets = [];
  t.after(() => sockets.forEach((socket) => socket.destroy()));
  for (let i = 0; i < 64; ++i) sockets.push(await silentSocket(port));

  const refused = [];
  for (let i = 0; i < 3; ++i) refused.push(await silentSocket(port));
  for (const socket of refused) {
    const closed = await Promise.race([socket.ended.then(() => true), sleep(5000).then(() => false)]);
    assert.ok(closed, 'a connection beyond the limit should be closed at once');
  }
  await host.waitForLine(/^Refusing connections: 64 are open already$/, { stream: 'stderr' });

  // Once the host has closed its ends of four of them, it has room again.
  const heldBefore = connectionsHeld(host.pid, port);
  sockets.splice(0, 4).forEach((socket) => socket.destroy());
  await waitUntil(() => connectionsHeld(host.pid, port) <= heldBefore - 4, 'the host closed the four connections', 5000);
  const control = await connectControl(port, { t });
  control.send({ op: 'setAlwaysOnTop', alwaysOnTop: true });
  control.send({ op: 'instantiatePlugin', pluginIdentifier: 'x' });
  assert.equal(await control.nextText(), '{"error":"Operation must be handled by a worker"}');
  // Counted once the host has gone on to serve others, so that a late second line is seen.
  assert.equal(host.stderr.filter((line) => line.startsWith('Refusing connections')).length, 1);
});

test('workers and connections that all close at once while the host broadcasts end cleanly, 50 times over', { timeout }, async (t) => {
  const { host, port, control } = await startHost(t);
  const broadcasting = { on: true };
  // Every "setAlwaysOnTop" makes the host tell every worker; the broadcasts keep coming while
  // workers and connections go.
  const broadcaster = (async () => {
    for (let flag = true; broadcasting.on; flag = !flag) {
      control.send({ op: 'setAlwaysOnTop', alwaysOnTop: flag });
      await sleep(2);
    }
  })();

  for (let round = 0; round < 50; ++round) {
    const extra = await connectControl(port, { t });
    // One request at a time per connection: its replies carry no request to match them to.
    const [first, [second, third]] = await Promise.all([startWorker(control),
      (async () => [await startWorker(extra), await startWorker(extra)])()]);
    const started = [first, second, third];
    const clients = await Promise.all(started.map(({ port: workerPort, token }) =>
      Client.open(workerPort, { t, protocols: ['access_token', token] })));
    for (const client of clients) client.send({ op: 'saveState' });
    await Promise.all([...clients.map((client) => client.terminate()), extra.terminate()]);
  }
  await waitUntil(() => startedWorkersOf(host).length === 0, 'every started worker should have ended', 30000);
  broadcasting.on = false;
  await broadcaster;

  assert.deepEqual(host.stderr.filter((line) => fatal.test(line)), []);
  assert.ok(isAlive(host.pid));
  control.send({ op: 'instantiatePlugin', pluginIdentifier: 'x' });
  assert.equal(await control.nextText('the host still answers', 30000),
    '{"error":"Operation must be handled by a worker"}');
});

test('a plug-in that fails to load is reported to the web app and its reason logged', { timeout }, async (t) => {
  const missing = '/nowhere/at/all.so';
  const { host, control } = await startHost(t, {
    settings: { pluginLists: pluginListsXml({ native: [{ name: 'Gone', file: missing }] }) },
  });
  const { port: workerPort, token } = await startWorker(control);
  const client = await Client.open(workerPort, { t, protocols: ['access_token', token] });
  client.send({ op: 'instantiatePlugin', pluginIdentifier: missing });
  assert.equal(await client.nextText('the load error', 30000), JSON.stringify({ error: 'Failed to initialize plugin!\n' }));
  await host.until(() => host.stderr.find((line) => line.startsWith(`Failed to load plug-in ${missing}: `)),
    'the load error was not logged', 10000);
});

test('of two upgrades a worker accepted before its listener closed, only the first to finish is served; the other is closed at once', { timeout }, async (t) => {
  const { control } = await startHost(t);
  const { port: workerPort, token } = await startWorker(control);
  // Both TCP connections are accepted before either asks to upgrade.
  const sockets = await Promise.all([0, 1].map(() => new Promise((resolve, reject) => {
    const socket = net.connect(workerPort, '127.0.0.1', () => resolve(socket));
    socket.once('error', reject);
  })));
  t.after(() => sockets.forEach((socket) => socket.destroy()));
  const received = sockets.map((socket) => {
    const state = { bytes: Buffer.alloc(0), closed: false };
    socket.on('data', (chunk) => { state.bytes = Buffer.concat([state.bytes, chunk]); });
    socket.on('close', () => { state.closed = true; });
    return state;
  });
  for (const socket of sockets) socket.write(upgradeRequest({ origin, protocol: `access_token, ${token}` }));
  // The refused one is closed once its close frame is out, without waiting for an answer.
  await waitUntil(() => received.some((state) => state.closed), 'one of the two should be ended', 5000);

  // The other one is served: it answers the request below (which fails if it too is closed).
  const open = received.filter((state) => !state.closed);
  assert.equal(open.length, 1, 'exactly one connection stays');
  const served = sockets[received.indexOf(open[0])];
  served.write(encodeFrame(0x1, Buffer.from('{"op":"saveState"}')));
  await waitUntil(() => open[0].bytes.includes('{"error":"No plugin instance"}'), 'the other is served', 5000);
  const ended = received.find((state) => state.closed);
  const text = ended.bytes.toString('latin1');
  assert.ok(text.startsWith('HTTP/1.1 101'), text);
  const { frames } = decodeFrames(ended.bytes.subarray(text.indexOf('\r\n\r\n') + 4));
  assert.deepEqual(frames.map((frame) => [frame.opcode, frame.payload.length]), [[8, 0]], 'only a close frame without status');
});

test('the host leaves no core dump and does not parse requests no web app sends', { timeout }, async (t) => {
  const { host, control } = await startHost(t);
  const limits = fs.readFileSync(`/proc/${host.pid}/limits`, 'utf8');
  assert.match(limits, /^Max core file size\s+0\s+0\s+bytes\s*$/m);

  control.send(JSON.stringify({ op: 'resolvePlugin', identifier: 'x'.repeat(70000), name: '', manufacturer: '' }));
  assert.equal(await control.nextText(), '{"error":"Request too large for the host"}');
  control.send({ op: 'resolvePlugin', identifier: 'x'.repeat(60000), name: '', manufacturer: '' });
  assert.equal(await control.nextText(), '{"error":"Plugin could not be resolved"}');
});
