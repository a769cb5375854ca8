'use strict';
// A minute of faults around streaming workers: sixteen workers hosting the gain fixture get one
// block at a time at the real pace (128 samples at 48 kHz) while, at random, workers are killed
// from outside with SIGKILL and replaced, and control connections come and go (some asking for
// a worker they then abandon). Afterwards the host still answers, every stream whose worker
// was not killed got a reply to every block it sent, the host holds no more descriptors and
// children than when idle, and the settings file is unchanged.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { execFileSync } = require('node:child_process');
const {
  startHost, connectControl, startWorker, pluginListsXml, Client, workersOf, channelOpened,
} = require('./lib/client');
const { fixtures, describePlugins, encodeBlock, fill, isState } = require('./lib/audio');
const { workerPidOfClient } = require('./lib/ports');
const { isAlive } = require('./lib/processes');
const { waitUntil } = require('./lib/session');

const streams = 16;
const faultsMs = 35000;
const periodMs = (128 * 1000) / 48000;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const randomInt = (n) => Math.floor(Math.random() * n);

function descriptorCount(pid) {
  return fs.readdirSync(`/proc/${pid}/fd`).length;
}

// Child processes as ps sees them (the host reaps its children itself).
function childPids(pid) {
  let out;
  try {
    out = execFileSync('ps', ['--ppid', String(pid), '-o', 'pid=', '-o', 'stat='], { encoding: 'utf8' });
  } catch (error) {
    if (error.status === 1) return []; // ps found no child
    throw error;
  }
  return out.split('\n').map((line) => line.trim().split(/\s+/)).filter(([child, stat]) => child && !stat.startsWith('Z'))
    .map(([child]) => Number(child));
}

// One worker fed one block at a time: the next leaves one block period after the previous
// one left, or when its reply comes if that is later.
class Stream {
  static async open(t, host, control) {
    const { port, token } = await startWorker(control, { bufferSize: 128, sampleRate: 48000 });
    const client = await Client.open(port, { t, protocols: ['access_token', token], ignore: isState });
    const pid = workerPidOfClient(host, client);
    assert.ok(pid !== undefined, `no worker holds the connection to port ${port}`);
    client.send({ op: 'instantiatePlugin', pluginIdentifier: fixtures.gain });
    assert.deepEqual(await client.nextJson('"loaded"', 30000), { event: 'loaded' });
    return new Stream(client, port, pid);
  }

  constructor(client, port, pid) {
    Object.assign(this, { client, port, pid, sent: 0, received: 0, killed: false, running: false });
    // Replies are counted here instead of queued in the client.
    client.socket.removeAllListeners('message');
    const left = fill(128, (i) => Math.sin(i / 10));
    this.frame = encodeBlock({ inputs: [[left, left]], numOutputs: 1 });
    client.socket.on('message', (data, binary) => {
      if (!binary) return;
      if (data.readUInt32LE(0) === this.sent) this.received++;
      this.scheduleNext();
    });
  }

  start() {
    this.running = true;
    this.sendBlock();
  }

  sendBlock() {
    if (!this.running || !this.client.isOpen) return;
    this.frame.writeUInt32LE(this.sent + 1, 0);
    this.client.send(this.frame);
    this.sent++;
    this.sentAt = Date.now();
  }

  scheduleNext() {
    if (!this.running) return;
    setTimeout(() => this.sendBlock(), Math.max(0, this.sentAt + periodMs - Date.now()));
  }

  // Stops sending and waits for the reply to the last block.
  async stop() {
    this.running = false;
    await waitUntil(() => (this.received === this.sent || !this.client.isOpen ? true : undefined),
      `the last reply on port ${this.port}`, 10000).catch(() => {});
  }
}

