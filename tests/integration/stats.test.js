'use strict';
// A worker's "stats" ("setStatsInterval"): the plug-in's own time per block as a share of the
// block's duration, the blocks that overran it, the plug-in's latency, and how the worker's
// realtime thread is scheduled, as the kernel reports it, with why for normal priority. Also
// the intervals a worker refuses, and that 0 stops the reports.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { Sandbox } = require('./lib/sandbox');
const { startHost, listeningPort, connectControl, pluginListsXml } = require('./lib/client');
const { fixtures, openWorker, describePlugins, fill } = require('./lib/audio');
const {
  policies, realtimeThreadSchedule, mayScheduleRealtime, dropsCapabilities, mayRaiseRealtimeLimit,
  startHostWithRealtimeLimit,
} = require('./lib/scheduling');

const timeout = 60000;
const isStats = (json) => typeof json === 'object' && json !== null && 'stats' in json;
const intervalError = 'interval must be 0 (no stats) or between 100 and 10000 milliseconds';

async function settings() {
  return { pluginLists: pluginListsXml({ native: await describePlugins([fixtures.busy, fixtures.vst3]) }) };
}

// Blocks long enough (21 ms) that the clock's resolution does not matter.
const bufferSize = 1024;
const sampleRate = 48000;
const silence = fill(bufferSize, () => 0);

// A block through the busy fixture, kept busy for `load` times the block's duration.
const busyBlock = (load) => ({
  inputs: [[silence, silence]],
  automations: [{ index: 0, segments: [{ startTick: 0, values: [load / 2] }] }],
});

// The stats messages until one covers an interval without blocks: by then every block sent
// before has been reported.
async function statsUntilIdle(worker, before = []) {
  const reports = before.filter(isStats).map((json) => json.stats);
  while (reports.length === 0 || reports.at(-1).blocks !== 0) {
    reports.push((await worker.connection.nextJson('stats', 5000)).stats);
  }
  return reports;
}

// Every block's share, however the intervals cut them: the blocks and the mean weighted by them.
function summed(reports) {
  const blocks = reports.reduce((sum, stats) => sum + stats.blocks, 0);
  const meanLoad = reports.reduce((sum, stats) => sum + stats.meanLoad * stats.blocks, 0) / blocks;
  return {
    blocks, meanLoad,
    maxLoad: Math.max(...reports.map((stats) => stats.maxLoad)),
    overruns: reports.reduce((sum, stats) => sum + stats.overruns, 0),
  };
}

test('stats give the plug-in\'s time per block over the block\'s duration, and the blocks that overran it', { timeout }, async (t) => {
  const { host, control } = await startHost(t, { settings: await settings() });
  const worker = await openWorker(t, host, control, { bufferSize, sampleRate });
  await worker.instantiate(fixtures.busy);
  worker.connection.send({ op: 'setStatsInterval', interval: 100 });

  // The busy fixture spins for its share of the block by the clock, so a busy machine only
  // delays a block's start, not what it is measured to take.
  const cases = [
    { load: 0.5, blocks: 40, overrunsAll: false },
    { load: 1.5, blocks: 20, overrunsAll: true },
  ];
  for (const { load, blocks, overrunsAll } of cases) {
    const before = [];
    for (let i = 0; i < blocks; ++i) before.push(...(await worker.process(busyBlock(load))).before);
    const reports = await statsUntilIdle(worker, before);
    const total = summed(reports);
    t.diagnostic(`load ${load}: ${JSON.stringify(total)} in ${reports.length} reports`);
    assert.equal(total.blocks, blocks, `every block counted once: ${JSON.stringify(reports)}`);
    assert.ok(Math.abs(total.meanLoad - load) <= 0.15 * load, `mean load ${total.meanLoad}, expected ${load} ± 15 %`);
    assert.ok(total.maxLoad >= load && total.maxLoad <= 1.5 * load, `largest load ${total.maxLoad} for ${load}`);
    assert.equal(total.overruns, overrunsAll ? blocks : 0);
    assert.ok(reports.every((stats) => stats.latency === 0), 'the busy fixture reports no latency');
  }

  // How the thread is scheduled is what the kernel says of it.
  const { scheduling } = (await worker.connection.nextJson('stats', 5000)).stats;
  const kernel = realtimeThreadSchedule(worker.pid);
  if (scheduling.policy === 'normal') {
    assert.deepEqual(kernel, { policy: 0, priority: 0 });
    assert.equal(scheduling.source, 'none');
    assert.ok(!mayScheduleRealtime(worker.pid), `a worker allowed SCHED_FIFO takes it: ${scheduling.reason}`);
    assert.match(scheduling.reason, /^SCHED_FIFO: .+; RealtimeKit: .+$/);
  } else {
    assert.deepEqual(kernel, { policy: policies[scheduling.policy.slice('SCHED_'.length)], priority: scheduling.priority });
    assert.equal(scheduling.reason, null);
  }
  t.diagnostic(`scheduling: ${JSON.stringify(scheduling)}`);
});

