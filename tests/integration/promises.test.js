'use strict';
// What the README and the design promise about the processes themselves: no core dumps in any
// role, private files whatever the umask the host was started with, a worker's connection
// limit, and the large messages a worker takes.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { setTimeout: sleep } = require('node:timers/promises');
const { Sandbox, executable } = require('./lib/sandbox');
const {
  startHost, listeningPort, connectControl, startWorker, workerOnPort, childPids, scannerRole, Client,
  pluginListsXml, searchPathsXml, silentSocket,
} = require('./lib/client');
const { fixtures, openWorker, describePlugins, fill, isState } = require('./lib/audio');
const { connectionsHeld } = require('./lib/ports');
const { waitUntil } = require('./lib/session');

const timeout = 120000;
const noCoreDumps = /^Max core file size\s+0\s+0\s+bytes\s*$/m;
const modeOf = (file) => fs.statSync(file).mode & 0o7777;
const octal = (mode) => `0${mode.toString(8)}`;

// Starts the host as a careless launcher would: every new file open to all (umask 0) and core
// dumps allowed up to the hard limit. The shell execs, so the host keeps the shell's pid.
function startCarelessly(sandbox) {
  return sandbox.start(['-c', 'umask 0 && ulimit -c "$(ulimit -Hc)" && exec "$0"', executable], { file: '/bin/sh' });
}

test('a host started with umask 0 and core dumps allowed keeps its files private and every role without core dumps', { timeout }, async (t) => {
  const sandbox = await Sandbox.create(t);
  let host = startCarelessly(sandbox);
  const control = await connectControl(await listeningPort(host), { t });
  const { port } = await startWorker(control);
  const worker = await workerOnPort(host, port);

  await t.test('the host, a worker: no core dumps', () => {
    assert.match(fs.readFileSync(`/proc/${host.pid}/limits`, 'utf8'), noCoreDumps);
    assert.match(fs.readFileSync(`/proc/${worker.pid}/limits`, 'utf8'), noCoreDumps);
  });

  await t.test('the settings folder and the lock are private; so are the channel folder and its FIFOs', () => {
    const settingsFolder = path.dirname(sandbox.settingsPath);
    assert.equal(octal(modeOf(settingsFolder)), '0700');
    assert.equal(octal(modeOf(path.join(settingsFolder, 'Nimbrel Vadezi.lock'))), '0600');
    const channels = path.join(sandbox.env.XDG_RUNTIME_DIR, 'nimbrel-vadezi');
    assert.equal(octal(modeOf(channels)), '0700');
    const fifos = fs.readdirSync(channels).filter((name) => name.startsWith(worker.pipe));
    assert.ok(fifos.length > 0, `the worker's channel ${worker.pipe} should be in ${channels}: ${fs.readdirSync(channels)}`);
    for (const fifo of fifos) {
      const file = path.join(channels, fifo);
      assert.ok(fs.statSync(file).isFIFO(), file);
      assert.equal(octal(modeOf(file)), '0600', file);
    }
  });
  await host.stop();

  // A scan in a folder whose hanging plug-in holds its scanner child for 10 s; the settings
  // file is written anew when the scan completes.
  const folder = path.join(sandbox.dir, 'vst');
  fs.mkdirSync(folder);
  for (const name of ['gain', 'hang']) fs.copyFileSync(fixtures[name], path.join(folder, path.basename(fixtures[name])));
  // The test's own file is readable by all: only a file the host writes anew becomes private.
  sandbox.writeSettings({ searchPaths: searchPathsXml({ vst: [folder] }) });
  fs.chmodSync(sandbox.settingsPath, 0o644);
  host = startCarelessly(sandbox);
  const scanning = await connectControl(await listeningPort(host), { t });
  scanning.send({ op: 'scanPlugins' });

  await t.test('a scanner child: no core dumps', async () => {
    const limits = await waitUntil(() => {
      for (const pid of childPids(host, scannerRole)) {
        try {
          return fs.readFileSync(`/proc/${pid}/limits`, 'utf8');
        } catch {
          // gone meanwhile: the next one
        }
      }
      return undefined;
    }, 'no scanner child ran', 20000);
    assert.match(limits, noCoreDumps);
  });

  await t.test('the settings file the host writes is private', async () => {
    for (;;) {
      const message = await scanning.nextJson('the plug-in list', 60000);
      if ('plugins' in message) break;
    }
    await waitUntil(() => fs.readFileSync(sandbox.settingsPath, 'utf8').includes('nimbrel-gain.so'),
      'the scan result should be in the settings file', 10000);
    assert.equal(octal(modeOf(sandbox.settingsPath)), '0600');
  });
});

