'use strict';
// The tests' clients of the host's control server and of workers' realtime servers: a `ws`
// client that queues every frame until the test takes it, the host's start up to its
// greeting, "startWorker" and the worker processes it starts, plug-in lists and search paths
// for the settings file, and the hand-made raw client (lib/raw.js), also as another user.
//
//   const { host, port, control } = await startHost(t);
//   const { port: workerPort, token } = await startWorker(control);
//   const realtime = await Client.open(workerPort, { t, protocols: ['access_token', token] });

const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const raw = require('./raw');
const { listeningPortsOf } = require('./ports');

const allowedOrigins = [
  'https://app.nimbrel.example',
  'https://beta.nimbrel.example',
  'https://staging.nimbrel.example',
  'http://localhost:3002',
];
const origin = allowedOrigins[0];

// The host's first frame on every accepted control connection.
const greeting = '\u{1FAE1} hello fellow nerds (protocol 2)';

const workerRole = 'nimbrelbridgeworker';
const scannerRole = 'nimbrelbridgepluginhostscanner';

function withTimeout(promise, timeoutMs, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} within ${timeoutMs} ms`)), timeoutMs);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// A `ws` client whose incoming frames wait in order until the test takes them. A frame is
// { binary, data (Buffer), text, json (text frames that parse), receivedAt (Date.now()) }. Text frames whose JSON
// satisfies `ignore` are kept aside in `ignored` instead.
class Client {
  // Opens a connection; rejects when the upgrade fails (the error carries `statusCode` for
  // an HTTP answer). With `t`, the connection is ended when the test ends.
  static open(port, { t, origin: from = origin, protocols = [], ignore = () => false, timeoutMs = 15000 } = {}) {
    const WebSocket = require('ws');
    const socket = new WebSocket(`ws://127.0.0.1:${port}/`, protocols, { origin: from, handshakeTimeout: timeoutMs });
    const client = new Client(socket, ignore);
    t?.after(() => client.terminate());
    return new Promise((resolve, reject) => {
      socket.once('open', () => {
        client.localPort = socket._socket.localPort;
        resolve(client);
      });
      socket.once('unexpected-response', (request, response) => {
        const error = new Error(`port ${port}: upgrade answered ${response.statusCode} ${response.statusMessage}`);
        error.statusCode = response.statusCode;
        error.statusMessage = response.statusMessage;
        request.destroy();
        reject(error);
      });
      socket.once('error', reject);
    });
  }

  constructor(socket, ignore) {
    this.socket = socket;
    this.ignore = ignore;
    this.frames = [];
    this.cursor = 0; // frames before it have been taken
    this.ignored = [];
    this.closeEvent = undefined;
    this.listeners = new Set();
    socket.on('error', () => {}); // a dropped connection also shows as 'close'
    socket.on('message', (data, binary) => {
      const frame = { binary, data: Buffer.from(data), text: binary ? undefined : data.toString('utf8'), receivedAt: Date.now() };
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
      this.frames.push(frame);
      this.notify();
    });
    this.closed = new Promise((resolve) => socket.on('close', (code, reason) => {
      this.closeEvent = { code, reason: reason.toString() };
      this.notify();
      resolve(this.closeEvent);
    }));
  }

  get protocol() {
    return this.socket.protocol;
  }

  get isOpen() {
    return this.socket.readyState === 1;
  }

  // The frames not yet taken.
  get queue() {
    return this.frames.slice(this.cursor);
  }

  notify() {
    for (const listener of this.listeners) listener();
  }

  // Resolves once `check()` returns something other than undefined; rejects after the
  // time-out or once the connection has closed without it.
  until(check, what, timeoutMs) {
    return new Promise((resolve, reject) => {
      const finish = (error, value) => {
        clearTimeout(timer);
        this.listeners.delete(poll);
        if (error) reject(error);
        else resolve(value);
      };
      const poll = () => {
        const value = check();
        if (value !== undefined) finish(null, value);
        else if (this.closeEvent) finish(new Error(`no ${what}: the connection closed ${JSON.stringify(this.closeEvent)}; frames: ${this.describe()}`));
      };
      const timer = setTimeout(() => finish(new Error(`no ${what} within ${timeoutMs} ms; frames: ${this.describe()}`)), timeoutMs);
      this.listeners.add(poll);
      poll();
    });
  }

  // The next frame not yet taken.
  async next(what = 'frame', timeoutMs = 15000) {
    const frame = await this.until(() => this.frames[this.cursor], what, timeoutMs);
    this.cursor++;
    return frame;
  }

  // The next frame, which must be a text frame; its text.
  async nextText(what = 'text frame', timeoutMs) {
    const frame = await this.next(what, timeoutMs);
    assert.ok(!frame.binary, `expected ${what}, got ${describeFrame(frame)}`);
    return frame.text;
  }

  // The next frame, which must be JSON text; its value.
  async nextJson(what = 'JSON message', timeoutMs) {
    const frame = await this.next(what, timeoutMs);
    assert.ok(!frame.binary && frame.json !== undefined, `expected ${what}, got ${describeFrame(frame)}`);
    return frame.json;
  }

  // Waits `ms`, then takes every frame that has arrived and not been taken, early ones included.
  // Throws when the connection has closed: a peer that has gone sends nothing either, so an
  // empty result would prove nothing.
  async collect(ms) {
    await new Promise((resolve) => setTimeout(resolve, ms));
    if (this.closeEvent) {
      throw new Error(`the connection closed ${JSON.stringify(this.closeEvent)}; frames: ${this.describe()}`);
    }
    const taken = this.queue;
    this.cursor = this.frames.length;
    return taken;
  }

  // Resolves once the connection has closed; rejects after the time-out.
  waitForClose(timeoutMs = 15000) {
    return withTimeout(this.closed, timeoutMs, 'the connection did not close');
  }

  describe() {
    return JSON.stringify(this.frames.map((frame) => (frame.binary ? `<binary ${frame.data.length} bytes>` : frame.text)));
  }

  // Sends a string as a text frame, a Buffer as a binary frame, anything else as JSON text.
  send(message) {
    const binary = Buffer.isBuffer(message);
    this.socket.send(binary || typeof message === 'string' ? message : JSON.stringify(message), { binary });
  }

  // Closes with a close handshake, ending the socket if that does not finish in time.
  async close(timeoutMs = 5000) {
    if (this.closeEvent) return this.closeEvent;
    this.socket.close();
    try {
      return await this.waitForClose(timeoutMs);
    } catch {
      this.terminate();
      return this.closed;
    }
  }

  terminate() {
    if (this.socket.readyState !== 3) this.socket.terminate();
  }
}

