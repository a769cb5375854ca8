'use strict';
// WebSocket clients for the host's control server and for workers, the binary audio block
// frames (request builder and reply parser), and plug-in lists for the settings file made
// with the describe tool.
//
//   const { host, control } = await startHost(sandbox);
//   const worker = await openWorker(t, host, control);
//   await worker.instantiate(fixtures.vst3);
//   const reply = await worker.process({ numSamples: 128, stride: 128, inputs: [[left, right]] });

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const WebSocket = require('ws');
const { runProgram, isAlive, descendantsOf } = require('./processes');

const origin = 'http://localhost:3002';
const greeting = '\u{1FAE1} hello fellow nerds (protocol 2)';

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
};

// One WebSocket connection whose incoming frames wait in a queue until a test takes them.
// Frames matching `ignore` (JSON objects) are kept aside in `ignored` instead.
class Connection {
  static open(url, { protocols = [], ignore = () => false, timeoutMs = 15000 } = {}) {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(url, protocols, { origin, handshakeTimeout: timeoutMs });
      const connection = new Connection(ws, ignore);
      ws.once('open', () => resolve(connection));
      ws.once('unexpected-response', (request, response) => {
        ws.terminate();
        reject(new Error(`${url}: upgrade answered with ${response.statusCode}`));
      });
      ws.once('error', reject);
    });
  }

  constructor(ws, ignore) {
    this.ws = ws;
    this.ignore = ignore;
    this.queue = [];
    this.ignored = [];
    this.waiter = null;
    this.closed = new Promise((resolve) => {
      ws.on('close', (code, reason) => {
        this.closeInfo = { code, reason: reason.toString() };
        this.wake();
        resolve(this.closeInfo);
      });
    });
    ws.on('error', () => {}); // a dropped connection also shows as 'close'
    ws.on('message', (data, binary) => {
      const frame = binary ? { binary: true, data: Buffer.from(data) } : { binary: false, text: data.toString() };
      if (!binary) {
        try {
          frame.json = JSON.parse(frame.text);
        } catch {
          // not JSON (the greeting)
        }
        if (frame.json !== undefined && this.ignore(frame.json)) {
          this.ignored.push(frame.json);
          return;
        }
      }
      this.queue.push(frame);
      this.wake();
    });
  }

  wake() {
    const waiter = this.waiter;
    this.waiter = null;
    waiter?.();
  }

  get isOpen() {
    return this.ws.readyState === WebSocket.OPEN;
  }

  send(message) {
    this.ws.send(typeof message === 'string' ? message : JSON.stringify(message));
  }

  sendBinary(bytes) {
    this.ws.send(bytes, { binary: true });
  }

  // The next frame; rejects after the time-out or when the connection closed without one.
  async next(what = 'a frame', timeoutMs = 15000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      if (this.queue.length > 0) return this.queue.shift();
      if (this.closeInfo) throw new Error(`connection closed (${this.closeInfo.code}) while waiting for ${what}`);
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`no ${what} within ${timeoutMs} ms`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiter = () => {
          clearTimeout(timer);
          resolve();
        };
      });
    }
  }

  async nextJson(what = 'a JSON message', timeoutMs) {
    const frame = await this.next(what, timeoutMs);
    assert.ok(!frame.binary && frame.json !== undefined, `expected ${what}, got ${describeFrame(frame)}`);
    return frame.json;
  }

  // Frames that arrive within `ms`, taken from the queue.
  async collect(ms) {
    await new Promise((resolve) => setTimeout(resolve, ms));
    return this.queue.splice(0);
  }

  // Resolves once the server has closed the connection; rejects after the time-out.
  async waitForClose(timeoutMs = 15000) {
    let timer;
    try {
      return await Promise.race([this.closed, new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`the connection stayed open for ${timeoutMs} ms`)), timeoutMs);
      })]);
    } finally {
      clearTimeout(timer);
    }
  }

  terminate() {
    this.ws.terminate();
  }
}