test('a worker holds 64 connections at most, open or still upgrading, and serves its web app once some have gone', { timeout }, async (t) => {
  const { host, control } = await startHost(t);
  const { port, token } = await startWorker(control);
  const worker = await workerOnPort(host, port);
  const sockets = [];
  t.after(() => sockets.forEach((socket) => socket.destroy()));
  for (let i = 0; i < 64; ++i) sockets.push(await silentSocket(port));

  const refused = [];
  for (let i = 0; i < 3; ++i) refused.push(await silentSocket(port));
  t.after(() => refused.forEach((socket) => socket.destroy()));
  for (const socket of refused) {
    const closed = await Promise.race([socket.ended.then(() => true), sleep(5000).then(() => false)]);
    assert.ok(closed, 'a connection beyond the limit should be closed at once');
  }
  await host.waitForLine(/^Refusing connections: 64 are open already$/, { stream: 'stderr' });
  assert.equal(connectionsHeld(worker.pid, port), 64);

  // Once the worker has let go of four of them, its web app gets in.
  sockets.splice(0, 4).forEach((socket) => socket.destroy());
  await waitUntil(() => connectionsHeld(worker.pid, port) === 60, 'the worker should let go of the closed connections', 5000);
  const client = await Client.open(port, { t, protocols: ['access_token', token] });
  client.send({ op: 'saveState' });
  assert.equal(await client.nextText('the reply to "saveState"'), '{"error":"No plugin instance"}');
});

const ones = fill(128, () => 1);
const gainIndex = 0;
const touchIndex = 2; // the plug-in copies this parameter into its gain, telling the host

function setParameter(worker, index, value) {
  return worker.process({ numSamples: 128, stride: 128, inputs: [[ones, ones]], automations: [{ index, segments: [{ startTick: 0, values: [value] }] }] });
}

async function waitForGain(worker, expected) {
  const deadline = Date.now() + 10000;
  let gain;
  while (Date.now() < deadline) {
    gain = (await worker.process({ inputs: [[ones, ones]] })).outputs[0][0][0];
    if (Math.abs(gain - expected) < 1e-4) return;
    await sleep(20);
  }
  assert.fail(`the gain stayed ${gain}, expected ${expected}`);
}

// The key of an installation's Ed25519 seed (the keyring's Base64 text), as libsodium derives it.
function signingKey(seedText) {
  const seed = Buffer.from(seedText.trim(), 'base64');
  assert.equal(seed.length, 32, 'the key seed');
  const pkcs8Prefix = Buffer.from('302e020100300506032b657004220420', 'hex');
  return crypto.createPrivateKey({ key: Buffer.concat([pkcs8Prefix, seed]), format: 'der', type: 'pkcs8' });
}

// JUCE's binary XML: a magic number, the text's length with its terminating zero, the text.
function binaryXml(text) {
  const body = Buffer.from(`${text}\0`, 'utf8');
  const header = Buffer.alloc(8);
  header.writeUInt32LE(0x21324356, 0);
  header.writeUInt32LE(body.length, 4);
  return Buffer.concat([header, body]);
}

