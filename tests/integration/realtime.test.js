'use strict';
// The worker's realtime thread: the one line that says how it is scheduled (SCHED_FIFO
// directly, SCHED_RR or SCHED_FIFO through RealtimeKit, or normal priority) must agree with the
// policy the kernel reports for that thread, and a worker that gets no realtime scheduling
// still serves audio.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { Sandbox, executable } = require('./lib/sandbox');
const { Program } = require('./lib/processes');
const { startHost, listeningPort, connectControl, pluginListsXml } = require('./lib/client');
const { fixtures, openWorker: openAnyWorker, describePlugins, fill, assertSamples } = require('./lib/audio');
const { workerPidOfClient } = require('./lib/ports');

const timeout = 60000;
const scheduleLine = /^Realtime scheduling(: SCHED_(FIFO|RR) priority (\d+) \((direct|through RealtimeKit)\)| is not available; the audio thread runs at normal priority)$/;
const policies = { FIFO: 1, RR: 2 };

// The realtime thread's { policy, priority } from /proc/<pid>/task/<tid>/stat (fields 41 and 40).
// The thread is named "Realtime server"; threads it starts inherit the name, and come later.
function realtimeThreadSchedule(pid) {
  const tids = fs.readdirSync(`/proc/${pid}/task`).map(Number).sort((a, b) => a - b).filter((tid) =>
    fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim() === 'Realtime server');
  assert.ok(tids.length > 0, `worker ${pid} should run a realtime thread`);
  return scheduleOf(pid, tids[0]);
}

function scheduleOf(pid, tid) {
  const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' '); // fields[0] is field 3
  return { priority: Number(fields[40 - 3]), policy: Number(fields[41 - 3]) };
}

// A worker session whose pid is that of the process serving its connection (the host may
// also keep an idle worker that no client asked for).
async function openWorker(t, host, control) {
  const worker = await openAnyWorker(t, host, control);
  worker.pid = workerPidOfClient(host, worker.connection);
  assert.ok(worker.pid !== undefined, 'no worker holds the connection');
  return worker;
}

// Whether the worker may set SCHED_FIFO itself: with CAP_SYS_NICE (root) or an RLIMIT_RTPRIO
// above 0.
function mayScheduleRealtime(pid) {
  const capabilities = BigInt(`0x${fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^CapEff:\s*([0-9a-f]+)$/m)[1]}`);
  const sysNice = 23n;
  const rtprio = fs.readFileSync(`/proc/${pid}/limits`, 'utf8').match(/^Max realtime priority\s+(\d+)/m);
  return ((capabilities >> sysNice) & 1n) === 1n || Number(rtprio[1]) > 0;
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
  skip: process.getuid() !== 0 && 'dropping CAP_SYS_NICE from the bounding set needs root',
}, async (t) => {
  const sandbox = await Sandbox.create(t);
  sandbox.writeSettings(await settingsWithGain());
  const env = { ...sandbox.env, DBUS_SYSTEM_BUS_ADDRESS: sandbox.unreachableBusAddress };
  const host = new Program('prlimit', ['--rtprio=0:0', '--',
    'setpriv', '--bounding-set=-sys_nice', '--inh-caps=-sys_nice', '--', executable],
  { env, name: 'nimbrel-vadezi without CAP_SYS_NICE' });
  sandbox.programs.push(host);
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