function describeFrame(frame) {
  return frame.binary ? `a binary frame of ${frame.data.length} bytes` : `the text ${frame.text}`;
}

// The port of the host's "listening on <port>" line on stderr.
async function listeningPort(host, timeoutMs = 30000) {
  const line = await host.waitForLine(/^listening on \d+$/, { stream: 'stderr', timeoutMs });
  return Number(line.slice('listening on '.length));
}

// A control connection that has been greeted.
// The host's reports of ended workers ({"workerEnded": port, ...}), which a greeted control
// connection keeps aside in `ignored`, as a web app that does not want them ignores them.
const isWorkerEnded = (json) => typeof json === 'object' && json !== null && 'workerEnded' in json;

async function connectControl(port, { t } = {}) {
  const control = await Client.open(port, { t, ignore: isWorkerEnded });
  assert.equal(await control.nextText('the greeting'), greeting);
  return control;
}

// Starts a host in `sandbox`, or in a new sandbox of the test `t` (after writing `settings`,
// when given), waits for its control server and, unless `control` is false, opens a greeted
// control connection. Resolves with { sandbox, host, port, control }.
async function startHost(sandboxOrTest, { settings, control = true, timeoutMs = 30000, env = {} } = {}) {
  const { Sandbox } = require('./sandbox');
  const sandbox = sandboxOrTest instanceof Sandbox ? sandboxOrTest : await Sandbox.create(sandboxOrTest);
  if (settings) sandbox.writeSettings(settings);
  const host = sandbox.start([], { env });
  const port = await listeningPort(host, timeoutMs);
  return { sandbox, host, port, control: control ? await connectControl(port) : undefined };
}

