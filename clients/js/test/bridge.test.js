// The library against the real host and its workers, started the way tests/integration starts
// them (run inside scripts/test-desktop): plug-in scans and look-ups, answers matched to their
// requests, the test plug-ins' audio, MIDI, automation and events, and the errors a page sees.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import WebSocket, { WebSocketServer } from 'ws';
import { BlockCodec, VadeziError, connectHost, connectWorker } from '../src/index.js';

const require = createRequire(import.meta.url);
const { startHost, searchPathsXml, pluginListsXml, origin } = require('../../../tests/integration/lib/client.js');
const { Sandbox } = require('../../../tests/integration/lib/sandbox.js');
const { fixtures, describePlugins, openWorker, encodeBlock, sine, fill, assertSamples } = require('../../../tests/integration/lib/audio.js');

const timeout = 180000;
const table = JSON.parse(fs.readFileSync(new URL('../../../tests/data/wire-format.json', import.meta.url), 'utf8'));

/** A WebSocket as a page of the web app opens one: with its Origin. */
class PageWebSocket extends WebSocket {
  /** @param {string} url @param {string[]} [protocols] */
  constructor(url, protocols) {
    super(url, protocols, { origin });
  }
}
/** @type {typeof globalThis.WebSocket} */
const PageSocket = /** @type {any} */ (PageWebSocket);

/** @param {string} code @param {string | RegExp} [message] */
const vadeziError = (code, message) => (/** @type {unknown} */ error) => {
  assert.ok(error instanceof VadeziError, `not a VadeziError: ${error}`);
  assert.equal(error.code, code, error.message);
  if (typeof message === 'string') assert.equal(error.message, message);
  else if (message) assert.match(error.message, message);
  return true;
};

