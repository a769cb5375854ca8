'use strict';
// Who gets in: one table of upgrade requests (origins, subprotocol offers, a plain GET, a
// client of another user) run against both WebSocket servers, the host's control server and
// a worker's realtime server. Each case says how each server answers:
//   served     the upgrade is accepted (the control server greets; a worker selects
//              "access_token"),
//   silent     the TCP connection is closed without a byte,
//   forbidden  "403 Forbidden" with an empty body, then the connection is closed,
//   ended      accepted, then ended with a close frame without status code and nothing else.
// Refused clients leave the server serving; a worker still takes its one web app.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const {
  allowedOrigins, origin, greeting, startHost, startWorker, Client, exchange, upgradeRequest, rawWebSocket,
  rawWebSocketAsUser, connectError,
} = require('./lib/client');

const timeout = 120000;

const served = { control: 'served', realtime: 'served' };
const silent = { control: 'silent', realtime: 'silent' };
const forbiddenByWorker = { control: 'served', realtime: 'forbidden' };

// `origin` defaults to the first allowed one. `protocol(token, otherToken)` gives the raw
// Sec-WebSocket-Protocol value (undefined: none); without it the server's own valid offer is
// made. `request()` replaces the upgrade request; `user` runs the client as that user.
const cases = [
  ...allowedOrigins.map((from) => ({ name: `the allowed origin ${from}`, origin: from, ...served })),
  { name: 'an origin with a trailing slash', origin: `${origin}/`, ...silent },
  { name: 'an origin with an upper-case letter', origin: origin.replace('app', 'App'), ...silent },
  { name: 'an origin in upper case', origin: origin.toUpperCase(), ...silent },
  { name: 'an origin with an upper-case scheme', origin: 'HTTP://localhost:3002', ...silent },
  { name: 'an origin with another port', origin: 'http://localhost:3003', ...silent },
  { name: 'no origin', origin: null, ...silent },
  { name: 'an empty origin', origin: '', ...silent },
  { name: 'a plain GET', request: () => `GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: ${origin}\r\n\r\n`, ...silent },
  { name: 'a plain GET without origin', request: () => 'GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n', ...silent },
  // The control server takes any offer and selects none; a worker wants "access_token" and
  // its exact token, as whole names, in any order.
  { name: 'no subprotocols', protocol: () => undefined, ...forbiddenByWorker },
  { name: 'only the token', protocol: (token) => token, ...forbiddenByWorker },
  { name: 'only access_token', protocol: () => 'access_token', ...forbiddenByWorker },
  { name: 'the token in upper case', protocol: (token) => `access_token, ${token.toUpperCase()}`, ...forbiddenByWorker },
  { name: 'another worker\'s token', protocol: (token, otherToken) => `access_token, ${otherToken}`, ...forbiddenByWorker },
  { name: 'a prefix of the token', protocol: (token) => `access_token, ${token.slice(0, 63)}`, ...forbiddenByWorker },
  { name: 'a space before the comma', protocol: (token) => `access_token ,${token}`, ...forbiddenByWorker },
  { name: 'the token first', protocol: (token) => `${token},access_token`, ...served },
  { name: 'access_token first, a space after the comma', protocol: (token) => `access_token, ${token}`, ...served },
  { name: 'spaces after the comma', protocol: (token) => `${token},   access_token`, ...served },
  { name: 'among other names', protocol: (token) => `chat, access_token, ${token}, superchat`, ...served },
  // What it sends at once, before its close has gone through, is not answered either.
  { name: 'a client of another user', user: 'nobody', control: 'ended', realtime: 'ended' },
];

const randomToken = () => crypto.randomBytes(32).toString('hex');