// The "port" reply to "startWorker".
const portReply = /^\{"port":(\d+),"bearerToken":"([0-9a-f]{64})"\}$/;

function startWorkerRequest({ bufferSize = 512, sampleRate = 48000 } = {}) {
  return { op: 'startWorker', bufferSize, sampleRate, architecture: 'native' };
}

// Reads the next frame, which must be a "port" reply; resolves with its { port, token }. The
// port lies in the workers' range: the standard one, or the test run's own when
// VADEZI_TEST_WORKER_PORTS gives one (run.js does, for files that run side by side).
async function readPortReply(control, { range = process.env.VADEZI_TEST_WORKER_PORTS ?? '9020-9049' } = {}) {
  const reply = await control.nextText('the "port" reply', 30000);
  const match = reply.match(portReply);
  assert.ok(match, `not a "port" reply: ${reply}`);
  const port = Number(match[1]);
  const [first, last] = range.split('-').map(Number);
  assert.ok(port >= first && port <= last, `port ${port} outside ${range}`);
  return { port, token: match[2] };
}

// Sends "startWorker" on a greeted control connection; resolves with the reply's { port, token }.
function startWorker(control, options) {
  control.send(startWorkerRequest(options));
  return readPortReply(control);
}

// Running child processes of `host` (a Program) in a role: [{ pid, pipe }], where `pipe` is the
// channel name on the child's command line.
function childrenOf(host, role) {
  const { descendantsOf, isAlive } = require('./processes');
  const children = [];
  for (const pid of descendantsOf(host.pid)) {
    let args;
    try {
      args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    } catch {
      continue; // gone meanwhile
    }
    const argument = args.find((arg) => arg.startsWith(`--${role}:`));
    if (argument && isAlive(pid)) children.push({ pid, pipe: argument.slice(role.length + 3) });
  }
  return children;
}

const workersOf = (host) => childrenOf(host, workerRole);

// Whether a child (as childrenOf lists it) has opened its end of its channel to the host.
function channelOpened(child) {
  let fds = [];
  try {
    fds = fs.readdirSync(`/proc/${child.pid}/fd`);
  } catch {
    return false; // gone
  }
  return fds.some((fd) => {
    try {
      return fs.readlinkSync(`/proc/${child.pid}/fd/${fd}`).endsWith(`/${child.pipe}_out`);
    } catch {
      return false; // closed meanwhile
    }
  });
}
const childPids = (host, role) => childrenOf(host, role).map((child) => child.pid);

