'use strict';
// WebSocket clients for the tests: a `ws` client that collects every frame, a hand-made
// client on a raw TCP socket that shows the server's bytes as they are (status line,
// headers, frames, or nothing at all), and a runner for that raw client under another
// user account. The file needs only Node's built-ins until a `ws` client or a host is
// made, so that a copy of it can run on its own as the other user's client:
//
//   node client.js '{"port":9002,"origin":"...","protocol":"...","timeoutMs":5000}'
//
// prints the raw client's result as one JSON line.

const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const allowedOrigins = [
  'https://app.nimbrel.example',
  'https://beta.nimbrel.example',
  'https://staging.nimbrel.example',
  'http://localhost:3002',
];
const origin = allowedOrigins[0];

// The host's first frame on every accepted control connection.
const greeting = '\u{1FAE1} hello fellow nerds (protocol 2)';

// Starts a host in a sandbox of its own (with `settings` written first, if given) and
// waits for its control server. Returns { sandbox, host, port }.
async function startHost(t, { settings, timeoutMs = 30000 } = {}) {
  const { Sandbox } = require('./sandbox');
  const sandbox = await Sandbox.create(t);
  if (settings) sandbox.writeSettings(settings);
  const host = sandbox.start();
  const port = await listeningPort(host, timeoutMs);
  return { sandbox, host, port };
}

// The port of the host's "listening on <port>" line on stderr.
async function listeningPort(host, timeoutMs = 30000) {
  const line = await host.waitForLine(/^listening on \d+$/, { stream: 'stderr', timeoutMs });
  return Number(line.slice('listening on '.length));
}

function withTimeout(promise, timeoutMs, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} within ${timeoutMs} ms`)), timeoutMs);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// A `ws` client that keeps every frame it receives: { binary, data, text }.
class Client {
  // Opens a connection; rejects when the upgrade fails (the error carries `statusCode` for
  // an HTTP answer). With `t`, the connection is ended when the test ends.
  static open(port, { t, origin: from = origin, protocols = [], timeoutMs = 10000 } = {}) {
    const WebSocket = require('ws');
    const client = new Client();
    const socket = new WebSocket(`ws://127.0.0.1:${port}/`, protocols,
      { origin: from, handshakeTimeout: timeoutMs });
    client.socket = socket;
    t?.after(() => client.terminate());
    socket.on('message', (data, binary) => {
      client.frames.push({ binary, data, text: binary ? undefined : data.toString('utf8') });
      client.notify();
    });
    client.closed = new Promise((resolve) => socket.on('close', (code, reason) => {
      client.closeEvent = { code, reason: reason.toString() };
      client.notify();
      resolve(client.closeEvent);
    }));
    return new Promise((resolve, reject) => {
      socket.on('open', () => {
        client.localPort = socket._socket.localPort;
        resolve(client);
      });
      socket.on('unexpected-response', (request, response) => {
        const error = new Error(`upgrade answered ${response.statusCode} ${response.statusMessage}`);
        error.statusCode = response.statusCode;
        error.statusMessage = response.statusMessage;
        request.destroy();
        reject(error);
      });
      socket.on('error', reject);
    });
  }

  constructor() {
    this.frames = [];
    this.cursor = 0; // frames before it have been taken by next()
    this.closeEvent = undefined;
    this.listeners = new Set();
  }

  get protocol() {
    return this.socket.protocol;
  }

  get isOpen() {
    return this.socket.readyState === 1;
  }

  notify() {
    for (const listener of this.listeners) listener();
  }

  // Resolves with the first frame from `from` on that satisfies `predicate`.
  waitFor(predicate, { what = 'no matching frame', timeoutMs = 10000, from = 0 } = {}) {
    return new Promise((resolve, reject) => {
      const finish = (error, frame) => {
        clearTimeout(timer);
        this.listeners.delete(poll);
        if (error) reject(error);
        else resolve(frame);
      };
      const poll = () => {
        const frame = this.frames.slice(from).find(predicate);
        if (frame) finish(null, frame);
        else if (this.closeEvent) finish(new Error(`${what}, and the connection closed ${JSON.stringify(this.closeEvent)}; frames: ${this.describe()}`));
      };
      const timer = setTimeout(
        () => finish(new Error(`${what} within ${timeoutMs} ms; frames: ${this.describe()}`)), timeoutMs);
      this.listeners.add(poll);
      poll();
    });
  }

  // The next frame not yet taken.
  async next({ timeoutMs = 10000 } = {}) {
    const index = this.cursor;
    const frame = await this.waitFor(() => true, { what: `no frame #${index}`, timeoutMs, from: index });
    this.cursor = index + 1;
    return frame;
  }

  // The next frame, which must be a text frame; its text.
  async nextText(options) {
    const frame = await this.next(options);
    if (frame.binary) throw new Error(`frame #${this.cursor - 1} is binary: ${frame.data.toString('hex')}`);
    return frame.text;
  }

  describe() {
    return JSON.stringify(this.frames.map((f) => (f.binary ? `<binary ${f.data.length} bytes>` : f.text)));
  }

  // Sends a string as a text frame, an object as JSON text, a Buffer as a binary frame.
  send(message) {
    const data = typeof message === 'string' || Buffer.isBuffer(message) ? message : JSON.stringify(message);
    this.socket.send(data, { binary: Buffer.isBuffer(message) });
  }

  // Closes with a close handshake, ending the socket if that does not finish in time.
  async close(timeoutMs = 5000) {
    if (this.closeEvent) return this.closeEvent;
    this.socket.close();
    try {
      return await withTimeout(this.closed, timeoutMs, 'the close handshake did not finish');
    } catch {
      this.terminate();
      return this.closed;
    }
  }

  terminate() {
    if (this.socket.readyState !== 3) this.socket.terminate();
  }
}

