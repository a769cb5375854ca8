'use strict';
// How a worker's realtime thread is scheduled, as the kernel reports it, and hosts started
// with a given way to realtime scheduling: an RLIMIT_RTPRIO of their own, no CAP_SYS_NICE
// (which root would otherwise have) and no system bus to find RealtimeKit on.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { executable } = require('./sandbox');
const { Program, statFields } = require('./processes');

// The kernel's SCHED_* numbers for the policies workers may get.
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
  const fields = statFields(`/proc/${pid}/task/${tid}/stat`); // fields[0] is field 3
  return { priority: Number(fields[40 - 3]), policy: Number(fields[41 - 3]) };
}

// Whether the worker may set SCHED_FIFO itself: with CAP_SYS_NICE (root) or an RLIMIT_RTPRIO
// above 0.
function mayScheduleRealtime(pid) {
  const capabilities = BigInt(`0x${fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^CapEff:\s*([0-9a-f]+)$/m)[1]}`);
  const sysNice = 23n;
  const rtprio = fs.readFileSync(`/proc/${pid}/limits`, 'utf8').match(/^Max realtime priority\s+(\d+)/m);
  return ((capabilities >> sysNice) & 1n) === 1n || Number(rtprio[1]) > 0;
}

// Dropping CAP_SYS_NICE from the bounding set needs root.
const dropsCapabilities = process.getuid() === 0;

// Whether this process may give a child an RLIMIT_RTPRIO of `value`: within its own hard limit,
// or above it with CAP_SYS_RESOURCE (which a container's root may lack).
function mayRaiseRealtimeLimit(value) {
  const hard = fs.readFileSync('/proc/self/limits', 'utf8').match(/^Max realtime priority\s+\S+\s+(\S+)/m)[1];
  const capabilities = BigInt(`0x${fs.readFileSync('/proc/self/status', 'utf8').match(/^CapEff:\s*([0-9a-f]+)$/m)[1]}`);
  const sysResource = 24n;
  return hard === 'unlimited' || Number(hard) >= value || ((capabilities >> sysResource) & 1n) === 1n;
}

// The host in `sandbox` with RLIMIT_RTPRIO at `rtprio`, without CAP_SYS_NICE and with a system
// bus address where nothing listens, so RealtimeKit cannot be reached. Needs root.
function startHostWithRealtimeLimit(sandbox, rtprio) {
  const env = { ...sandbox.env, DBUS_SYSTEM_BUS_ADDRESS: sandbox.unreachableBusAddress };
  const host = new Program('prlimit', [`--rtprio=${rtprio}:${rtprio}`, '--',
    'setpriv', '--bounding-set=-sys_nice', '--inh-caps=-sys_nice', '--', executable],
  { env, name: `nimbrel-vadezi with RLIMIT_RTPRIO ${rtprio}, without CAP_SYS_NICE` });
  sandbox.programs.push(host);
  return host;
}

module.exports = {
  policies, realtimeThreadSchedule, mayScheduleRealtime, dropsCapabilities, mayRaiseRealtimeLimit,
  startHostWithRealtimeLimit,
};
