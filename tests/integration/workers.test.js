'use strict';
// Workers started through the host's control connection: the "port" reply, how a worker's
// life ends, and the requests a worker answers before it hosts a plug-in. (Who may connect to
// a worker: handshake.test.js.)

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { setTimeout: sleep } = require('node:timers/promises');
const {
  startHost, connectControl, Client, startWorkerRequest, readPortReply, startWorker, connectError, pluginListsXml,
  startedWorkersOf, workerOnPort, workersOf, channelOpened, searchPathsXml,
} = require('./lib/client');
const { fixtures, openWorker } = require('./lib/audio');
const { Sandbox } = require('./lib/sandbox');
const { socketInodesOf } = require('./lib/ports');
const { isAlive, startTimeOf } = require('./lib/processes');
const { waitUntil } = require('./lib/session');

const timeout = 120000;
const noInstance = '{"error":"No plugin instance"}';
const hostOnly = '{"error":"Operation must be handled by host"}';
// A request the host answers at once, to show that no other frame came before its reply.
const sentinel = { request: { op: 'closeEditor' }, reply: '{"error":"Operation must be handled by a worker"}' };

// The worker listening on `port`, which must be the only started one.
async function theOnlyWorker(host, port) {
  const worker = await workerOnPort(host, port);
  assert.deepEqual(startedWorkersOf(host), [worker], 'one started worker process expected');
  return worker;
}

// numSuperprocs of every updateProcessGroupForeground line so far.
function superprocCounts(host) {
  return host.stdout.map((line) => line.match(/^updateProcessGroupForeground: .*, numSuperprocs = (\d+)$/))
    .filter(Boolean).map((match) => Number(match[1]));
}

// Waits for an updateProcessGroupForeground line, after the first `after` of them, that
// reports `count` workers; resolves with its index among those lines.
function waitForSuperprocs(host, count, { after = 0, timeoutMs = 20000 } = {}) {
  return host.until(() => {
    const index = superprocCounts(host).indexOf(count, after);
    return index >= 0 ? index : undefined;
  }, `no update with numSuperprocs = ${count}`, timeoutMs);
}

async function realtimeClient(t, port, token, protocols = ['access_token', token]) {
  const client = await Client.open(port, { t, protocols });
  assert.equal(client.protocol, 'access_token');
  return client;
}

test('startWorker answers each requester with its own port and token', { timeout }, async (t) => {
  const { host, port, control: first } = await startHost(t);
  const second = await connectControl(port, { t });
  // A requester that leaves before its worker has started: its reply has nowhere to go.
  const gone = await connectControl(port, { t });
  gone.send(startWorkerRequest());
  gone.terminate();

  first.send(startWorkerRequest());
  // Strings of digits are read as numbers.
  second.send(startWorkerRequest({ bufferSize: '256', sampleRate: '44100' }));
  const replies = [];
  for (const client of [first, second]) replies.push(await readPortReply(client));
  assert.notEqual(replies[0].port, replies[1].port);
  assert.notEqual(replies[0].token, replies[1].token);

  // The departed requester's worker runs all the same.
  await waitForSuperprocs(host, 3);
  await waitUntil(() => startedWorkersOf(host).length === 3, 'three started workers expected', 10000);

  // Neither connection got a second "port" reply: the next frame answers the next request.
  // The departed requester's worker listens already, so its report is on the channel; were it
  // misrouted to a live connection, it would arrive there within milliseconds, not a second.
  await sleep(1000);
  for (const client of [first, second]) {
    client.send(sentinel.request);
    assert.equal(await client.nextText(), sentinel.reply);
  }
});

