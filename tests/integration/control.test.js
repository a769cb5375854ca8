'use strict';
// The host's control server seen from its clients: which port it takes, the reply or error
// for every kind of request, frames, and silent clients. (Who gets in: handshake.test.js.)

const { test } = require('node:test');
const assert = require('node:assert/strict');
const {
  origin, greeting, startHost, Client, rawWebSocket, pluginListsXml, startedWorkersOf, encodeFrame,
} = require('./lib/client');
const { Sandbox } = require('./lib/sandbox');
const { holdConsecutivePorts, releasePorts } = require('./lib/ports');

const timeout = 90000;

// The host's control server in a five-port range of the test's own (test builds take it from
// the environment), of which the first `taken` ports are held by the test.
async function hostWithPortsTaken(t, taken) {
  const ports = await holdConsecutivePorts(5, 20100);
  const range = `${ports[0].port}-${ports[4].port}`;
  await releasePorts(ports.slice(taken));
  t.after(() => releasePorts(ports.slice(0, taken)));
  const sandbox = await Sandbox.create(t);
  const host = sandbox.start([], { env: { VADEZI_TEST_CONTROL_PORTS: range } });
  const line = await host.waitForLine(/^(listening on \d+|Failed to listen on any port in the range)$/,
    { stream: 'stderr', timeoutMs: 30000 });
  return { host, ports: ports.map(({ port }) => port), line };
}

test('the control server takes the first free port of its range, and the host goes on without one when all are taken', { timeout }, async (t) => {
  await t.test('the first two taken: the third', async (st) => {
    const { ports, line } = await hostWithPortsTaken(st, 2);
    assert.equal(line, `listening on ${ports[2]}`);
    const client = await Client.open(ports[2], { t: st });
    assert.equal(await client.nextText(), greeting);
  });
  await t.test('all five taken: a line, and the host runs on', async (st) => {
    const { host, line } = await hostWithPortsTaken(st, 5);
    assert.equal(line, 'Failed to listen on any port in the range');
    assert.ok(await host.stillRunningAfter(500), host.output());
  });
});

