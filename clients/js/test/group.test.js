// Groups: the group frames against the table the host's unit test reads (tests/data), and
// WorkerGroup against the real host's workers on both of its paths, the host's group and one
// message per worker, which must come to the same results and statuses.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import WebSocket, { WebSocketServer } from 'ws';
import { GROUP_STATUSES, GroupCodec, HOST_GREETING, VadeziError, connectHost, connectWorker } from '../src/index.js';

const require = createRequire(import.meta.url);
const { startHost, pluginListsXml, workerOnPort, origin } = require('../../../tests/integration/lib/client.js');
const { fixtures, describePlugins, sine } = require('../../../tests/integration/lib/audio.js');
const { suspendPid } = require('../../../tests/integration/lib/processes.js');

const timeout = 180000;
const table = JSON.parse(readFileSync(new URL('../../../tests/data/group-format.json', import.meta.url), 'utf8'));
const bytesOf = (/** @type {string} */ hex) => Uint8Array.from(Buffer.from(hex.replace(/\s+/g, ''), 'hex'));
const hexOf = (/** @type {Uint8Array} */ bytes) => Buffer.from(bytes).toString('hex');
const n = 128;

/** A WebSocket as a page of the web app opens one: with its Origin. */
class PageWebSocket extends WebSocket {
  /** @param {string} url @param {string[]} [protocols] */
  constructor(url, protocols) {
    super(url, protocols, { origin });
  }
}
/** @type {typeof globalThis.WebSocket} */
const PageSocket = /** @type {any} */ (PageWebSocket);

test('the shared group frames', async (t) => {
  const codec = new GroupCodec();

  await t.test('statuses are numbered as the host numbers them', () => {
    assert.deepEqual(Object.fromEntries(GROUP_STATUSES.map((name, number) => [name, number])), table.statuses);
  });

  await t.test('requests', () => {
    for (const c of table.requests) {
      const entries = c.entries.map((/** @type {{ slot: number, frame: string }} */ e) => ({ slot: e.slot, frame: bytesOf(e.frame) }));
      assert.equal(hexOf(codec.encode(c.period, entries)), hexOf(bytesOf(c.frame)), c.name);
    }
  });

  await t.test('replies, from a Uint8Array and from the ArrayBuffer a browser hands over', () => {
    for (const c of table.replies) {
      for (const frame of [bytesOf(c.frame), bytesOf(c.frame).buffer]) {
        const reply = codec.decode(frame);
        assert.deepEqual({ period: reply.period, entries: reply.entries.map((e) => ({ ...e, frame: hexOf(e.frame) })) },
          { period: c.period, entries: c.entries }, c.name);
      }
    }
  });

  await t.test('replies that do not add up are refused', () => {
    const cases = [
      { name: 'shorter than its header', frame: '05000000 0100', error: /ends early \(6 bytes\)/ },
      { name: 'an entry longer than the frame', frame: '05000000 01000000 00000000 00000000 05000000 0102', error: /ends early/ },
      { name: 'fewer entries than its count', frame: '05000000 02000000 00000000 00000000 00000000', error: /ends early/ },
      { name: 'bytes after the last entry', frame: '05000000 00000000 ff', error: /1 bytes after its last entry/ },
      { name: 'an unknown status', frame: '05000000 01000000 00000000 06000000 00000000', error: /unknown status 6/ },
    ];
    for (const c of cases) {
      assert.throws(() => codec.decode(bytesOf(c.frame)), (error) => {
        assert.ok(error instanceof VadeziError && error.code === 'host-error', String(error));
        assert.match(error.message, c.error, c.name);
        return true;
      });
    }
  });
});

/** A stereo block whose sine tells the slot and the period apart. @param {number} slot @param {number} period */
function blockFor(slot, period) {
  const left = Float32Array.from(sine(n, { frequency: 200 + 100 * slot, phase: period * n }));
  return { numSamples: n, inputs: [[left, left.map((v) => -v)]] };
}

/** @param {import('../src/index.js').SlotResult} result @param {{ inputs: Float32Array[][] }} block @param {string} what */
function assertHalved(result, block, what) {
  assert.equal(result.status, 'ok', what);
  const reply = /** @type {import('../src/index.js').BlockReply} */ (result.reply);
  for (const channel of [0, 1]) {
    assert.deepEqual([...reply.outputs[0][channel]], [...block.inputs[0][channel]].map((v) => Math.fround(v * 0.5)), `${what}, channel ${channel}`);
  }
}

