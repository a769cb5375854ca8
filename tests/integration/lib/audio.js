'use strict';
// Audio through workers: the test plug-ins, a worker's realtime connection that sends blocks
// and reads their replies, the binary block frames (request builder and reply parser), sample
// helpers, and the describe tool's plug-in descriptions for the settings file.
//
//   const known = await describePlugins([fixtures.vst3]);
//   const { host, control } = await startHost(t, { settings: { pluginLists: pluginListsXml({ native: known }) } });
//   const worker = await openWorker(t, host, control);
//   await worker.instantiate(fixtures.vst3);
//   const reply = await worker.process({ numSamples: 128, stride: 128, inputs: [[left, right]] });

const assert = require('node:assert/strict');
const path = require('node:path');
const { runProgram, isAlive } = require('./processes');
const { Client, startHost, startWorker, workerOnPort } = require('./client');

const pluginsDir = path.resolve(__dirname, '..', '..', '..', 'build', 'tests', 'plugins');
const describeTool = path.join(pluginsDir, 'vadezi-describe-plugins');
const fixtures = {
  vst3: path.join(pluginsDir, 'vst3', 'NimbrelTestPlugin.vst3'),
  mono: path.join(pluginsDir, 'vst2', 'nimbrel-mono.so'),
  gain: path.join(pluginsDir, 'vst2', 'nimbrel-gain.so'),
  sysex: path.join(pluginsDir, 'vst2', 'nimbrel-sysex.so'),
  shell: path.join(pluginsDir, 'vst2', 'nimbrel-shell.so'),
  crash: path.join(pluginsDir, 'vst2', 'nimbrel-crash.so'),
  hang: path.join(pluginsDir, 'vst2', 'nimbrel-hang.so'),
  chatty: path.join(pluginsDir, 'vst2', 'nimbrel-chatty.so'),
  busy: path.join(pluginsDir, 'vst2', 'nimbrel-busy.so'),
};

const isState = (json) => typeof json === 'object' && json !== null && 'encodedState' in json;

// Asks the host for a worker and connects to it. By default the worker's state messages are
// kept aside (worker.connection.ignored); everything else is queued. `ignore` replaces that
// choice (() => false queues every frame).
async function openWorker(t, host, control, { bufferSize = 128, sampleRate = 48000, ignore = isState } = {}) {
  const { port, token } = await startWorker(control, { bufferSize, sampleRate });
  // Found by its port: the worker that answers is the one listening there.
  const { pid } = await workerOnPort(host, port);
  const connection = await Client.open(port, { t, protocols: ['access_token', token], ignore });
  return new WorkerSession(connection, pid);
}

class WorkerSession {
  constructor(connection, pid) {
    this.connection = connection;
    this.pid = pid;
    this.nextBlockId = 1;
  }

  // Instantiates a plug-in and waits for "loaded".
  async instantiate(pluginIdentifier) {
    this.connection.send({ op: 'instantiatePlugin', pluginIdentifier });
    assert.deepEqual(await this.connection.nextJson('"loaded"', 30000), { event: 'loaded' });
  }

  // Sends one block (see encodeBlock) without waiting; returns the request for reply().
  send(block) {
    const request = blockSpec({ blockId: this.nextBlockId++, ...block });
    this.connection.send(encodeBlock(request));
    return request;
  }

  // The parsed reply to a request sent with send(), with `before`: the JSON messages that
  // arrived ahead of it.
  async reply(request, timeoutMs = 15000) {
    const before = [];
    for (;;) {
      const frame = await this.connection.next(`the reply to block ${request.blockId}`, timeoutMs);
      if (!frame.binary) {
        before.push(frame.json ?? frame.text);
        continue;
      }
      const reply = decodeReply(frame.data, request);
      assert.equal(reply.blockId, request.blockId);
      return { ...reply, before };
    }
  }

  // Sends one block and waits for its reply.
  process(block, timeoutMs) {
    return this.reply(this.send(block), timeoutMs);
  }

  // The JSON messages (text, for frames that are not JSON) that arrive within `ms`, and those
  // still on their way then: a one-sample block sent after the wait is answered after them,
  // and its reply shows that the worker still serves. Needs an instantiated plug-in.
  async messagesWithin(ms) {
    const frames = await this.connection.collect(ms);
    assert.ok(frames.every((frame) => !frame.binary), `a block reply nobody asked for: ${this.connection.describe()}`);
    const { before } = await this.process({ inputs: [[[0], [0]]], numSamples: 1, stride: 1 });
    return [...frames.map((frame) => frame.json ?? frame.text), ...before];
  }