// Each case sends `request` (text, or a Buffer as a binary frame) and expects the next frame to
// be `reply`; `reply: null` means no reply at all, which is checked by the reply to the next case.
const workerOnly = '{"error":"Operation must be handled by a worker"}';
const notA = (type) => `{"error":"Not a ${type}: Unable to convert into the provided type"}`;
const requests = [
  { name: 'unparsable text', request: '{"op":', reply: /^\{"error":"[^"]+ at line 1 and column 7"\}$/ },
  { name: 'syntax error on a later line', request: '{\n  "op": "listPlugins",\n  oops\n}', reply: /^\{"error":"[^"]+ at line 3 and column 3"\}$/ },
  { name: 'trailing data', request: '{"op":"listPlugins"} {}', reply: /^\{"error":"[^"]+ at line 1 and column 22"\}$/ },
  { name: 'array', request: '[]', reply: notA('ClientControlMessage') },
  { name: 'bare string', request: '"listPlugins"', reply: notA('ClientControlMessage') },
  { name: 'no op', request: '{"bufferSize":512}', reply: notA('ClientControlMessage') },
  { name: 'empty op', request: '{"op":""}', reply: notA('ClientOp') },
  { name: 'op with a capital', request: '{"op":"ListPlugins"}', reply: notA('ClientOp') },
  { name: 'op as a number', request: '{"op":1}', reply: notA('ClientOp') },
  { name: 'startWorker without architecture', request: '{"op":"startWorker","bufferSize":512,"sampleRate":48000}', reply: notA('ClientStartWorkerMessage') },
  { name: 'startWorker with null bufferSize', request: '{"op":"startWorker","bufferSize":null,"sampleRate":48000,"architecture":"native"}', reply: '{"error":"Not an integer"}' },
  { name: 'startWorker with a word for sampleRate', request: '{"op":"startWorker","bufferSize":512,"sampleRate":"fast","architecture":"native"}', reply: '{"error":"Not an integer"}' },
  { name: 'startWorker with a number for architecture', request: '{"op":"startWorker","bufferSize":512,"sampleRate":48000,"architecture":1}', reply: '{"error":"Not a string"}' },
  { name: 'setAlwaysOnTop without its flag', request: '{"op":"setAlwaysOnTop"}', reply: notA('AlwaysOnTopMessage') },
  { name: 'setAlwaysOnTop with a string', request: '{"op":"setAlwaysOnTop","alwaysOnTop":"yes"}', reply: '{"error":"Not a bool"}' },
  { name: 'setAlwaysOnTop', request: '{"op":"setAlwaysOnTop","alwaysOnTop":false}', reply: null, foregroundLog: true },
  { name: 'resolvePlugin without manufacturer', request: '{"op":"resolvePlugin","identifier":"a","name":"b"}', reply: notA('ClientResolvePluginMessage') },
  { name: 'resolvePlugin with no plug-in lists', request: '{"op":"resolvePlugin","identifier":"a","name":"b","manufacturer":"c","extra":[1]}', reply: '{"error":"Plugin could not be resolved"}' },
  ...['instantiatePlugin', 'listInstanceParameters', 'setTransportState', 'loadState', 'saveState',
    'openEditor', 'closeEditor', 'resetPlugin'].map((op) => ({ name: op, request: JSON.stringify({ op }), reply: workerOnly })),
  { name: 'openEditor with its payload', request: '{"op":"openEditor","x":null,"y":10}', reply: workerOnly },
  { name: 'binary frame', request: Buffer.from([1, 2, 3]), reply: '{"error":"Binary frames can only be handled by a worker"}' },
  { name: 'empty binary frame', request: Buffer.alloc(0), reply: '{"error":"Binary frames can only be handled by a worker"}' },
];

test('every request gets its reply or error, and errors leave the connection open', { timeout }, async (t) => {
  const { host, port } = await startHost(t, { control: false });
  const client = await Client.open(port, { t });
  // Sent before the greeting is read: it must still come first.
  client.send(requests[0].request);
  assert.equal(await client.nextText(), greeting);

  const foregroundLines = () => host.stdout.filter((line) => line.startsWith('updateProcessGroupForeground:'));
  let linesBefore;
  for (const [index, c] of requests.entries()) {
    if (c.foregroundLog) linesBefore = foregroundLines().length;
    if (index > 0) client.send(c.request);
    if (c.reply === null) continue;
    const text = await client.nextText();
    const previous = requests[index - 1];
    const name = previous?.reply === null ? `${previous.name} then ${c.name}` : c.name;
    if (c.reply instanceof RegExp) assert.match(text, c.reply, name);
    else assert.equal(text, c.reply, name);
  }
  assert.ok(client.isOpen, 'the connection should still be open');

  // "setAlwaysOnTop" answers with nothing but a foreground update.
  const update = await host.until(() => foregroundLines()[linesBefore], 'no foreground update', 10000);
  assert.match(update, /^updateProcessGroupForeground: dAlwaysOnTop = 0, dIsAnyForeground = 0, IsAnyProcessWindowForeground = [01], numSuperprocs = 0$/);
  // None of the refused "startWorker" requests started a worker.
  assert.deepEqual(startedWorkersOf(host), []);
});

// Plug-ins listed for "native" and for one architecture that sorts before it and one after.
const resolveLists = pluginListsXml({
  arm64: [
    { name: 'Shared', file: '/plugins/shared.so' },
    { name: 'Gamma', file: '/plugins/gamma-arm.so' },
    { name: 'Delta', file: '/plugins/delta-arm.so' },
  ],
  native: [
    { name: 'Alpha', file: '/plugins/alpha.so' },
    { name: 'Beta', file: '/plugins/beta.so' },
    { name: 'Shared', file: '/plugins/shared.so' },
    { name: 'Delta', file: '/plugins/delta.so' },
    { name: 'Zeta', file: '/plugins/zeta.so' },
    { name: 'Beta', manufacturer: 'Other', file: '/plugins/beta-other.so' },
  ],
  x86: [
    { name: 'Shared', file: '/plugins/shared.so' },
    { name: 'Epsilon', file: '/plugins/epsilon-x86.so' },
    { name: 'Zeta', file: '/plugins/zeta-x86.so' },
  ],
});

const found = (identifier, architecture) => JSON.stringify({ found: true, identifier, architecture });
const unresolved = '{"error":"Plugin could not be resolved"}';
const resolveCases = [
  { name: 'identifier over name', query: ['/plugins/alpha.so', 'Beta', 'Acme'], reply: found('/plugins/alpha.so', 'native') },
  { name: 'identifier in another architecture over name in native', query: ['/plugins/gamma-arm.so', 'Beta', 'Acme'], reply: found('/plugins/gamma-arm.so', 'arm64') },
  { name: 'identifier in three lists', query: ['/plugins/shared.so', '', ''], reply: found('/plugins/shared.so', 'native') },
  { name: 'identifier only in a later architecture', query: ['/plugins/epsilon-x86.so', '', ''], reply: found('/plugins/epsilon-x86.so', 'x86') },
  { name: 'name in an earlier architecture and native', query: ['', 'Delta', 'Acme'], reply: found('/plugins/delta.so', 'native') },
  { name: 'name in native and a later architecture', query: ['', 'Zeta', 'Acme'], reply: found('/plugins/zeta.so', 'native') },
  { name: 'name only in another architecture', query: ['', 'Epsilon', 'Acme'], reply: found('/plugins/epsilon-x86.so', 'x86') },
  { name: 'name and manufacturer together', query: ['', 'Beta', 'Other'], reply: found('/plugins/beta-other.so', 'native') },
  { name: 'identifier in other letter case falls back to name', query: ['/plugins/ALPHA.so', 'Beta', 'Acme'], reply: found('/plugins/beta.so', 'native') },
  { name: 'identifier in other letter case and no name', query: ['/plugins/Alpha.so', 'Nothing', 'Acme'], reply: unresolved },
  { name: 'name in other letter case', query: ['', 'alpha', 'Acme'], reply: unresolved },
  { name: 'name with the wrong manufacturer', query: ['', 'Alpha', 'Other'], reply: unresolved },
  { name: 'the plug-in\'s name as identifier', query: ['Alpha', '', ''], reply: unresolved },
];

test('resolvePlugin prefers the identifier, then name and manufacturer, and the native list', { timeout }, async (t) => {
  const { port } = await startHost(t, { settings: { pluginLists: resolveLists }, control: false });
  const client = await Client.open(port, { t });
  assert.equal(await client.nextText(), greeting);
  for (const c of resolveCases) {
    const [identifier, name, manufacturer] = c.query;
    client.send({ op: 'resolvePlugin', identifier, name, manufacturer });
    assert.equal(await client.nextText(), c.reply, c.name);
  }
});

test('frames: fragments around a ping, frames a server must refuse, and the close handshake', { timeout }, async (t) => {
  const { port } = await startHost(t, { control: false });
  const text = (payload, options) => encodeFrame(0x1, Buffer.from(payload), options);
  const closeWith = (code) => {
    const payload = Buffer.alloc(2);
    payload.writeUInt16BE(code);
    return encodeFrame(0x8, payload);
  };
  const cases = [
    {
      name: 'a request in fragments with a ping between, then a close',
      bytes: Buffer.concat([text('{"op":', { fin: false }), encodeFrame(0x9, Buffer.from('p')),
        encodeFrame(0x0, Buffer.from('"nope"}')), closeWith(1000)]),
      expected: [{ opcode: 0xA, text: 'p' }, { opcode: 0x1, text: 'reply' }, { opcode: 0x8, code: 1000, text: '' }],
    },
    {
      name: 'a request sent in the same write as the upgrade request',
      early: Buffer.concat([text('{"op":"nope"}'), closeWith(1000)]),
      expected: [{ opcode: 0x1, text: 'reply' }, { opcode: 0x8, code: 1000, text: '' }],
    },
    { name: 'an unmasked frame', bytes: text('{}', { masked: false }), expected: [{ opcode: 0x8, code: 1002, text: '' }] },
    { name: 'text that is not UTF-8', bytes: encodeFrame(0x1, Buffer.from([0x7b, 0xc0, 0xaf, 0x7d])), expected: [{ opcode: 0x8, code: 1007, text: '' }] },
    { name: 'a close without status', bytes: encodeFrame(0x8), expected: [{ opcode: 0x8, text: '' }] },
    {
      // Refused on its header while the rest of it is still arriving.
      name: 'a frame over the message limit, its data still coming',
      bytes: Buffer.concat([Buffer.from([0x82, 0xff, 0, 0, 0, 0, 0x10, 0, 0, 0, 1, 2, 3, 4]), Buffer.alloc(1 << 20, 7)]),
      expected: [{ opcode: 0x8, code: 1009, text: '' }],
    },
  ];
  for (const c of cases) {
    const result = await rawWebSocket(port, { origin, sendOnOpen: c.bytes, sendWithRequest: c.early, timeoutMs: 5000 });
    assert.ok(result.closedByServer && !result.timedOut, `${c.name}: ${JSON.stringify(result)}`);
    assert.equal(result.frames[0].text, greeting, c.name);
    const rest = result.frames.slice(1).map((frame) => (frame.opcode === 0x1 ? { opcode: 0x1, text: 'reply' } : frame));
    assert.deepEqual(rest, c.expected, c.name);
  }
});

test('a client that answers nothing is pinged once after 8 s and closed after 16 s', { timeout }, async (t) => {
  const { port } = await startHost(t, { control: false });
  const started = Date.now();
  const silent = await rawWebSocket(port, { origin, timeoutMs: 30000 });
  const lasted = Date.now() - started;
  assert.ok(silent.closedByServer && !silent.timedOut, JSON.stringify(silent));
  assert.deepEqual(silent.frames.map((frame) => frame.opcode), [0x1, 0x9], 'the greeting, then one ping');
  assert.ok(lasted >= 15500 && lasted <= 20000, `closed after ${lasted} ms`);
});
