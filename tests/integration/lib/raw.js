'use strict';
// A hand-made WebSocket client on a raw TCP socket that shows the server's bytes as they are
// (status line, headers, frames, or nothing at all). It needs only Node's built-ins, so that
// a copy of this file can run on its own as another user's client:
//
//   node raw.js '{"port":9002,"origin":"...","protocol":"...","timeoutMs":5000}'
//
// prints rawWebSocket's result as one JSON line, with the client's uid.

const crypto = require('node:crypto');
const net = require('node:net');
const os = require('node:os');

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
// has arrived; with `closeAfterFrames`, until that many frames have). A close frame from the server is answered with an empty close frame.
// Resolves with
// { localPort, bytes (count), response: { statusLine, status, headers, body } or null,
//   frames: [{ opcode, text, code (close frames with a status) }], closedByServer, timedOut,
//   error }.
// `sendOnOpen` is sent as soon as the upgrade is answered: a string as a text frame, a
// Buffer as it is. `sendWithRequest` (a Buffer) goes out right behind the upgrade request,
// in the same write.
function rawWebSocket(port, { origin: from, protocol, timeoutMs = 10000, closeAfterResponse = false, closeAfterFrames, sendOnOpen,
  sendWithRequest } = {}) {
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
      if (closeAfterFrames !== undefined && result.frames.length >= closeAfterFrames) socket.destroy();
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

// Tries to connect and resolves with the error code, null when the connection was made, or
// 'ETIMEDOUT' when neither happened within `timeoutMs`.
function connectError(port, timeoutMs = 5000) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port, timeout: timeoutMs });
    socket.on('connect', () => {
      socket.destroy();
      resolve(null);
    });
    socket.on('timeout', () => {
      socket.destroy();
      resolve('ETIMEDOUT');
    });
    socket.on('error', (e) => resolve(e.code ?? e.message));
  });
}

if (require.main === module) {
  const options = JSON.parse(process.argv[2]);
  rawWebSocket(options.port, options).then((result) => {
    process.stdout.write(`${JSON.stringify({ ...result, uid: os.userInfo().uid })}\n`);
  });
}

module.exports = { exchange, upgradeRequest, encodeFrame, decodeFrames, rawWebSocket, connectError };