  // Resolves once the worker process has exited.
  async waitForExit(timeoutMs = 15000) {
    const deadline = Date.now() + timeoutMs;
    while (isAlive(this.pid)) {
      if (Date.now() > deadline) throw new Error(`worker ${this.pid} still runs after ${timeoutMs} ms`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }
}

// A request frame. `inputs` holds one [left, right] pair of sample arrays per input bus;
// `numInputs` defaults to its length, `numSamples` to the length of its first channel.
// `midi`: [{ offset, bytes }]; `automations`: [{ index, segments: [{ startTick, values }] }].
// `trailer` is raw bytes appended at the end.
function blockSpec({ blockId = 0, midi = [], stride, automations = [], inputs = [], numInputs = inputs.length,
  numOutputs = 2, numSamples = inputs[0]?.[0]?.length ?? 0, trailer = [] }) {
  return { blockId, midi, stride: stride ?? numSamples, automations, inputs, numInputs, numOutputs, numSamples, trailer };
}

function encodeBlock(block) {
  const { blockId, midi, stride, automations, inputs, numInputs, numOutputs, numSamples, trailer } = blockSpec(block);
  const words = [];
  const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32LE(v >>> 0); words.push(b); };
  const i32 = (v) => { const b = Buffer.alloc(4); b.writeInt32LE(v); words.push(b); };
  const f32s = (values) => {
    const b = Buffer.alloc(4 * values.length);
    values.forEach((v, i) => b.writeFloatLE(v, 4 * i));
    words.push(b);
  };
  u32(blockId);
  for (const event of midi) {
    i32(event.offset);
    words.push(Buffer.from([event.bytes.length, ...event.bytes]));
  }
  i32(-1);
  u32(automations.length);
  u32(stride);
  for (const automation of automations) {
    u32(automation.index);
    for (const segment of automation.segments) {
      i32(segment.startTick);
      u32(segment.values.length);
      f32s(segment.values);
    }
    i32(-1);
  }
  u32(numInputs);
  u32(numOutputs);
  u32(numSamples);
  for (const bus of inputs) for (const channel of bus) f32s(channel);
  words.push(Buffer.from(trailer));
  return Buffer.concat(words);
}

// A reply frame: { blockId, midi: [{ offset, bytes }], outputs: [[left, right], ...] }.
function decodeReply(data, { numOutputs = 2, numSamples }) {
  let pos = 4;
  const blockId = data.readUInt32LE(0);
  const midi = [];
  for (;;) {
    const offset = data.readInt32LE(pos);
    pos += 4;
    if (offset === -1) break;
    const length = data.readUInt8(pos);
    midi.push({ offset, bytes: [...data.subarray(pos + 1, pos + 1 + length)] });
    pos += 1 + length;
  }
  assert.equal(data.length - pos, numOutputs * 2 * numSamples * 4, 'reply audio length');
  const outputs = [];
  for (let bus = 0; bus < numOutputs; bus++) {
    const channels = [];
    for (let channel = 0; channel < 2; channel++) {
      const samples = new Float32Array(numSamples);
      for (let i = 0; i < numSamples; i++) samples[i] = data.readFloatLE(pos + 4 * i);
      pos += 4 * numSamples;
      channels.push(samples);
    }
    outputs.push(channels);
  }
  return { blockId, midi, outputs };
}

// Sample arrays.
function fill(n, f) {
  return Float32Array.from({ length: n }, (_, i) => f(i));
}

function sine(n, { frequency = 1000, sampleRate = 48000, amplitude = 0.5, phase = 0 } = {}) {
  return fill(n, (i) => amplitude * Math.sin(2 * Math.PI * frequency * (i + phase) / sampleRate));
}

// Asserts that `actual[i]` equals `expected(i)` within `tolerance` for every sample.
function assertSamples(actual, expected, what, tolerance = 1e-6) {
  for (let i = 0; i < actual.length; i++) {
    const want = expected(i);
    if (!(Math.abs(actual[i] - want) <= tolerance)) {
      assert.fail(`${what}: sample ${i} is ${actual[i]}, expected ${want}`);
    }
  }
}

function rms(samples) {
  return Math.sqrt(samples.reduce((sum, v) => sum + v * v, 0) / samples.length);
}

// The describe tool's KNOWNPLUGINS element for the files, without the XML declaration.
async function describePlugins(files) {
  const result = await runProgram(describeTool, files, { timeoutMs: 60000 });
  if (result.code !== 0) throw new Error(`describe tool failed (${result.code}): ${result.stderr}`);
  return result.stdout.replace(/^<\?xml[^>]*\?>\s*/, '').trim();
}

module.exports = {
  WorkerSession, fixtures, isState, openWorker, encodeBlock, decodeReply, fill, sine, assertSamples, rms,
  describePlugins,
  startHost, // lib/client.js's, for the worker start benchmark
};