test('a worker ends when its web app disconnects, and the host removes it; its channel FIFOs are private and go with it', { timeout }, async (t) => {
  const { sandbox, host, control } = await startHost(t);
  const { port: workerPort, token } = await startWorker(control);
  const worker = await theOnlyWorker(host, workerPort);
  await waitForSuperprocs(host, 1);

  // The channel directory in the runtime folder is the user's alone, and so are its FIFOs.
  const channels = path.join(sandbox.env.XDG_RUNTIME_DIR, 'nimbrel-vadezi');
  const directory = fs.lstatSync(channels);
  assert.ok(directory.isDirectory(), channels);
  assert.equal(directory.uid, process.geteuid(), channels);
  assert.equal((directory.mode & 0o7777).toString(8), '700', channels);
  const fifos = ['_in', '_out'].map((end) => path.join(channels, `${worker.pipe}${end}`));
  for (const fifo of fifos) {
    const stat = fs.lstatSync(fifo);
    assert.ok(stat.isFIFO(), fifo);
    assert.equal((stat.mode & 0o777).toString(8), '600', fifo);
    assert.ok(!fs.existsSync(path.join('/tmp', path.basename(fifo))), `${path.basename(fifo)} in /tmp`);
  }

  const client = await realtimeClient(t, workerPort, token);
  client.send({ op: 'saveState' });
  assert.equal(await client.nextText(), noInstance);

  const updates = superprocCounts(host).length;
  await client.close();
  await waitUntil(() => !isAlive(worker.pid), 'the worker did not end', 15000);
  await waitForSuperprocs(host, 0, { after: updates });
  for (const fifo of fifos) assert.ok(!fs.existsSync(fifo), `${fifo} should go with its worker`);
});

test('a worker nobody connects to ends after 10 s, not before', { timeout }, async (t) => {
  const { host, control } = await startHost(t);
  const requested = Date.now();
  const { port: workerPort } = await startWorker(control);
  const replied = Date.now();
  const worker = await theOnlyWorker(host, workerPort);
  const processBegan = startTimeOf(worker.pid);
  assert.ok(processBegan !== undefined, 'the worker ended at once');
  // A worker starts its 10 s once it has been asked for, not before.
  const began = Math.max(processBegan, requested);

  // The worker cannot have started its 10 s before its process started.
  await sleep(began + 9000 - Date.now());
  const alive = isAlive(worker.pid);
  const checked = Date.now() - began;
  assert.ok(checked < 10000, `checked ${checked} ms after the worker started, too late to tell whether it ended before 10 s`);
  assert.ok(alive, `the worker ended before 10 s (checked ${checked} ms after it started)`);
  assert.deepEqual(superprocCounts(host).slice(-1), [1]);

  // Nor after the reply arrived: 10 s from then, and some time to shut down.
  const updates = superprocCounts(host).length;
  await waitUntil(() => !isAlive(worker.pid), 'the worker did not end', replied + 12500 - Date.now());
  t.diagnostic(`ended ${Date.now() - replied} ms after the "port" reply`);
  await waitForSuperprocs(host, 0, { after: updates });
  assert.equal(await connectError(workerPort), 'ECONNREFUSED');
});

test('a worker killed from outside is removed by the host, which goes on starting workers', { timeout }, async (t) => {
  const { host, control } = await startHost(t);
  const { port: workerPort, token } = await startWorker(control);
  const worker = await theOnlyWorker(host, workerPort);
  // Connected, so that it does not end by itself.
  const client = await realtimeClient(t, workerPort, token);
  await waitForSuperprocs(host, 1);

  const updates = superprocCounts(host).length;
  process.kill(worker.pid, 'SIGKILL');
  await waitForSuperprocs(host, 0, { after: updates });
  await client.waitForClose();

  await startWorker(control);
  assert.ok(host.running, host.output());
});

test('startWorker outside the audio limits or for another architecture is refused and starts no process', { timeout }, async (t) => {
  const { host, port, control } = await startHost(t);
  const limits = 'bufferSize must be between 1 and 4096';
  const rates = 'sampleRate must be between 8000 and 384000';
  const native = 'Workers can only be started for the native architecture';
  const cases = [
    { bufferSize: 0, error: limits },
    { bufferSize: -1, error: limits },
    { bufferSize: 4097, error: limits },
    { sampleRate: 0, error: rates },
    { sampleRate: 7999, error: rates },
    { sampleRate: 384001, error: rates },
    { architecture: 'arm64', error: native },
    { architecture: 'native\nlistening on 9003', error: native },
  ];
  for (const c of cases) {
    const { error, ...settings } = c;
    control.send({ ...startWorkerRequest(settings), ...settings });
    assert.equal(await control.nextText(), JSON.stringify({ error }), JSON.stringify(settings));
  }
  assert.deepEqual(superprocCounts(host), []);
  assert.deepEqual(startedWorkersOf(host), []);
  // The web app's text is logged escaped, so it cannot forge a line. (The log comes through
  // another pipe than the reply, so it may come later.)
  const escaped = 'Cannot start a worker for architecture native\\x0alistening on 9003';
  await host.until(() => (host.stderr.includes(escaped) ? true : undefined), 'the escaped log line', 10000);
  // The only "listening on" line is the host's own (which is 9003 when another host has 9002).
  assert.deepEqual(host.stderr.filter((line) => line.startsWith('listening on')), [`listening on ${port}`]);

  // The limits themselves start workers.
  control.send(startWorkerRequest({ bufferSize: 4096, sampleRate: 8000 }));
  await readPortReply(control);
  control.send(startWorkerRequest({ bufferSize: 1, sampleRate: 384000 }));
  await readPortReply(control);
});

