'use strict';
// A group: one frame per period carries blocks for several workers and one frame brings back
// all their replies. Each worker still runs its plug-in in its own process, so a worker that
// dies or stalls costs its own slot and no other, and a period is never late by more than the
// group's time-out.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { startHost, pluginListsXml, startWorker, workerOnPort, Client } = require('./lib/client');
const { fixtures, describePlugins, encodeBlock, decodeReply, WorkerSession, isState, sine, assertSamples } = require('./lib/audio');
const { statuses } = require('../data/group-format.json');
const { suspendPid } = require('./lib/processes');

const timeout = 120000;
const n = 128;
const statusName = Object.fromEntries(Object.entries(statuses).map(([name, number]) => [number, name]));

function encodeGroup(period, entries) {
  const parts = [];
  const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32LE(v >>> 0); parts.push(b); };
  u32(period);
  u32(entries.length);
  for (const { slot, frame } of entries) {
    u32(slot);
    u32(frame.length);
    parts.push(frame);
  }
  return Buffer.concat(parts);
}

function decodeGroup(data) {
  const period = data.readUInt32LE(0);
  const count = data.readUInt32LE(4);
  const entries = [];
  let pos = 8;
  for (let i = 0; i < count; i++) {
    const slot = data.readUInt32LE(pos);
    const status = statusName[data.readUInt32LE(pos + 4)];
    const length = data.readUInt32LE(pos + 8);
    entries.push({ slot, status, frame: data.subarray(pos + 12, pos + 12 + length) });
    pos += 12 + length;
  }
  assert.equal(pos, data.length, 'the reply ends after its last entry');
  return { period, entries };
}

// A block of a sine whose frequency tells the slot and the period apart.
function blockFor(slot, period) {
  const left = sine(n, { frequency: 200 + 100 * slot, phase: period * n });
  return { blockId: period, numSamples: n, inputs: [[left, left.map((v) => -v)]] };
}

async function setUp(t, count, { plugin = fixtures.gain } = {}) {
  const known = await describePlugins([fixtures.gain]);
  const { host, control } = await startHost(t, { settings: { pluginLists: pluginListsXml({ native: known }) } });
  const workers = [];
  for (let i = 0; i < count; i++) {
    const { port, token } = await startWorker(control, { bufferSize: n, sampleRate: 48000 });
    const { pid } = await workerOnPort(host, port);
    const connection = await Client.open(port, { t, protocols: ['access_token', token], ignore: isState });
    const worker = new WorkerSession(connection, pid);
    if (plugin !== null) await worker.instantiate(plugin);
    workers.push({ port, token, pid, worker });
  }
  return { host, control, workers };
}

async function createGroup(control, members, options = {}) {
  control.send({ op: 'createGroup', members: members.map(({ port, token }) => ({ port, bearerToken: token })), ...options });
  return control.nextJson('the group reply', 15000);
}

async function openGroup(t, control, members, options) {
  const reply = await createGroup(control, members, options);
  assert.ok('group' in reply, JSON.stringify(reply));
  const connection = await Client.open(reply.group, { t, protocols: ['access_token', reply.bearerToken] });
  const run = async (period, entries) => {
    connection.send(encodeGroup(period, entries));
    const frame = await connection.next(`the reply to period ${period}`, 15000);
    assert.ok(frame.binary, `a binary reply, not ${frame.text}`);
    const decoded = decodeGroup(frame.data);
    assert.equal(decoded.period, period);
    return decoded.entries;
  };
  return { connection, run, port: reply.group, token: reply.bearerToken };
}

// Checks one slot's reply: the gain fixture halves its input.
function assertHalved(entry, slot, period) {
  assert.equal(entry.status, 'ok', `slot ${slot}, period ${period}`);
  const request = blockFor(slot, period);
  const reply = decodeReply(Buffer.from(entry.frame), { numSamples: n });
  assert.equal(reply.blockId, period);
  assertSamples(reply.outputs[0][0], (i) => request.inputs[0][0][i] * 0.5, `slot ${slot} left`);
  assertSamples(reply.outputs[0][1], (i) => request.inputs[0][1][i] * 0.5, `slot ${slot} right`);
}

const everySlot = (count, period) => Array.from({ length: count }, (_, slot) => ({ slot, frame: encodeBlock(blockFor(slot, period)) }));

test('a group carries every worker\'s block in one frame per period', { timeout }, async (t) => {
  const { control, workers } = await setUp(t, 3);
  const group = await openGroup(t, control, workers);

  await t.test('each slot\'s reply is its own worker\'s, in the request\'s order, period after period', async () => {
    for (let period = 1; period <= 50; period++) {
      const entries = everySlot(3, period).reverse();
      const replies = await group.run(period, entries);
      assert.deepEqual(replies.map((entry) => entry.slot), [2, 1, 0]);
      replies.forEach((entry) => assertHalved(entry, entry.slot, period));
    }
  });

  await t.test('a worker\'s own connection still serves beside the group', async () => {
    const own = await workers[1].worker.process(blockFor(1, 77));
    assertSamples(own.outputs[0][0], (i) => blockFor(1, 77).inputs[0][0][i] * 0.5, 'own connection');
    assertHalved((await group.run(51, everySlot(3, 51)))[1], 1, 51);
  });

  await t.test('a bad frame is answered with an error and the group goes on', async () => {
    group.connection.send(encodeGroup(1, [{ slot: 3, frame: Buffer.alloc(0) }]));
    assert.deepEqual(await group.connection.nextJson('the error'), { error: 'group frame names a slot the group does not have' });
    group.connection.send({ op: 'listInstanceParameters' });
    assert.deepEqual(await group.connection.nextJson('the error'), { error: 'A group connection takes only binary frames' });
    // The same slot twice in one period: the second waits for the first.
    const replies = await group.run(52, [...everySlot(1, 52), ...everySlot(1, 52)]);
    assertHalved(replies[0], 0, 52);
    assert.equal(replies[1].status, 'busy');
  });

  await t.test('a block larger than a slot holds is not sent', async () => {
    const huge = Buffer.concat([encodeBlock(blockFor(2, 53)), Buffer.alloc(1 << 20)]);
    const replies = await group.run(53, [...everySlot(2, 53), { slot: 2, frame: huge }]);
    assertHalved(replies[0], 0, 53);
    assertHalved(replies[1], 1, 53);
    assert.equal(replies[2].status, 'tooLarge');
  });
});