test('a worker takes a 1 MiB "loadState" of its own installation and loads it', { timeout }, async (t) => {
  const known = await describePlugins([fixtures.vst3]);
  const { sandbox, host, control } = await startHost(t, { settings: { pluginLists: pluginListsXml({ native: known }) } });
  const worker = await openWorker(t, host, control, { ignore: () => false });
  await worker.instantiate(known.match(/file="([^"]+)"/)[1]);

  await setParameter(worker, touchIndex, 0.25);
  const saved = await waitUntil(() => worker.connection.frames.map((frame) => frame.json).find(isState),
    'the plug-in should save its state', 5000);
  await waitForGain(worker, 0.25);

  // The saved state, padded with an element the plug-in ignores to 1 MiB and signed again
  // with the installation's key.
  const envelope = Buffer.from(saved.encodedState, 'base64');
  const xml = envelope.subarray(96 + 8).toString('utf8').replace(/\0+$/, '');
  assert.match(xml, /<\/VST3PluginState>$/);
  const pad = (length) => binaryXml(xml.replace(/<\/VST3PluginState>$/, `<Padding data="${'p'.repeat(length)}"/></VST3PluginState>`));
  const payload = pad(1024 * 1024 - pad(0).length);
  assert.equal(payload.length, 1024 * 1024);
  const key = signingKey(await sandbox.readKeySeed());
  const publicKey = crypto.createPublicKey(key).export({ format: 'der', type: 'spki' }).subarray(-32);
  assert.deepEqual(publicKey, envelope.subarray(0, 32), "the installation's key signed the saved state");
  const large = Buffer.concat([publicKey, crypto.sign(null, payload, key), payload]).toString('base64');

  await setParameter(worker, gainIndex, 0.75);
  await waitForGain(worker, 0.75);
  const mark = host.stderr.length;
  worker.connection.send({ op: 'loadState', encodedState: large });
  await waitForGain(worker, 0.25);
  assert.ok(host.stderr.slice(mark).includes('Loading state!'), host.output());
  assert.deepEqual(host.stderr.slice(mark).filter((line) => line.startsWith('WARNING')), []);
});

test('a plug-in that writes far more than a pipe holds is scanned and loaded without stalling its child', { timeout }, async (t) => {
  // Children write to the host's own output, which its parent reads: nothing they write is left
  // waiting in a pipe of the host's that nobody reads.
  const sandbox = await Sandbox.create(t);
  const folder = path.join(sandbox.dir, 'vst');
  fs.mkdirSync(folder);
  const file = path.join(folder, path.basename(fixtures.chatty));
  fs.copyFileSync(fixtures.chatty, file);
  const { host, control } = await startHost(sandbox, { settings: { searchPaths: searchPathsXml({ vst: [folder] }) } });

  const began = Date.now();
  control.send({ op: 'scanPlugins' });
  let reply;
  do reply = await control.nextJson('the reply to scanPlugins', 30000);
  while ('progress' in reply);
  // A stalled scanner child would be given up after its 10 s and its file blacklisted.
  assert.deepEqual(reply.plugins?.map((plugin) => plugin.name), ['nimbrel-chatty'], JSON.stringify(reply));
  assert.ok(Date.now() - began < 9000, `the scan took ${Date.now() - began} ms`);

  const chatter = (lines) => lines.filter((line) => line.startsWith('Nimbrel Chatty: ')).length;
  const worker = await openWorker(t, host, control);
  const before = chatter(host.stdout);
  await worker.instantiate(file);
  const output = await worker.process({ inputs: [[[0.5], [0.5]]], numSamples: 1, stride: 1 });
  assert.deepEqual(output.outputs[0].map((channel) => Array.from(channel)), [[0.25], [0.25]]);
  // Everything the worker wrote came through.
  await waitUntil(() => (chatter(host.stdout) - before >= 4096 ? true : undefined), 'the worker\'s chatter', 5000);
});

test('a request over 1 MiB is parsed off the realtime thread: only "loadState" is taken, others get an error, and the worker plays on', { timeout }, async (t) => {
  const known = await describePlugins([fixtures.gain]);
  const { host, control } = await startHost(t, { settings: { pluginLists: pluginListsXml({ native: known }) } });
  const worker = await openWorker(t, host, control);
  await worker.instantiate(fixtures.gain);
  const pad = 'p'.repeat(1536 * 1024);
  const truncated = `{"op":"loadState","encodedState":"${pad}"`;
  for (const [request, reply] of [
    [{ op: 'saveState', pad }, { error: 'Request too large: only loadState may exceed 1 MiB' }],
    [{ op: 'loadState', encodedState: 12345, pad }, { error: 'Not a string' }],
    [truncated, { error: `incomplete JSON at line 1 and column ${truncated.length + 1}` }],
  ]) {
    worker.connection.send(request);
    assert.deepEqual(await worker.connection.nextJson('the error'), reply);
  }
  const output = await worker.process({ inputs: [[[0.5], [0.5]]], numSamples: 1, stride: 1 });
  assert.deepEqual(output.outputs[0].map((channel) => Array.from(channel)), [[0.25], [0.25]]);
});