// Sends `bytes` on a new TCP connection and collects everything the server sends back until
// it closes the connection or `timeoutMs` passes. Resolves with
// { received: Buffer, closedByServer, error, localPort }.
function exchange(port, bytes, { timeoutMs = 10000 } = {}) {
  return new Promise((resolve) => {
    const chunks = [];
    let localPort;
    let error;
    let closedByServer = false;
    const socket = net.connect({ host: '127.0.0.1', port }, () => {
      localPort = socket.localPort;
      socket.write(bytes);
    });
    const timer = setTimeout(() => socket.destroy(), timeoutMs);
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('end', () => {
      closedByServer = true;
      socket.end();
    });
    socket.on('error', (e) => {
      error = e.code ?? e.message;
      if (e.code === 'ECONNRESET') closedByServer = true;
    });
    socket.on('close', () => {
      clearTimeout(timer);
      resolve({ received: Buffer.concat(chunks), closedByServer, error, localPort });
    });
  });
}

// The text of a WebSocket upgrade request. `origin` and `protocol` (the raw
// Sec-WebSocket-Protocol value) are left out when undefined.
function upgradeRequest({ origin: from, protocol, path: target = '/' } = {}) {
  const lines = [
    `GET ${target} HTTP/1.1`,
    'Host: 127.0.0.1',
    'Upgrade: websocket',
    'Connection: Upgrade',
    `Sec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}`,
    'Sec-WebSocket-Version: 13',
  ];
  if (from !== undefined) lines.push(`Origin: ${from}`);
  if (protocol !== undefined) lines.push(`Sec-WebSocket-Protocol: ${protocol}`);
  return `${lines.join('\r\n')}\r\n\r\n`;
}

// A client frame: final and masked as clients must, unless told otherwise.
function encodeFrame(opcode, payload = Buffer.alloc(0), { fin = true, masked: withMask = true } = {}) {
  const mask = withMask ? crypto.randomBytes(4) : Buffer.alloc(0);
  const first = (fin ? 0x80 : 0) | opcode;
  const maskBit = withMask ? 0x80 : 0;
  let header;
  if (payload.length < 126) {
    header = Buffer.from([first, maskBit | payload.length]);
  } else if (payload.length < 65536) {
    header = Buffer.alloc(4);
    header.writeUInt16BE(payload.length, 2);
    header[0] = first;
    header[1] = maskBit | 126;
  } else {
    header = Buffer.alloc(10);
    header.writeBigUInt64BE(BigInt(payload.length), 2);
    header[0] = first;
    header[1] = maskBit | 127;
  }
  const masked = Buffer.from(payload);
  if (withMask) for (let i = 0; i < masked.length; i++) masked[i] ^= mask[i % 4];
  return Buffer.concat([header, mask, masked]);
}