test('"createGroup" refuses what does not make a group of the web app\'s own workers', { timeout }, async (t) => {
  const { control, workers } = await setUp(t, 2);
  const [a, b] = workers;
  const cases = [
    { name: 'no members', members: [], error: 'A group has 1 to 128 members' },
    // Ports are used again once a worker's web app has connected: the token tells workers apart.
    { name: 'a wrong token', members: [a, { port: b.port, token: b.token.replace(/^./, (c) => (c === 'A' ? 'B' : 'A')) }], error: 'No worker of this host has that port and bearerToken' },
    { name: 'a port without a worker', members: [{ port: 1, token: a.token }], error: 'No worker of this host has that port and bearerToken' },
    { name: 'one worker twice', members: [a, a], error: 'A worker can take only one slot of a group' },
    { name: 'a time-out of 0', members: [a], options: { timeout: 0 }, error: 'timeout must be between 0.1 and 1000' },
    { name: 'a time-out too long', members: [a], options: { timeout: 1001 }, error: 'timeout must be between 0.1 and 1000' },
  ];
  for (const { name, members, options, error } of cases) {
    assert.deepEqual(await createGroup(control, members, options), { error }, name);
  }

  const group = await openGroup(t, control, [a]);
  assert.deepEqual(await createGroup(control, [b, a]), { error: 'A worker can be in one group at a time' });

  await t.test('a group serves one connection only', async () => {
    await assert.rejects(Client.open(group.port, { t, protocols: ['access_token', group.token] }));
  });

  await t.test('once the group\'s connection closes, its workers can form another group', async () => {
    await group.connection.close();
    const again = await openGroup(t, control, [b, a]);
    const replies = await again.run(1, everySlot(2, 1));
    replies.forEach((entry) => assertHalved(entry, entry.slot, 1));
  });
});

test('a worker without a plug-in yet answers "noPlugin" in its slot', { timeout }, async (t) => {
  const { control, workers } = await setUp(t, 2, { plugin: null });
  await workers[0].worker.instantiate(fixtures.gain);
  const group = await openGroup(t, control, workers);
  const replies = await group.run(1, everySlot(2, 1));
  assertHalved(replies[0], 0, 1);
  assert.equal(replies[1].status, 'noPlugin');
});

test('a worker killed while the group streams costs its own slot only', { timeout }, async (t) => {
  const count = 4;
  const victim = 2;
  const { control, workers } = await setUp(t, count);
  const group = await openGroup(t, control, workers);
  const seen = [];
  for (let period = 1; period <= 300; period++) {
    if (period === 100) process.kill(workers[victim].pid, 'SIGKILL');
    const replies = await group.run(period, everySlot(count, period));
    replies.forEach((entry) => { if (entry.slot !== victim) assertHalved(entry, entry.slot, period); });
    seen.push(replies[victim].status);
  }
  // ok until it died, then "ended" for good (the period it died in may have timed out first).
  const firstEnded = seen.indexOf('ended');
  assert.ok(firstEnded >= 99 && firstEnded <= 101, `ended from period ${firstEnded + 1}: ${seen.join(' ')}`);
  assert.ok(seen.slice(0, 99).every((status) => status === 'ok'), seen.slice(0, 99).join(' '));
  assert.ok(seen.slice(firstEnded).every((status) => status === 'ended'), seen.slice(firstEnded).join(' '));
});

test('a stalled worker makes its slot late, never the period later than the time-out', { timeout }, async (t) => {
  const count = 3;
  const { control, workers } = await setUp(t, count);
  const group = await openGroup(t, control, workers, { timeout: 200 });
  const stalled = workers[0];
  await suspendPid(stalled.pid);
  t.after(() => { try { process.kill(stalled.pid, 'SIGCONT'); } catch { /* gone */ } });
  const statuses = [];
  for (let period = 1; period <= 10; period++) {
    const started = process.hrtime.bigint();
    const replies = await group.run(period, everySlot(count, period));
    const ms = Number(process.hrtime.bigint() - started) / 1e6;
    // The time-out plus room for a loaded machine; never another time-out's worth.
    assert.ok(ms < 400, `period ${period} took ${ms.toFixed(1)} ms`);
    replies.slice(1).forEach((entry) => assertHalved(entry, entry.slot, period));
    statuses.push(replies[0].status);
  }
  // Late once, then busy with that block while it stays stopped: periods after the first do
  // not wait for it at all.
  assert.deepEqual(statuses, ['late', ...Array(9).fill('busy')]);

  process.kill(stalled.pid, 'SIGCONT');
  // Once it catches up, its slot is served again (its late reply is dropped).
  let period = 11;
  for (; period < 200; period++) {
    const replies = await group.run(period, everySlot(count, period));
    if (replies[0].status === 'ok') {
      assertHalved(replies[0], 0, period);
      break;
    }
    assert.equal(replies[0].status, 'busy');
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  assert.ok(period < 200, 'the stalled worker came back');
});