/** A control connection stand-in that greets as a host and knows no "createGroup", as hosts before groups. */
async function hostWithoutGroups(/** @type {import('node:test').TestContext} */ t) {
  const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  server.on('connection', (socket) => {
    socket.send(HOST_GREETING);
    socket.on('message', () => socket.send(JSON.stringify({ error: 'Not a ClientOp: Unable to convert into the provided type' })));
  });
  await new Promise((resolve) => server.once('listening', resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return connectHost({ WebSocket: PageSocket, ports: [server.address().port] });
}

test('groups of gain fixture workers through the real host', { timeout }, async (t) => {
  const known = await describePlugins([fixtures.gain]);
  const { host, port } = await startHost(t, { settings: { pluginLists: pluginListsXml({ native: known }) }, control: false });
  const client = await connectHost({ WebSocket: PageSocket, ports: [port] });
  t.after(() => client.close());
  /** @param {{ load?: boolean }} [options] */
  const member = async ({ load = true } = {}) => {
    const started = await client.startWorker({ bufferSize: n, sampleRate: 48000 });
    // Its port is free again once its web app has connected.
    const { pid } = await workerOnPort(host, started.port);
    const worker = await connectWorker({ ...started, WebSocket: PageSocket });
    t.after(() => worker.close());
    if (load) await worker.instantiate(fixtures.gain);
    return { worker, bearerToken: started.bearerToken, pid };
  };
  const members = [await member(), await member(), await member()];
  const groupOptions = { WebSocket: PageSocket };

  /** Each slot gets its own block halved, slots sent out of order, period after period. @param {import('../src/index.js').WorkerGroup} group */
  const assertServes = async (group) => {
    for (let period = 1; period <= 30; period++) {
      const blocks = [2, 0, 1].map((slot) => ({ slot, block: blockFor(slot, period) }));
      const results = await group.process(blocks);
      assert.deepEqual(results.map((result) => result.slot), [2, 0, 1]);
      results.forEach((result, i) => assertHalved(result, blocks[i].block, `${group.mode}, slot ${result.slot}, period ${period}`));
    }
  };

  await t.test('the host\'s group and one message per worker give every slot its own reply', async () => {
    for (const perWorker of [false, true]) {
      const group = await client.createGroup(members, { ...groupOptions, perWorker });
      assert.equal(group.mode, perWorker ? 'perWorker' : 'group');
      await assertServes(group);
      await group.close();
    }
  });

  await t.test('a host without groups gets one message per worker', async () => {
    const oldHost = await hostWithoutGroups(t);
    const group = await oldHost.createGroup(members, groupOptions);
    assert.equal(group.mode, 'perWorker');
    await assertServes(group);
    oldHost.close();
  });

  await t.test('both paths report a slot\'s trouble alike', async () => {
    const [loaded, unloaded, stopped, killed] = [members[0], await member({ load: false }), await member(), await member()];
    t.after(() => { try { process.kill(stopped.pid, 'SIGCONT'); } catch { /* gone */ } });
    const blocksOf = (/** @type {number[]} */ slots, /** @type {number} */ period) => slots.map((slot) => ({ slot, block: blockFor(slot, period) }));
    for (const perWorker of [false, true]) {
      const group = await client.createGroup([loaded, unloaded, stopped, killed], { ...groupOptions, perWorker, timeout: 200 });
      if (!perWorker) {
        await suspendPid(stopped.pid);
        const ended = new Promise((resolve) => killed.worker.addEventListener('end', resolve, { once: true }));
        process.kill(killed.pid, 'SIGKILL');
        await ended;
      }
      const first = blocksOf([0, 1, 2, 3], 1);
      const results = await group.process(first);
      assert.deepEqual(results.map((result) => result.status), ['ok', 'noPlugin', 'late', 'ended'], group.mode);
      assertHalved(results[0], first[0].block, group.mode);
      // A worker still busy, with a late block or this period's first one, is not sent another,
      // and the period does not wait for it.
      const second = blocksOf([0, 0, 2], 2);
      const started = performance.now();
      assert.deepEqual((await group.process(second)).map((result) => result.status), ['ok', 'busy', 'busy'], group.mode);
      assert.ok(performance.now() - started < 150, `${group.mode}: the period took ${performance.now() - started} ms`);
      await assert.rejects(group.process(blocksOf([0, 0, 0, 0, 0], 3)),
        { code: 'invalid-block', message: 'A period holds at most 4 blocks, as many as the group has slots, not 5' });
      await group.close();
    }
  });

  await t.test('what a group refuses', async () => {
    await assert.rejects(client.createGroup([members[0], members[0]], groupOptions),
      { name: 'VadeziError', code: 'host-error', message: 'A worker can take only one slot of a group' });
    for (const perWorker of [false, true]) {
      const group = await client.createGroup(members.slice(0, 2), { ...groupOptions, perWorker });
      const cases = [
        { name: 'a slot the group lacks', blocks: [{ slot: 2, block: blockFor(2, 1) }], error: /^The group has slots 0 to 1, not 2$/ },
        { name: 'a block longer than the worker takes', blocks: [{ slot: 0, block: { numSamples: 2 * n } }], error: /^block\.numSamplesPerChannel must be between 1 and bufferSize$/ },
      ];
      for (const c of cases) {
        await assert.rejects(group.process(c.blocks), (/** @type {any} */ error) => {
          assert.equal(error.code, 'invalid-block', `${group.mode}, ${c.name}: ${error}`);
          assert.match(error.message, c.error);
          return true;
        });
      }
      // Refused blocks leave the group serving.
      assertHalved((await group.process([{ slot: 1, block: blockFor(1, 2) }]))[0], blockFor(1, 2), group.mode);
      await group.close();
      if (!perWorker) await assert.rejects(group.process([{ slot: 0, block: blockFor(0, 3) }]), { code: 'closed' });
    }
  });
});