test('stats report the plug-in\'s latency as it changes', { timeout }, async (t) => {
  const { host, control } = await startHost(t, { settings: await settings() });
  const worker = await openWorker(t, host, control);
  await worker.instantiate(fixtures.vst3);
  worker.connection.send({ op: 'setStatsInterval', interval: 100 });
  // The test plug-in's latency is 1000 × its parameter 1, in samples.
  const block = { inputs: [[fill(128, () => 0), fill(128, () => 0)]], automations: [{ index: 1, segments: [{ startTick: 0, values: [0.256] }] }] };
  await worker.process(block);
  const stats = await worker.connection.until(() => worker.connection.queue.map((frame) => frame.json)
    .find((json) => isStats(json) && json.stats.latency === 256), 'stats with a latency of 256', 5000);
  assert.equal(stats.stats.latency, 256);
});

test('setStatsInterval takes 0 and 100 to 10000 ms; 0 stops the reports', { timeout }, async (t) => {
  const { host, control } = await startHost(t, { settings: await settings() });
  const worker = await openWorker(t, host, control);
  worker.connection.send({ op: 'setStatsInterval', interval: 100 });
  assert.deepEqual(await worker.connection.nextJson('the refusal'), { error: 'No plugin instance' });
  await worker.instantiate(fixtures.busy);

  const refused = [
    [{ interval: -1 }, intervalError],
    [{ interval: 99 }, intervalError],
    [{ interval: 10001 }, intervalError],
    [{ interval: 'often' }, 'Not an integer'],
    [{}, 'Not a ClientSetStatsIntervalMessage: Unable to convert into the provided type'],
  ];
  for (const [request, error] of refused) {
    worker.connection.send({ op: 'setStatsInterval', ...request });
    assert.deepEqual(await worker.connection.nextJson(`the answer to ${JSON.stringify(request)}`), { error }, JSON.stringify(request));
  }
  // The longest interval is taken, and sends nothing for a while.
  worker.connection.send({ op: 'setStatsInterval', interval: 10000 });
  assert.deepEqual(await worker.messagesWithin(1000), []);

  // At 100 ms: about ten a second, whether blocks come or not.
  worker.connection.send({ op: 'setStatsInterval', interval: 100 });
  const reports = (await worker.messagesWithin(1500)).filter(isStats);
  assert.ok(reports.length >= 6 && reports.length <= 16, `${reports.length} reports in 1.5 s`);

  worker.connection.send({ op: 'setStatsInterval', interval: 0 });
  await worker.messagesWithin(300); // one may have been on its way
  assert.deepEqual(await worker.messagesWithin(1000), []);
});

// RLIMIT_RTPRIO gives SCHED_FIFO up to its value (here below the priority 5 the worker asks
// for); with 0 and no RealtimeKit the thread runs at normal priority, and the stats say why.
test('stats tell which realtime scheduling the worker got, and why not', {
  timeout,
  skip: !dropsCapabilities && 'dropping CAP_SYS_NICE from the bounding set needs root',
}, async (t) => {
  const unreachable = /^SCHED_FIFO: Operation not permitted \(RLIMIT_RTPRIO 0\); RealtimeKit: the system bus is not reachable \(.+\)$/;
  const cases = [
    { rtprio: 3, scheduling: { policy: 'SCHED_FIFO', priority: 3, source: 'direct', reason: null }, kernel: { policy: policies.FIFO, priority: 3 } },
    { rtprio: 0, scheduling: { policy: 'normal', priority: 0, source: 'none' }, reason: unreachable, kernel: { policy: 0, priority: 0 } },
  ];
  for (const c of cases) {
    const skip = !mayRaiseRealtimeLimit(c.rtprio) && `this process may not raise RLIMIT_RTPRIO to ${c.rtprio}`;
    await t.test(`RLIMIT_RTPRIO ${c.rtprio}`, { skip }, async (t) => {
      const sandbox = await Sandbox.create(t);
      sandbox.writeSettings(await settings());
      const host = startHostWithRealtimeLimit(sandbox, c.rtprio);
      const control = await connectControl(await listeningPort(host), { t });
      const worker = await openWorker(t, host, control);
      await worker.instantiate(fixtures.busy);
      worker.connection.send({ op: 'setStatsInterval', interval: 100 });
      const { scheduling } = (await worker.connection.nextJson('stats', 5000)).stats;
      t.diagnostic(JSON.stringify(scheduling));
      const { reason, ...rest } = scheduling;
      assert.deepEqual(c.reason ? rest : scheduling, c.scheduling);
      if (c.reason) assert.match(reason, c.reason);
      assert.deepEqual(realtimeThreadSchedule(worker.pid), c.kernel);
    });
  }
});