// Splits complete frames off the front of `buffer`: { frames: [{ opcode, payload }], rest }.
function decodeFrames(buffer) {
  const frames = [];
  let offset = 0;
  for (;;) {
    if (buffer.length - offset < 2) break;
    const opcode = buffer[offset] & 0x0f;
    const masked = (buffer[offset + 1] & 0x80) !== 0;
    let length = buffer[offset + 1] & 0x7f;
    let start = offset + 2;
    if (length === 126) {
      if (buffer.length < start + 2) break;
      length = buffer.readUInt16BE(start);
      start += 2;
    } else if (length === 127) {
      if (buffer.length < start + 8) break;
      length = Number(buffer.readBigUInt64BE(start));
      start += 8;
    }
    const mask = masked ? buffer.subarray(start, start + 4) : undefined;
    if (masked) start += 4;
    if (buffer.length < start + length) break;
    const payload = Buffer.from(buffer.subarray(start, start + length));
    if (mask) for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i % 4];
    frames.push({ opcode, payload });
    offset = start + length;
  }
  return { frames, rest: buffer.subarray(offset) };
}

// Opens a WebSocket by hand and records what the server does until it closes the TCP
// connection or `timeoutMs` passes (or, with `closeAfterResponse`, until the HTTP response
// has arrived). A close frame from the server is answered with an empty close frame.
// Resolves with
// { localPort, bytes (count), response: { statusLine, status, headers, body } or null,
//   frames: [{ opcode, text, code (close frames with a status) }], closedByServer, timedOut,
//   error }.
// `sendOnOpen` is sent as soon as the upgrade is answered: a string as a text frame, a
// Buffer as it is. `sendWithRequest` (a Buffer) goes out right behind the upgrade request,
// in the same write.
function rawWebSocket(port, { origin: from, protocol, timeoutMs = 10000, closeAfterResponse = false, sendOnOpen, sendWithRequest } = {}) {
  return new Promise((resolve) => {
    const result = { localPort: undefined, bytes: 0, response: null, frames: [],
      closedByServer: false, timedOut: false, error: undefined };
    let pending = Buffer.alloc(0);
    let upgraded = false;
    const socket = net.connect({ host: '127.0.0.1', port }, () => {
      result.localPort = socket.localPort;
      const request = Buffer.from(upgradeRequest({ origin: from, protocol }));
      socket.write(sendWithRequest ? Buffer.concat([request, sendWithRequest]) : request);
    });
    const timer = setTimeout(() => {
      result.timedOut = true;
      socket.destroy();
    }, timeoutMs);
    socket.on('data', (chunk) => {
      result.bytes += chunk.length;
      pending = Buffer.concat([pending, chunk]);
      if (!result.response) {
        const end = pending.indexOf('\r\n\r\n');
        if (end < 0) return;
        const [statusLine, ...headerLines] = pending.subarray(0, end).toString('latin1').split('\r\n');
        const headers = {};
        for (const line of headerLines) {
          const colon = line.indexOf(':');
          headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
        }
        result.response = { statusLine, status: Number(statusLine.split(' ')[1]), headers, body: '' };
        upgraded = result.response.status === 101;
        pending = pending.subarray(end + 4);
        if (upgraded && sendOnOpen !== undefined) {
          socket.write(Buffer.isBuffer(sendOnOpen) ? sendOnOpen : encodeFrame(0x1, Buffer.from(sendOnOpen)));
        }
        if (closeAfterResponse) {
          socket.destroy();
          return;
        }
      }
      if (!upgraded) {
        result.response.body += pending.toString('latin1');
        pending = Buffer.alloc(0);
        return;
      }
      const { frames, rest } = decodeFrames(pending);
      pending = rest;
      for (const frame of frames) {
        if (frame.opcode === 0x8 && frame.payload.length >= 2) {
          result.frames.push({ opcode: 0x8, code: frame.payload.readUInt16BE(0), text: frame.payload.subarray(2).toString('utf8') });
        } else {
          result.frames.push({ opcode: frame.opcode, text: frame.payload.toString('utf8') });
        }
        if (frame.opcode === 0x8 && socket.writable) socket.end(encodeFrame(0x8));
      }
    });
    socket.on('end', () => {
      result.closedByServer = true;
      socket.end();
    });
    socket.on('error', (e) => {
      result.error = e.code ?? e.message;
      if (e.code === 'ECONNRESET') result.closedByServer = true;
    });
    socket.on('close', () => {
      clearTimeout(timer);
      resolve(result);
    });
  });
}