// `start(t)` gives { host, port, token, otherToken } of a server to refuse clients on;
// `fresh()` gives { port, token } of one to serve a client on.
const servers = [
  {
    name: 'the host\'s control server',
    key: 'control',
    offer: () => undefined,
    selected: undefined,
    earlyRequest: '{"op":"resolvePlugin","identifier":"a","name":"b","manufacturer":"c"}',
    async start(t) {
      const { host, port } = await startHost(t, { control: false });
      const target = { host, port, token: randomToken(), otherToken: randomToken() };
      return { ...target, fresh: async () => target };
    },
    // The greeting comes first, in one text frame of 36 bytes.
    assertGreeted(result, name) {
      assert.deepEqual(result.frames[0], { opcode: 0x1, text: greeting }, `${name}: ${JSON.stringify(result)}`);
      assert.equal(Buffer.byteLength(result.frames[0].text), 36, name);
    },
    async stillServes(t, target) {
      const client = await Client.open(target.port, { t });
      assert.equal(await client.nextText(), greeting);
      client.send({ op: 'instantiatePlugin' });
      assert.equal(await client.nextText(), '{"error":"Operation must be handled by a worker"}');
      return client.localPort;
    },
    // Only the served connections were registered. The log is in order: once the last one
    // is there, a refused connection, had it been registered, would be there too.
    async assertRegistered(target, ports) {
      await target.host.waitForLine(`New connection from 127.0.0.1:${ports[ports.length - 1]}`, { stream: 'stderr' });
      const registered = target.host.stderr.map((line) => line.match(/^New connection from 127\.0\.0\.1:(\d+)$/))
        .filter(Boolean).map((match) => Number(match[1]));
      const sorted = (list) => [...list].sort((a, b) => a - b);
      assert.deepEqual(sorted(registered), sorted(ports), target.host.output());
    },
  },
  {
    name: 'a worker\'s realtime server',
    key: 'realtime',
    offer: (token) => `access_token,${token}`,
    selected: 'access_token',
    earlyRequest: '{"op":"saveState"}',
    async start(t) {
      const { host, control } = await startHost(t);
      // The worker refusing clients is started last: the refused ones must all come within its
      // first 10 s, after which a worker nobody connected to ends.
      const other = await startWorker(control);
      const { port, token } = await startWorker(control);
      return { host, port, token, otherToken: other.token, fresh: () => startWorker(control) };
    },
    assertGreeted() {},
    async stillServes(t, target) {
      const client = await Client.open(target.port, { t, protocols: ['access_token', target.token] });
      assert.equal(client.protocol, 'access_token');
      client.send({ op: 'saveState' });
      assert.equal(await client.nextText(), '{"error":"No plugin instance"}');
      // ... and it was the only one.
      assert.equal(await connectError(target.port), 'ECONNREFUSED');
      assert.ok(client.isOpen);
      return client.localPort;
    },
    async assertRegistered() {},
  },
];

// Makes the case's client against `target` as `server` expects it to be answered; resolves
// with the client's local port.
async function attempt(server, target, c) {
  const name = `${server.name}, ${c.name}`;
  const from = c.origin === null ? undefined : c.origin ?? origin;
  const protocol = 'protocol' in c ? c.protocol(target.token, target.otherToken) : server.offer(target.token);
  const expected = c[server.key];
  if (expected === 'silent') {
    const result = await exchange(target.port, c.request?.() ?? upgradeRequest({ origin: from, protocol }));
    assert.equal(result.received.length, 0, `${name}: got ${JSON.stringify(result.received.toString('latin1'))}`);
    assert.ok(result.closedByServer, `${name}: the server should close the connection (${result.error})`);
    return result.localPort;
  }
  if (expected === 'ended') {
    const result = await rawWebSocketAsUser(c.user, target.port,
      { origin: from, protocol, timeoutMs: 10000, sendOnOpen: server.earlyRequest });
    assert.equal(result.uid, 65534);
    assert.equal(result.response?.status, 101, `${name}: ${JSON.stringify(result)}`);
    assert.ok(!result.timedOut, `${name}: the server should end the connection: ${JSON.stringify(result)}`);
    assert.deepEqual(result.frames, [{ opcode: 8, text: '' }], `${name}: only a close frame without status code`);
    return result.localPort;
  }
  if (expected === 'forbidden') {
    const result = await rawWebSocket(target.port, { origin: from, protocol });
    assert.equal(result.response?.statusLine, 'HTTP/1.1 403 Forbidden', `${name}: ${JSON.stringify(result)}`);
    assert.equal(result.response.body, '', name);
    assert.ok(result.closedByServer, `${name}: the server should close the connection`);
    return result.localPort;
  }
  // Served: the client leaves once it has seen what it needs.
  const greeted = server.key === 'control';
  const result = await rawWebSocket(target.port,
    { origin: from, protocol, closeAfterResponse: !greeted, closeAfterFrames: greeted ? 1 : undefined });
  assert.equal(result.response?.status, 101, `${name}: ${JSON.stringify(result)}`);
  assert.equal(result.response.headers['sec-websocket-protocol'], server.selected, name);
  server.assertGreeted(result, name);
  return result.localPort;
}

for (const server of servers) {
  test(`${server.name} serves allowed origins and offers only, not another user, and keeps serving`, { timeout }, async (t) => {
    const target = await server.start(t);
    // The refused clients go out together, then the server still takes a client of its own.
    // Clients of another user are started through setpriv, which needs root.
    const refused = cases.filter((c) => c[server.key] !== 'served');
    const asAnotherUser = (c) => c[server.key] === 'ended';
    await Promise.all(refused.filter((c) => !asAnotherUser(c)).map((c) => attempt(server, target, c)));
    await t.test('clients of another user', { skip: process.getuid() !== 0 && 'starting a client as another user needs root' },
      () => Promise.all(refused.filter(asAnotherUser).map((c) => attempt(server, target, c))));
    const ports = [await server.stillServes(t, target)];
    // Each served client gets a server of its own where a server takes only one.
    for (const c of cases.filter((each) => each[server.key] === 'served')) {
      ports.push(await attempt(server, await target.fresh(), c));
    }
    await server.assertRegistered(target, ports);
  });
}