function describeFrame(frame) {
  return frame.binary ? `a binary frame of ${frame.data.length} bytes` : `the text ${frame.text}`;
}

// Starts the host in the sandbox (after writing `settings`, when given) and opens a control
// connection past the greeting.
async function startHost(sandbox, { settings } = {}) {
  if (settings) sandbox.writeSettings(settings);
  const host = sandbox.start();
  const line = await host.waitForLine(/^listening on \d+$/, { stream: 'stderr', timeoutMs: 30000 });
  const port = Number(line.match(/\d+/)[0]);
  const control = await connectControl(port);
  return { host, port, control };
}

async function connectControl(port) {
  const control = await Connection.open(`ws://127.0.0.1:${port}/`);
  const first = await control.next('the greeting');
  assert.equal(first.text, greeting);
  return control;
}

// Running child processes of the host in a role: 'nimbrelbridgeworker' or
// 'nimbrelbridgepluginhostscanner'.
function childPids(host, role) {
  return descendantsOf(host.pid).filter((pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(`--${role}:`) && isAlive(pid);
    } catch {
      return false;
    }
  });
}

function workerPids(host) {
  return childPids(host, 'nimbrelbridgeworker');
}

// Records every child in `role` that the host runs while the watch lasts.
function watchChildren(host, role, periodMs = 20) {
  const seen = new Set();
  const look = () => childPids(host, role).forEach((pid) => seen.add(pid));
  look();
  const timer = setInterval(look, periodMs);
  timer.unref(); // a test that fails before stop() must still be able to end
  return {
    seen,
    stop() {
      clearInterval(timer);
      look();
      return [...seen];
    },
  };
}

// Asks the host for a worker and connects to it. The worker's periodic state reports are
// kept aside (worker.connection.ignored); everything else is queued.
async function openWorker(t, host, control, { bufferSize = 128, sampleRate = 48000 } = {}) {
  const before = new Set(workerPids(host));
  control.send({ op: 'startWorker', bufferSize, sampleRate, architecture: 'native' });
  const started = await control.nextJson('the startWorker reply', 30000);
  assert.ok(Number.isInteger(started.port) && /^[0-9a-f]{64}$/.test(started.bearerToken),
    `startWorker answered ${JSON.stringify(started)}`);
  const pid = workerPids(host).find((each) => !before.has(each));
  assert.ok(pid !== undefined, 'no new worker process');
  const connection = await Connection.open(`ws://127.0.0.1:${started.port}/`,
    { protocols: ['access_token', started.bearerToken], ignore: (json) => 'encodedState' in json });
  t.after(() => connection.terminate());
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

  // Sends one block (see encodeBlock) and waits for its reply. Resolves to the parsed reply
  // with `before`: the JSON messages that arrived ahead of it.
  async process(block, timeoutMs = 15000) {
    const request = blockSpec({ blockId: this.nextBlockId++, ...block });
    this.connection.sendBinary(encodeBlock(request));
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

// The settings value "pluginLists" holding `knownPlugins` as the list of `architecture`.
function pluginListsXml(knownPlugins, architecture = 'native') {
  return `<PluginLists><PluginListByArchitecture architecture="${architecture}">${knownPlugins}` +
    '</PluginListByArchitecture></PluginLists>';
}

// The settings value "searchPaths" with both default switches off.
function searchPathsXml({ vst = [], vst3 = [] }) {
  const elems = (folders) => folders.map((folder) => `<Elem v="${folder}"/>`).join('');
  return '<SearchPathSettings useVstDefaultSearchPaths="0" useVst3DefaultSearchPaths="0">' +
    `<vstSearchPaths>${elems(vst)}</vstSearchPaths><vst3SearchPaths>${elems(vst3)}</vst3SearchPaths>` +
    '</SearchPathSettings>';
}

module.exports = {
  Connection, WorkerSession, origin, greeting, fixtures, startHost, connectControl, openWorker, workerPids, childPids,
  watchChildren,
  encodeBlock, decodeReply, fill, sine, assertSamples, rms, describePlugins, pluginListsXml, searchPathsXml,
};