// Each case sends `request` (an object as JSON, a string as text, a Buffer as a binary frame)
// and expects the next frame to be `reply`; `reply: null` means no frame at all, which the
// reply to the next case shows.
const transport = {
  bpm: 120, beatNumerator: 4, beatDenominator: 4, samplePosition: 0, sampleLoopStart: 0,
  sampleLoopEnd: 0, playing: true, recording: false, looping: false,
};
const beforeInstance = [
  { name: 'setTransportState', request: { op: 'setTransportState', ...transport }, reply: noInstance },
  { name: 'loadState', request: { op: 'loadState', encodedState: 'AAAA' }, reply: noInstance },
  { name: 'saveState', request: { op: 'saveState' }, reply: noInstance },
  { name: 'openEditor', request: { op: 'openEditor', x: null, y: null }, reply: noInstance },
  { name: 'closeEditor', request: { op: 'closeEditor' }, reply: noInstance },
  { name: 'resetPlugin', request: { op: 'resetPlugin' }, reply: noInstance },
  { name: 'listInstanceParameters', request: { op: 'listInstanceParameters' }, reply: null },
  { name: 'binary frame', request: Buffer.alloc(64, 1), reply: null },
  { name: 'empty binary frame', request: Buffer.alloc(0), reply: null },
  ...['scanPlugins', 'listPlugins', 'setAlwaysOnTop', 'resolvePlugin'].map((op) => ({ name: op, request: { op }, reply: hostOnly })),
  { name: 'startWorker', request: startWorkerRequest(), reply: hostOnly },
  { name: 'unparsable text', request: '{"op"', reply: /^\{"error":"[^"]+ at line 1 and column 6"\}$/ },
  { name: 'unknown op', request: { op: 'loadPlugin' }, reply: '{"error":"Not a ClientOp: Unable to convert into the provided type"}' },
  { name: 'instantiatePlugin', request: { op: 'instantiatePlugin', pluginIdentifier: '/plugins/alpha.so' }, reply: '{"error":"Architecture not found"}' },
  // The worker's list is looked up before the request's members.
  { name: 'instantiatePlugin without identifier', request: { op: 'instantiatePlugin' }, reply: '{"error":"Architecture not found"}' },
];

// Sends the cases of `table` in turn on `client`.
async function runTable(client, table) {
  for (const [index, c] of table.entries()) {
    client.send(c.request);
    if (c.reply === null) continue;
    const text = await client.nextText();
    const previous = table[index - 1];
    const name = previous?.reply === null ? `${previous.name} then ${c.name}` : c.name;
    if (c.reply instanceof RegExp) assert.match(text, c.reply, name);
    else assert.equal(text, c.reply, name);
  }
}

test('before instantiatePlugin a worker answers plug-in operations with "No plugin instance" and host operations with an error', { timeout }, async (t) => {
  const { control } = await startHost(t);
  const { port: workerPort, token } = await startWorker(control);
  const client = await realtimeClient(t, workerPort, token);

  await runTable(client, beforeInstance);
  assert.ok(client.isOpen, 'the connection should stay open');
});

test('instantiatePlugin finds a plug-in only by its exact identifier in the worker\'s own architecture', { timeout }, async (t) => {
  const pluginLists = pluginListsXml({
    native: [{ name: 'Alpha', file: '/plugins/alpha.so' }],
    x86: [{ name: 'Beta', file: '/plugins/beta.so' }],
  });
  const { control } = await startHost(t, { settings: { pluginLists } });
  const { port: workerPort, token } = await startWorker(control);
  const client = await realtimeClient(t, workerPort, token);

  const notFound = '{"error":"Plugin not found"}';
  await runTable(client, [
    { name: 'unknown identifier', request: { op: 'instantiatePlugin', pluginIdentifier: '/plugins/gamma.so' }, reply: notFound },
    { name: 'identifier in other letter case', request: { op: 'instantiatePlugin', pluginIdentifier: '/plugins/Alpha.so' }, reply: notFound },
    { name: 'the name instead of the identifier', request: { op: 'instantiatePlugin', pluginIdentifier: 'Alpha' }, reply: notFound },
    { name: 'identifier of another architecture', request: { op: 'instantiatePlugin', pluginIdentifier: '/plugins/beta.so' }, reply: notFound },
    { name: 'no identifier', request: { op: 'instantiatePlugin' }, reply: '{"error":"Not a ClientInstantiatePluginMessage: Unable to convert into the provided type"}' },
    { name: 'identifier as a number', request: { op: 'instantiatePlugin', pluginIdentifier: 5 }, reply: '{"error":"Not a string"}' },
  ]);
  assert.ok(client.isOpen, 'the connection should stay open');
});

// The one worker process of `host` other than those in `known`: the one launched ahead.
// (A child killed before it opened its channel would keep the host waiting for it until the
// channel's time-out, 8 s.)
const theSpare = (host, known = []) => waitUntil(() => {
  const others = workersOf(host).filter((child) => !known.includes(child.pid));
  return others.length === 1 && channelOpened(others[0]) ? others[0] : undefined;
}, 'one spare worker expected', 10000);
// A spare killed just after it opened its channel may die before the host has sent it the
// start signal, and then counts as a failed launch: either way the next one waits longer.
const spareRetryLines = (host) => host.stderr.filter((line) =>
  /^(A spare worker ended before it was needed|Failed to launch a spare worker); the next spare worker starts in \d+ ms$/.test(line));

test('a worker launched ahead answers the next startWorker, reads the plug-in lists as they are then, and is replaced', { timeout }, async (t) => {
  const sandbox = await Sandbox.create(t);
  const folder = path.join(sandbox.dir, 'vst');
  fs.mkdirSync(folder);
  fs.copyFileSync(fixtures.gain, path.join(folder, 'gain.so'));
  const { host, control } = await startHost(sandbox, { settings: { searchPaths: searchPathsXml({ vst: [folder] }) } });
  const spare = await theSpare(host);
  // Not one of the host's workers until it is claimed.
  assert.deepEqual(superprocCounts(host), []);

  // The spare waited through a scan, and knows its result all the same.
  control.send({ op: 'scanPlugins' });
  while (!('plugins' in await control.nextJson('the scanned list', 60000)));
  assert.deepEqual(workersOf(host).map((child) => child.pid), [spare.pid], 'the same spare still waits');
  const worker = await openWorker(t, host, control);
  assert.equal(worker.pid, spare.pid, 'the spare answered');
  await worker.instantiate(path.join(folder, 'gain.so'));
  await waitForSuperprocs(host, 1);
  const next = await theSpare(host, [worker.pid]);

  // A spare that ends unclaimed is replaced after a delay that doubles each time in a row.
  let killed = next;
  for (let i = 0; i < 3; i++) {
    process.kill(killed.pid, 'SIGKILL');
    killed = await theSpare(host, [worker.pid, killed.pid]);
  }
  assert.deepEqual(spareRetryLines(host).map((line) => line.match(/in (\d+) ms$/)?.[1]), ['100', '200', '400']);
  assert.ok(!superprocCounts(host).includes(2), 'no spare was counted as a worker');
  // Launched while the control connection was open, it keeps none of the host's sockets once
  // it runs (its output is the host's by design).
  const output = ['1', '2'].map((fd) => fs.readlinkSync(`/proc/${host.pid}/fd/${fd}`));
  const shared = () => {
    const hostSockets = socketInodesOf(host.pid);
    return [...socketInodesOf(killed.pid)]
      .filter((inode) => hostSockets.has(inode) && !output.includes(`socket:[${inode}]`));
  };
  await waitUntil(() => (shared().length === 0 ? true : undefined), 'the spare holding the host\'s sockets', 5000);
  assert.ok(isAlive(worker.pid), 'the claimed worker plays on');

  // It ends with the host.
  await host.stop();
  await waitUntil(() => (isAlive(killed.pid) ? undefined : true), 'the spare ending with the host', 10000);
});

test('a spare whose host was killed ends by itself once its channel falls silent', { timeout }, async (t) => {
  const { host } = await startHost(t);
  const spare = await theSpare(host);
  process.kill(host.pid, 'SIGKILL');
  await host.waitForExit();
  // The channel's pings stop; the spare gives up after their 8 s time-out.
  await waitUntil(() => (isAlive(spare.pid) ? undefined : true), 'the orphaned spare ending', 15000);
});
