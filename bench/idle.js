'use strict';
// What an idle companion costs the machine: the host with no worker and no window (its icon a
// StatusNotifierItem in xfce4-panel), its spare worker, then a worker with a plug-in loaded and
// no block coming, each watched for 30 s (after 5 s to settle) through /proc: CPU time per
// second and wake-ups (context switches, voluntary or not) per second over all the process's
// threads. Goals: at most 1 ms of CPU and 30 wake-ups a second. The same figures for `sleep` in
// the same run are the baseline every process pays; for comparison, the host whose icon is an
// XEmbed window in tint2's notification area.
//
//   scripts/test-desktop node bench/idle.js [seconds]
const fs = require('node:fs');
const { setTimeout: sleep } = require('node:timers/promises');
const { Sandbox } = require('../tests/integration/lib/sandbox');
const { Program, statFields } = require('../tests/integration/lib/processes');
const {
  listeningPort, connectControl, pluginListsXml, workersOf, channelOpened,
} = require('../tests/integration/lib/client');
const { PanelDesktop } = require('../tests/integration/lib/panel');
const { openWorker, describePlugins, fixtures } = require('../tests/integration/lib/audio');

const seconds = Number(process.argv[2] ?? 30);
const settleMs = 5000;
const ticksPerSecond = 100;

// CPU ticks and context switches of every thread of `pid`.
function usage(pid) {
  let ticks = 0;
  let switches = 0;
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const fields = statFields(`/proc/${pid}/task/${task}/stat`);
      if (fields === undefined) continue;
      ticks += Number(fields[11]) + Number(fields[12]);
      const status = fs.readFileSync(`/proc/${pid}/task/${task}/status`, 'utf8');
      for (const match of status.matchAll(/^(?:non)?voluntary_ctxt_switches:\s+(\d+)$/gm)) switches += Number(match[1]);
    } catch {
      // A thread that ended between the listing and the read.
    }
  }
  return { ticks, switches, threads: fs.readdirSync(`/proc/${pid}/task`).length };
}

async function watch(what, pid) {
  await sleep(settleMs);
  const before = usage(pid);
  await sleep(seconds * 1000);
  const after = usage(pid);
  const cpuMsPerSecond = ((after.ticks - before.ticks) * 1000) / ticksPerSecond / seconds;
  const wakeUpsPerSecond = (after.switches - before.switches) / seconds;
  console.log(`${what.padEnd(34)} ${cpuMsPerSecond.toFixed(2).padStart(6)} ms/s CPU  ` +
    `${wakeUpsPerSecond.toFixed(1).padStart(7)} wake-ups/s  (${after.threads} threads)`);
  return { cpuMsPerSecond, wakeUpsPerSecond };
}

async function main() {
  const t = { after: (fn) => cleanups.push(fn) };
  const cleanups = [];
  try {
    console.log(`idle for ${seconds} s after ${settleMs / 1000} s (goals: <= 1 ms/s CPU, <= 30 wake-ups/s)`);
    const sandbox = await Sandbox.create(t);
    const baseline = new Program('sleep', ['1000'], { env: sandbox.env });
    cleanups.push(() => baseline.stop());
    await watch('baseline (sleep)', baseline.pid);

    const known = await describePlugins([fixtures.gain]);
    for (const panel of ['xfce4-panel', 'tint2']) {
      const panelSandbox = await Sandbox.create(t);
      const desktop = await PanelDesktop.start(t, panelSandbox, { panel });
      panelSandbox.writeSettings({ pluginLists: pluginListsXml({ native: known }) });
      const host = panelSandbox.start([], { env: desktop.env });
      cleanups.push(() => host.stop());
      const control = await connectControl(await listeningPort(host));
      cleanups.push(() => control.terminate());
      await watch(`host, no worker (${panel})`, host.pid);
      if (panel !== 'xfce4-panel') continue;
      const spare = workersOf(host).find(channelOpened);
      if (spare !== undefined) await watch('its spare worker, no plug-in', spare.pid);
      const worker = await openWorker(t, host, control);
      await worker.instantiate(fixtures.gain);
      await watch('worker, plug-in loaded, no blocks', worker.pid);
      await watch('host while that worker runs', host.pid);
    }
  } finally {
    for (const cleanup of cleanups.reverse()) await cleanup();
  }
}

main().then(() => process.exit(0), (error) => {
  console.error(error);
  process.exit(1);
});
