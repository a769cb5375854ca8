'use strict';
// The worker's realtime thread: the one line that says how it is scheduled (SCHED_FIFO
// directly, SCHED_RR or SCHED_FIFO through RealtimeKit, or normal priority) must agree with the
// policy the kernel reports for that thread, and a worker that gets no realtime scheduling
// still serves audio.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { Sandbox, executable } = require('./lib/sandbox');
const { Program } = require('./lib/processes');
const { startHost, listeningPort, connectControl, pluginListsXml } = require('./lib/client');
const { fixtures, openWorker: openAnyWorker, describePlugins, fill, assertSamples } = require('./lib/audio');
const { workerPidOfClient } = require('./lib/ports');
const {
  policies, realtimeThreadSchedule, mayScheduleRealtime, dropsCapabilities, startHostWithRealtimeLimit,
} = require('./lib/scheduling');

const timeout = 60000;
const scheduleLine = /^Realtime scheduling(: SCHED_(FIFO|RR) priority (\d+) \((direct|through RealtimeKit)\)| is not available; the audio thread runs at normal priority)$/;

// A worker session whose pid is that of the process serving its connection (the host may
// also keep an idle worker that no client asked for).
async function openWorker(t, host, control) {
  const worker = await openAnyWorker(t, host, control);
  worker.pid = workerPidOfClient(host, worker.connection);
  assert.ok(worker.pid !== undefined, 'no worker holds the connection');
  return worker;
}

function scheduleLines(host) {
  return host.stderr.filter((line) => line.startsWith('Realtime scheduling'));
}

async function settingsWithGain() {
  return { pluginLists: pluginListsXml({ native: await describePlugins([fixtures.gain]) }) };
}

// One block through the gain fixture, which halves its input.
async function assertServesAudio(worker) {
  await worker.instantiate(fixtures.gain);
  const left = fill(128, (i) => (i % 16) / 16);
  const right = fill(128, (i) => -(i % 8) / 8);
  const reply = await worker.process({ inputs: [[left, right]] });
  assertSamples(reply.outputs[0][0], (i) => left[i] * 0.5, 'left');
  assertSamples(reply.outputs[0][1], (i) => right[i] * 0.5, 'right');
}

test('each worker says once how its realtime thread is scheduled, and the kernel agrees', { timeout }, async (t) => {
  const { host, control } = await startHost(t, { settings: await settingsWithGain() });
  const workers = [await openWorker(t, host, control), await openWorker(t, host, control)];
  await host.until(() => (scheduleLines(host).length >= 2 ? true : undefined), 'two schedule lines', 15000);
  await assertServesAudio(workers[0]);

  const lines = scheduleLines(host);
  assert.equal(lines.length, 2, `one line per worker: ${host.output()}`);
  for (const [index, worker] of workers.entries()) {
    const line = lines[index];
    const match = line.match(scheduleLine);
    assert.ok(match, `unexpected line: ${line}`);
    const actual = realtimeThreadSchedule(worker.pid);
    if (mayScheduleRealtime(worker.pid)) {
      assert.match(line, /^Realtime scheduling: SCHED_FIFO priority \d+ \(direct\)$/, 'a worker allowed SCHED_FIFO takes it');
    }
    if (match[1].includes('not available')) {
      assert.deepEqual(actual, { policy: 0, priority: 0 }, line);
    } else {
      assert.deepEqual(actual, { policy: policies[match[2]], priority: Number(match[3]) }, line);
    }
    t.diagnostic(`worker ${worker.pid}: ${line}`);
  }
});

// Without CAP_SYS_NICE, with RLIMIT_RTPRIO at 0 and no system bus to find RealtimeKit on, the
// worker can get realtime scheduling neither way: it says so and plays at normal priority.
test('a worker without any way to realtime scheduling says so and still plays', {
  timeout,
  skip: !dropsCapabilities && 'dropping CAP_SYS_NICE from the bounding set needs root',
}, async (t) => {
  const sandbox = await Sandbox.create(t);
  sandbox.writeSettings(await settingsWithGain());
  const host = startHostWithRealtimeLimit(sandbox, 0);
  const control = await connectControl(await listeningPort(host), { t });

  const worker = await openWorker(t, host, control);
  await assertServesAudio(worker);
  assert.deepEqual(scheduleLines(host),
    ['Realtime scheduling is not available; the audio thread runs at normal priority'], host.output());
  assert.deepEqual(realtimeThreadSchedule(worker.pid), { policy: 0, priority: 0 });
});

// Under RealtimeKit a worker may use 200 ms of realtime CPU time without a blocking call
// (RLIMIT_RTTIME, soft and hard alike), after which the kernel kills it. A state of tens of
// megabytes must not cost the realtime thread anywhere near that.
test('loading a 60 MiB state keeps the realtime thread within RealtimeKit\'s time limit', { timeout }, async (t) => {
  const sandbox = await Sandbox.create(t);
  sandbox.writeSettings(await settingsWithGain());
  const host = new Program('prlimit', ['--rttime=200000:200000', '--', executable],
    { env: sandbox.env, name: 'nimbrel-vadezi with RLIMIT_RTTIME' });
  sandbox.programs.push(host);
  const control = await connectControl(await listeningPort(host), { t });
  const worker = await openWorker(t, host, control);
  const line = await host.until(() => scheduleLines(host)[0], 'the schedule line', 15000);
  // As root or with RLIMIT_RTPRIO the worker gets SCHED_FIFO itself; without either the limit
  // does not apply and there is nothing to show.
  if (mayScheduleRealtime(worker.pid)) {
    assert.match(line, /^Realtime scheduling: SCHED_FIFO priority \d+ \(direct\)$/, 'a worker allowed SCHED_FIFO takes it');
  } else if (!/SCHED_(FIFO|RR)/.test(line)) {
    t.skip(`no realtime scheduling here: ${line}`);
    return;
  }
  await assertServesAudio(worker);

  const encodedState = Buffer.alloc(45 * 1024 * 1024, 0x5a).toString('base64');
  assert.ok(encodedState.length >= 60 * 1024 * 1024);
  worker.connection.send({ op: 'loadState', encodedState });
  // Not signed: refused on the message thread once decoded, after the realtime thread has
  // long moved on.
  const input = fill(128, (i) => i / 128);
  for (let round = 0; round < 20; ++round) {
    const reply = await worker.process({ inputs: [[input, input]] }, 30000);
    assertSamples(reply.outputs[0][0], (i) => input[i] * 0.5, 'left');
  }
  assert.ok(host.running);
  assert.equal(host.stderr.filter((text) => /signal|Killed/.test(text)).length, 0, host.output());
});