/** The detail of the worker's next event of a type. @param {EventTarget} target @param {string} type */
function nextEvent(target, type, timeoutMs = 10000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no '${type}' event within ${timeoutMs} ms`)), timeoutMs);
    target.addEventListener(type, (event) => {
      clearTimeout(timer);
      resolve(/** @type {CustomEvent} */ (event).detail);
    }, { once: true });
  });
}

/** Ports on which nothing listens (as far as anyone can tell). @param {number} count */
async function freePorts(count) {
  const servers = await Promise.all(Array.from({ length: count }, () => new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => resolve(server));
  })));
  const ports = servers.map((server) => server.address().port);
  await Promise.all(servers.map((server) => new Promise((resolve) => server.close(resolve))));
  return ports;
}

/** A WebSocket server that is no Vadezi host: it greets with something else. */
async function impostor(t) {
  const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  server.on('connection', (socket) => socket.send('hello from another program'));
  await new Promise((resolve) => server.once('listening', resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return server.address().port;
}

const noteOn = (/** @type {number} */ note) => [0x90, note, 100];
const noteOff = (/** @type {number} */ note) => [0x80, note, 0];
const transport = {
  bpm: 120, beatNumerator: 4, beatDenominator: 4, samplePosition: 0, sampleLoopStart: 0, sampleLoopEnd: 0,
  playing: true, recording: false, looping: false,
};
/** One value for the whole block, for the parameter at `index`. */
const automate = (/** @type {number} */ index, /** @type {number[]} */ ...values) => ({ index, segments: [{ startTick: 0, values }] });

test('plug-in lists, look-ups and workers through a real host', { timeout }, async (t) => {
  const sandbox = await Sandbox.create(t);
  // The first folder holds one file: the scan reports no progress for the first file it takes.
  const copy = (/** @type {string} */ folder, /** @type {string} */ fixture) => {
    const file = path.join(sandbox.dir, folder, path.basename(fixture));
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.cpSync(fixture, file, { recursive: true });
    return file;
  };
  const gain = copy('first', fixtures.gain);
  const mono = copy('vst', fixtures.mono);
  const vst3 = copy('vst3', fixtures.vst3);
  const { host, port } = await startHost(sandbox, {
    settings: { searchPaths: searchPathsXml({ vst: [path.dirname(gain), path.dirname(mono)], vst3: [path.dirname(vst3)] }) },
    control: false,
  });

  // Another program's server comes first: the host is the first port that greets as one.
  const client = await connectHost({ WebSocket: PageSocket, ports: [await impostor(t), port] });
  t.after(() => client.close());
  assert.equal(client.port, port);
  assert.equal(client.greeting, '\u{1FAE1} hello fellow nerds (protocol 2)');

  /** @type {import('../src/index.js').PluginDescription[]} */
  let plugins = [];
  await t.test('scanPlugins reports progress and lists every plug-in; listPlugins lists them again', async () => {
    /** @type {string[]} */
    const progress = [];
    plugins = await client.scanPlugins({ onProgress: (name) => progress.push(name) });
    assert.deepEqual(plugins.map((plugin) => plugin.fileOrIdentifier), [gain, mono, vst3].sort());
    assert.deepEqual(progress, [mono]);
    const vst3Entry = plugins.find((plugin) => plugin.fileOrIdentifier === vst3);
    assert.equal(vst3Entry?.pluginFormatName, 'VST3');
    assert.equal(vst3Entry?.manufacturerName, 'Nimbrel Test');

    /** @type {string[]} */
    const again = [];
    assert.deepEqual(await client.listPlugins({ onProgress: (name) => again.push(name) }), plugins);
    assert.deepEqual(again, []);
  });

  await t.test('resolvePlugin by identifier, then by name and manufacturer; an unknown one is a host error', async () => {
    const monoEntry = /** @type {import('../src/index.js').PluginDescription} */ (plugins.find((plugin) => plugin.fileOrIdentifier === mono));
    assert.deepEqual(await client.resolvePlugin({ identifier: gain }), { pluginIdentifier: gain, architecture: 'native' });
    assert.deepEqual(await client.resolvePlugin({ identifier: '/moved/away.so', name: monoEntry.name, manufacturer: monoEntry.manufacturerName }),
      { pluginIdentifier: mono, architecture: 'native' });
    await assert.rejects(client.resolvePlugin({ identifier: '/nowhere.so' }), vadeziError('host-error', 'Plugin could not be resolved'));
  });

  await t.test('answers reach their requests although the host sends them in another order', async () => {
    const foregroundLines = () => host.stdout.filter((/** @type {string} */ line) => line.startsWith('updateProcessGroupForeground:')).length;
    const linesBefore = foregroundLines();
    // The list comes from the scanner and the port once the worker listens, after the
    // look-ups' immediate answers; the refused worker's error comes at once too.
    const list = client.listPlugins();
    const started = client.startWorker({ bufferSize: 64, sampleRate: 44100 });
    const unresolved = client.resolvePlugin({ identifier: '/nowhere.so' });
    client.setAlwaysOnTop(true);
    const tooLarge = client.startWorker({ bufferSize: 8192, sampleRate: 48000 });
    const resolved = client.resolvePlugin({ identifier: vst3 });
    const [listed, worker, unresolvedError, tooLargeError, found] = await Promise.all([
      list, started, unresolved.catch((error) => error), tooLarge.catch((error) => error), resolved,
    ]);
    assert.deepEqual(listed, plugins);
    assert.equal(worker.bufferSize, 64);
    assert.equal(worker.sampleRate, 44100);
    assert.match(worker.bearerToken, /^[0-9a-f]{64}$/);
    assert.ok(worker.port >= 9020 && worker.port <= 9049, `port ${worker.port}`);
    vadeziError('host-error', 'Plugin could not be resolved')(unresolvedError);
    vadeziError('host-error', 'bufferSize must be between 1 and 4096')(tooLargeError);
    assert.deepEqual(found, { pluginIdentifier: vst3, architecture: 'native' });
    await host.until(() => (foregroundLines() > linesBefore ? true : undefined), 'setAlwaysOnTop had no effect', 10000);

    const connected = await connectWorker({ ...worker, WebSocket: PageSocket });
    assert.equal(connected.bufferSize, 64);
    const ended = nextEvent(connected, 'end');
    connected.close();
    await ended;
  });

  await t.test('the VST2 gain fixture halves its input, block after block', async () => {
    const started = await client.startWorker({ bufferSize: 128, sampleRate: 48000 });
    const worker = await connectWorker({ ...started, WebSocket: PageSocket });
    t.after(() => worker.close());
    const codec = new BlockCodec({ maxSamples: 128 });
    const left = sine(128, { frequency: 1000 });
    const right = sine(128, { frequency: 300, amplitude: 0.8 });

    await assert.rejects(worker.process(codec, { numSamples: 128, inputs: [[left, right]] }), vadeziError('worker-error', 'No plugin instance'));
    await assert.rejects(worker.setTransport(transport), vadeziError('worker-error', 'No plugin instance'));
    await assert.rejects(worker.instantiate('/nonexistent/plugin.so'), vadeziError('worker-error', 'Plugin not found'));
    await worker.instantiate(gain);
    await assert.rejects(worker.instantiate(gain), vadeziError('worker-error', 'Plugin already instantiated'));
    assert.deepEqual(await worker.setTransport(transport), { samplesLatency: 0 });

    // Queued at once: each block goes after the previous one's reply. The Amount parameter,
    // MIDI and a stride change nothing in the sound of this fixture.
    const blocks = [1, 2, 3].map((scale) => ({
      numSamples: 128, stride: 32, inputs: [[left.map((v) => v * scale), right.map((v) => v * scale)]],
      automations: [automate(0, 0.1 * scale, 0.9, 0.2, 0.8)], midi: [{ offset: 3 * scale, bytes: noteOn(60) }],
    }));
    const replies = await Promise.all(blocks.map((block) => worker.process(codec, block).then((reply) => ({
      blockId: reply.blockId, midi: [...reply.midi], outputs: reply.outputs.map((bus) => bus.map((channel) => [...channel])),
    }))));
    assert.deepEqual(replies.map((reply) => reply.blockId), [1, 2, 3]);
    replies.forEach((reply, b) => {
      assertSamples(reply.outputs[0][0], (/** @type {number} */ i) => blocks[b].inputs[0][0][i] * 0.5, `block ${b + 1} left`);
      assertSamples(reply.outputs[0][1], (/** @type {number} */ i) => blocks[b].inputs[0][1][i] * 0.5, `block ${b + 1} right`);
      assert.deepEqual(reply.midi, []);
    });

    // A block the worker would end on is refused here, and the worker goes on.
    await assert.rejects(worker.process(codec, { numSamples: 256, inputs: [[fill(256, () => 1), fill(256, () => 1)]] }),
      vadeziError('invalid-block', 'block.numSamplesPerChannel must be between 1 and bufferSize'));
    const short = await worker.process(codec, { numSamples: 64, numOutputs: 1, inputs: [[left, right]] });
    assert.equal(short.outputs.length, 1);
    assertSamples(short.outputs[0][0], (/** @type {number} */ i) => left[i] * 0.5, 'a shorter block');
    assert.equal(short.outputs[0][0].length, 64);
  });

  await t.test('the VST3 test plug-in: automation, MIDI, two output buses, latency and its events', async () => {
    const started = await client.startWorker({ bufferSize: 128, sampleRate: 48000 });
    const worker = await connectWorker({ ...started, WebSocket: PageSocket });
    t.after(() => worker.close());
    await worker.instantiate(vst3);
    const codec = new BlockCodec({ maxSamples: 128, maxOutputs: 2 });
    const rampLeft = fill(128, (/** @type {number} */ i) => 0.25 + i / 1024);
    const rampRight = fill(128, (/** @type {number} */ i) => -0.1 - i / 2048);

    // The gain (parameter 0) is 1 for the first 64 samples and 0.5 for the rest; the aux bus
    // gets half of the main one. MIDI comes back in time order.
    const reply = await worker.process(codec, {
      numSamples: 128, stride: 64, inputs: [[rampLeft, rampRight]], automations: [automate(0, 1, 0.5)],
      midi: [{ offset: 74, bytes: noteOn(62) }, { offset: 5, bytes: noteOn(60) }, { offset: 127, bytes: noteOff(60) }],
    });
    const factor = (/** @type {number} */ i) => (i < 64 ? 1 : 0.5);
    assertSamples(reply.outputs[0][0], (/** @type {number} */ i) => rampLeft[i] * factor(i), 'main left');
    assertSamples(reply.outputs[0][1], (/** @type {number} */ i) => rampRight[i] * factor(i), 'main right');
    assertSamples(reply.outputs[1][0], (/** @type {number} */ i) => rampLeft[i] * factor(i) * 0.5, 'aux left');
    assertSamples(reply.outputs[1][1], (/** @type {number} */ i) => rampRight[i] * factor(i) * 0.5, 'aux right');
    assert.deepEqual(reply.midi.map(({ offset, bytes }) => ({ offset, bytes: [...bytes] })), [
      { offset: 5, bytes: noteOn(60) }, { offset: 74, bytes: noteOn(62) }, { offset: 127, bytes: noteOff(60) },
    ]);

    // Parameter 3 above 0.5 begins a change gesture on the gain: the user touched it.
    const touched = nextEvent(worker, 'parameter');
    await worker.process(codec, { numSamples: 128, automations: [automate(3, 1)] });
    assert.deepEqual(await touched, { index: 0, name: 'Gain' });
    await worker.process(codec, { numSamples: 128, automations: [automate(3, 0)] });

    const state = nextEvent(worker, 'state');
    worker.saveState();
    const saved = await state;
    assert.equal(typeof saved.encodedState, 'string');
    assert.ok(saved.encodedState.length > 0);

    // A latency of 256 samples (parameter 1). Its report comes just before the reply of some
    // later block; a transport request sent right behind that block is answered after it,
    // with the same number, and must not be taken for the report.
    await worker.process(codec, { numSamples: 128, automations: [automate(1, 0.256)] });
    /** @type {string[]} */
    let order = [];
    let answer;
    for (const deadline = Date.now() + 10000; !order.includes('latency event 256') && Date.now() < deadline;) {
      order = [];
      const onLatency = (/** @type {Event} */ event) => order.push(`latency event ${/** @type {CustomEvent} */ (event).detail.samplesLatency}`);
      worker.addEventListener('latency', onLatency);
      [, answer] = await Promise.all([
        worker.process(codec, { numSamples: 128 }).then(() => order.push('block reply')),
        worker.setTransport(transport).then((value) => {
          order.push('transport answer');
          return value;
        }),
      ]);
      worker.removeEventListener('latency', onLatency);
    }
    assert.deepEqual(order, ['latency event 256', 'block reply', 'transport answer']);
    assert.deepEqual(answer, { samplesLatency: 256 });
    assert.deepEqual(await worker.setTransport(transport), { samplesLatency: 256 });
  });

  await t.test('closing rejects what is pending with "closed"', async () => {
    const started = await client.startWorker({ bufferSize: 128, sampleRate: 48000 });
    const worker = await connectWorker({ ...started, WebSocket: PageSocket });
    await worker.instantiate(gain);
    const ended = nextEvent(worker, 'end');
    worker.close();
    assert.equal(typeof (await ended).code, 'number');
    await assert.rejects(worker.process(new BlockCodec({ maxSamples: 128 }), { numSamples: 128 }), vadeziError('closed'));
    assert.throws(() => worker.openEditor(), vadeziError('closed'));

    const other = await connectHost({ WebSocket: PageSocket, ports: [port] });
    const list = other.listPlugins();
    other.close();
    await assert.rejects(list, vadeziError('closed'));
  });

  await t.test('a wrong token is refused', async () => {
    const started = await client.startWorker({ bufferSize: 128, sampleRate: 48000 });
    await assert.rejects(connectWorker({ ...started, bearerToken: '0'.repeat(64), WebSocket: PageSocket }),
      vadeziError('refused', new RegExp(`^The worker on port ${started.port} refused the connection`)));
  });
});

test('connectHost without a host rejects with "no-host", naming every port it tried', { timeout }, async (t) => {
  const [first, second] = await freePorts(2);
  const other = await impostor(t);
  await assert.rejects(connectHost({ WebSocket: PageSocket, ports: [first, other, second] }), vadeziError('no-host',
    new RegExp(`^No Nimbrel Vadezi host answered on 127\\.0\\.0\\.1, ports ${first}, ${other}, ${second} \\(${first}: nothing ` +
      `accepted the connection; ${other}: greeted with "hello from another program", not as a host of protocol 2; ` +
      `${second}: nothing accepted the connection\\)`)));
});

// The texts the codec gives for blocks that pass the parser are the worker's own: each such
// block of the shared table, sent as it is, ends a real worker with that text.
test('the worker ends on the shared table\'s blocks with the codec\'s texts', { timeout }, async (t) => {
  const known = await describePlugins([fixtures.gain]);
  const { host, control } = await startHost(t, { settings: { pluginLists: pluginListsXml({ native: known }) } });
  for (const c of table.invalid.filter((/** @type {{ frame?: string }} */ c) => c.frame === undefined)) {
    await t.test(c.name, async (st) => {
      const worker = await openWorker(st, host, control, { bufferSize: c.bufferSize });
      await worker.instantiate(fixtures.gain);
      const mark = host.stderr.length;
      worker.connection.send(encodeBlock(c.block));
      await worker.connection.waitForClose();
      const line = await host.until(() => host.stderr.slice(mark).find((/** @type {string} */ each) => each.startsWith('Realtime thread ended: ')),
        'the worker did not say why it ended', 10000);
      assert.equal(line, `Realtime thread ended: ${c.error}`);
    });
  }
});