// Workers that have started their server ("Realtime server" is its thread's name), as
// childrenOf lists them, and the one that listens on `port`, once it does (the one that
// answered a "startWorker" with that port).
function hasRealtimeServer(pid) {
  try {
    return fs.readdirSync(`/proc/${pid}/task`)
      .some((thread) => fs.readFileSync(`/proc/${pid}/task/${thread}/comm`, 'utf8') === 'Realtime server\n');
  } catch {
    return false; // gone meanwhile
  }
}
const startedWorkersOf = (host) => workersOf(host).filter((child) => hasRealtimeServer(child.pid));
async function workerOnPort(host, port, timeoutMs = 10000) {
  const { waitUntil } = require('./session');
  return waitUntil(() => workersOf(host).find((child) => listeningPortsOf(child.pid).has(port)),
    `no worker process listens on port ${port}`, timeoutMs);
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

function xmlEscape(text) {
  return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

// A "pluginLists" settings value. `lists` maps an architecture name to its plug-ins: either the
// describe tool's KNOWNPLUGINS element (see describePlugins in lib/audio.js), or synthetic
// descriptions [{ name, manufacturer, file }] for look-ups that never load a plug-in.
function pluginListsXml(lists) {
  let uid = 0;
  const plugin = ({ name, manufacturer = 'Acme', file }) => {
    const id = (++uid).toString(16);
    return `<PLUGIN name="${xmlEscape(name)}" descriptiveName="${xmlEscape(name)}" format="VST" category="Effect" ` +
      `manufacturer="${xmlEscape(manufacturer)}" version="1.0" file="${xmlEscape(file)}" uniqueId="${id}" ` +
      `isInstrument="0" numInputs="2" numOutputs="2" isShell="0" hasARAExtension="0" uid="${id}"/>`;
  };
  const known = (plugins) => (typeof plugins === 'string' ? plugins : `<KNOWNPLUGINS>${plugins.map(plugin).join('')}</KNOWNPLUGINS>`);
  const byArchitecture = Object.entries(lists).map(([architecture, plugins]) =>
    `<PluginListByArchitecture architecture="${xmlEscape(architecture)}">${known(plugins)}</PluginListByArchitecture>`);
  return `<PluginLists>${byArchitecture.join('')}</PluginLists>`;
}

// The settings value "searchPaths" with every default switch off.
function searchPathsXml({ vst = [], vst3 = [], lv2 = [] }) {
  const elems = (folders) => folders.map((folder) => `<Elem v="${xmlEscape(folder)}"/>`).join('');
  return '<SearchPathSettings useVstDefaultSearchPaths="0" useVst3DefaultSearchPaths="0" useLv2DefaultSearchPaths="0">' +
    `<vstSearchPaths>${elems(vst)}</vstSearchPaths><vst3SearchPaths>${elems(vst3)}</vst3SearchPaths>` +
    `<lv2SearchPaths>${elems(lv2)}</lv2SearchPaths></SearchPathSettings>`;
}

// Runs raw.rawWebSocket as the user `user`, from a copy of lib/raw.js in a folder that user
// can read, and resolves with its result (with the client's `uid`).
async function rawWebSocketAsUser(user, port, options = {}) {
  const { runProgram } = require('./processes');
  const dir = fs.mkdtempSync(path.join('/tmp', 'vadezi-peer-'));
  try {
    fs.chmodSync(dir, 0o755);
    const script = path.join(dir, 'raw.js');
    fs.copyFileSync(require.resolve('./raw'), script);
    fs.chmodSync(script, 0o644);
    const timeoutMs = options.timeoutMs ?? 10000;
    const run = await runProgram('setpriv',
      [`--reuid=${user}`, `--regid=${user === 'nobody' ? 'nogroup' : user}`, '--clear-groups',
        process.execPath, script, JSON.stringify({ ...options, port, timeoutMs })],
      { env: { PATH: process.env.PATH }, timeoutMs: timeoutMs + 10000 });
    if (run.code !== 0) throw new Error(`the client as ${user} failed: ${run.code} ${run.signal} ${run.stderr}`);
    return JSON.parse(run.stdout);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Opens a TCP connection that sends nothing; resolves once connected, with a promise of its end.
function silentSocket(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('error', () => {});
    socket.ended = new Promise((ended) => socket.on('close', ended));
    socket.once('connect', () => resolve(socket));
    socket.once('error', reject);
  });
}

module.exports = {
  silentSocket,
  ...raw,
  allowedOrigins, origin, greeting, workerRole, scannerRole, Client, listeningPort, connectControl, startHost,
  startWorkerRequest, readPortReply, startWorker, childrenOf, workersOf, channelOpened, childPids, watchChildren,
  startedWorkersOf, workerOnPort,
  pluginListsXml, searchPathsXml, rawWebSocketAsUser,
};