test('workers killed and started at random leave the other streams, the host and its settings whole', {
  timeout: 120000,
}, async (t) => {
  const settings = { pluginLists: pluginListsXml({ native: await describePlugins([fixtures.gain]) }) };
  const { sandbox, host, port } = await startHost(t, { settings, control: false });

  // Idle: no connection, no worker but the spare one, started once its channel is open.
  await waitUntil(() => (workersOf(host).some(channelOpened) ? true : undefined), 'the spare worker opened its channel', 20000);
  const idleChildren = childPids(host.pid).length;
  const idleDescriptors = descriptorCount(host.pid);
  const settingsBefore = fs.readFileSync(sandbox.settingsPath, 'utf8');

  const control = await connectControl(port, { t });
  const all = [];
  for (let i = 0; i < streams; i++) all.push(await Stream.open(t, host, control));
  all.forEach((stream) => stream.start());

  // Faults until the time is up: a kill and a replacement, or a control connection that comes,
  // asks for something and goes.
  let kills = 0;
  let visits = 0;
  const end = Date.now() + faultsMs;
  while (Date.now() < end) {
    await sleep(200 + randomInt(600));
    if (Math.random() < 0.5) {
      const live = all.filter((stream) => !stream.killed);
      const victim = live[randomInt(live.length)];
      victim.killed = true;
      victim.running = false;
      process.kill(victim.pid, 'SIGKILL');
      kills++;
      const replacement = await Stream.open(t, host, control);
      replacement.start();
      all.push(replacement);
    } else {
      const visitor = await connectControl(port, { t });
      visits++;
      if (Math.random() < 0.5) {
        visitor.send({ op: 'listPlugins' });
        await visitor.nextJson('the plug-in list');
      } else {
        await startWorker(visitor, { bufferSize: 128, sampleRate: 48000 });
      }
      if (Math.random() < 0.5) visitor.terminate();
      else await visitor.close();
    }
  }
  await Promise.all(all.map((stream) => stream.stop()));
  t.diagnostic(`${kills} workers killed, ${visits} control connections, ${all.length} streams`);

  for (const [index, stream] of all.entries()) {
    if (stream.killed) continue;
    assert.ok(stream.client.isOpen, `the stream on port ${stream.port} (worker ${stream.pid}) was closed`);
    // Replacements may have started just before the end.
    const least = index < streams ? 1000 : 1;
    assert.ok(stream.sent >= least, `the stream on port ${stream.port} sent only ${stream.sent} blocks`);
    assert.equal(stream.received, stream.sent, `replies on port ${stream.port} (worker ${stream.pid})`);
  }

  // The host still answers, on the old control connection and on a new one.
  control.send({ op: 'listPlugins' });
  await control.nextJson('the plug-in list');
  const last = await connectControl(port, { t });
  last.send({ op: 'listPlugins' });
  await last.nextJson('the plug-in list');

  // Everything closed: the workers end, and the host is back to its idle state.
  for (const stream of all) stream.client.terminate();
  await last.close();
  await control.close();
  const workerPids = all.map((stream) => stream.pid);
  await waitUntil(() => (workerPids.some(isAlive) ? undefined : true), 'the workers ended', 20000);
  await waitUntil(() => (childPids(host.pid).length <= idleChildren ? true : undefined),
    `the host's children back to ${idleChildren}: ${childPids(host.pid)}`, 20000);
  const children = childPids(host.pid);
  await waitUntil(() => (descriptorCount(host.pid) <= idleDescriptors ? true : undefined), 'descriptors back to idle', 20000)
    .catch(() => {}); // the assertion below says how many
  const descriptors = descriptorCount(host.pid);
  t.diagnostic(`descriptors ${idleDescriptors} idle, ${descriptors} after; children ${idleChildren} idle, ${children.length} after`);
  assert.ok(descriptors <= idleDescriptors, `the host holds ${descriptors} descriptors, ${idleDescriptors} when idle`);
  assert.ok(host.running, host.output());
  assert.equal(fs.readFileSync(sandbox.settingsPath, 'utf8'), settingsBefore);
  assert.match(settingsBefore, /^<\?xml [^>]*\?>\s*<PROPERTIES>[\s\S]*<\/PROPERTIES>\s*$/);
});