// Runs rawWebSocket as the user `user`, from a copy of this file in a folder that user can
// read, and resolves with its result.
async function rawWebSocketAsUser(user, port, options = {}) {
  const { runProgram } = require('./processes');
  const dir = fs.mkdtempSync(path.join('/tmp', 'vadezi-peer-'));
  try {
    fs.chmodSync(dir, 0o755);
    const script = path.join(dir, 'client.js');
    fs.copyFileSync(__filename, script);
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

// Tries to connect and resolves with the error code, or null when the connection was made.
function connectError(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.on('connect', () => {
      socket.destroy();
      resolve(null);
    });
    socket.on('error', (e) => resolve(e.code ?? e.message));
  });
}

// Worker processes started by `host` (a Program) that are still running: [{ pid, pipe }],
// where `pipe` is the channel name from the worker's command line.
function workersOf(host) {
  const { descendantsOf, isAlive } = require('./processes');
  const workers = [];
  for (const pid of descendantsOf(host.pid)) {
    let args = [];
    try {
      args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    } catch {
      continue; // gone meanwhile
    }
    const argument = args.find((arg) => arg.startsWith('--nimbrelbridgeworker:'));
    if (argument && isAlive(pid)) workers.push({ pid, pipe: argument.slice('--nimbrelbridgeworker:'.length) });
  }
  return workers;
}

function xmlEscape(text) {
  return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

// A "pluginLists" settings value made of synthetic plug-in descriptions, for look-ups that
// never load a plug-in: `lists` maps an architecture name to [{ name, manufacturer, file }].
function pluginListsXml(lists) {
  let uid = 0;
  const plugin = ({ name, manufacturer = 'Acme', file }) => {
    const id = (++uid).toString(16);
    return `<PLUGIN name="${xmlEscape(name)}" descriptiveName="${xmlEscape(name)}" format="VST" category="Effect" ` +
      `manufacturer="${xmlEscape(manufacturer)}" version="1.0" file="${xmlEscape(file)}" uniqueId="${id}" ` +
      `isInstrument="0" numInputs="2" numOutputs="2" isShell="0" hasARAExtension="0" uid="${id}"/>`;
  };
  const byArchitecture = Object.entries(lists).map(([architecture, plugins]) =>
    `<PluginListByArchitecture architecture="${xmlEscape(architecture)}"><KNOWNPLUGINS>` +
    `${plugins.map(plugin).join('')}</KNOWNPLUGINS></PluginListByArchitecture>`);
  return `<PluginLists>${byArchitecture.join('')}</PluginLists>`;
}

if (require.main === module) {
  const options = JSON.parse(process.argv[2]);
  rawWebSocket(options.port, options).then((result) => {
    process.stdout.write(`${JSON.stringify({ ...result, uid: os.userInfo().uid })}\n`);
  });
}

module.exports = {
  allowedOrigins, origin, greeting, startHost, listeningPort, Client, exchange, upgradeRequest,
  rawWebSocket, rawWebSocketAsUser, connectError, pluginListsXml, workersOf, encodeFrame,
};
