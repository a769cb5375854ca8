'use strict';
// Worker starts through the real host, as figures against baselines measured in the same run:
//
// - "startWorker" to its "port" reply with a worker launched ahead (the host's spare), over 20
//   workers, each request sent once the next spare is ready; next to it the C++ driver's
//   figures for a bare child process start and for a worker started directly.
// - A project load: 16 "startWorker" + "instantiatePlugin" of Debian plug-ins, all issued at
//   once, timed until all 16 answered "loaded", against the same 16 loaded one after another
//   (three rounds of each, alternating; medians).
//
//   scripts/test-desktop node bench/worker-start.js
const path = require('node:path');
const fs = require('node:fs');
const { setTimeout: sleep } = require('node:timers/promises');
const { Sandbox } = require('../tests/integration/lib/sandbox');
const { runProgram, isAlive } = require('../tests/integration/lib/processes');
const {
  startHost, connectControl, pluginListsXml, workersOf, channelOpened, workerOnPort, Client,
} = require('../tests/integration/lib/client');
const { describePlugins } = require('../tests/integration/lib/audio');

const runs = 20;
const rounds = 3;
const debianPlugins = [
  '3BandEQ', '3BandSplitter', 'AmplitudeImposer', 'CycleShifter', 'Kars', 'MVerb', 'MaBitcrush',
  'MaFreeverb', 'MaGigaverb', 'MaPitchshift', 'Nekobi', 'PingPongPan', 'SoulForce',
].map((name) => `/usr/lib/vst/${name}-vst.so`)
  .concat(['ZynAlienWah', 'ZynChorus', 'ZynEcho'].map((name) => `/usr/lib/vst/${name}.so`));

function percentile(values, fraction) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(fraction * sorted.length))];
}

const msSince = (start) => Number(process.hrtime.bigint() - start) / 1e6;
const startRequest = { op: 'startWorker', bufferSize: 128, sampleRate: 48000, architecture: 'native' };

// The host's one worker process that is none of `known`, once there is exactly one: its spare.
async function spareReady(host, known) {
  for (let i = 0; i < 500; i++) {
    const others = workersOf(host).filter((child) => !known.has(child.pid));
    // Ready once it has opened its end of the channel.
    if (others.length === 1 && channelOpened(others[0])) return others[0].pid;
    await sleep(10);
  }
  throw new Error('no spare worker became ready');
}

// Reads "port" replies off the control connection until `count` have come.
async function portReplies(control, count) {
  const replies = [];
  while (replies.length < count) {
    const reply = await control.nextJson('the port reply', 60000);
    if ('error' in reply) throw new Error(`startWorker answered ${JSON.stringify(reply)}`);
    if ('port' in reply) replies.push(reply);
  }
  return replies;
}

async function loadOn(reply, plugin) {
  const client = await Client.open(reply.port, { protocols: ['access_token', reply.bearerToken], timeoutMs: 60000 });
  client.send({ op: 'instantiatePlugin', pluginIdentifier: plugin });
  const answer = await client.nextJson('"loaded"', 60000);
  if (answer.event !== 'loaded') throw new Error(`${plugin}: ${JSON.stringify(answer)}`);
  return client;
}

async function endAll(host, clients) {
  const pids = workersOf(host).map((child) => child.pid);
  for (const client of clients) client.terminate();
  // Every worker but the spare ends once its client has gone.
  for (let i = 0; i < 500 && workersOf(host).length > 1; i++) await sleep(20);
  return pids;
}

async function projectLoad(host, control, together) {
  const started = process.hrtime.bigint();
  let clients;
  if (together) {
    for (let i = 0; i < debianPlugins.length; i++) control.send(startRequest);
    const replies = await portReplies(control, debianPlugins.length);
    clients = await Promise.all(replies.map((reply, i) => loadOn(reply, debianPlugins[i])));
  } else {
    clients = [];
    for (const plugin of debianPlugins) {
      control.send(startRequest);
      const [reply] = await portReplies(control, 1);
      clients.push(await loadOn(reply, plugin));
    }
  }
  const ms = msSince(started);
  const cpuMs = workersOf(host).reduce((sum, child) => sum + cpuNs(child.pid), 0) / 1e6;
  await endAll(host, clients);
  return { ms, cpuMs };
}

// Nanoseconds the process has run on a CPU, all threads.
function cpuNs(pid) {
  try {
    return Number(fs.readFileSync(`/proc/${pid}/schedstat`, 'utf8').split(' ')[0]);
  } catch {
    return 0;
  }
}

async function main() {
  const cleanups = [];
  const context = { after: (cleanup) => cleanups.push(cleanup) };
  const lines = [];
  try {
    const sandbox = await Sandbox.create(context);
    const known = await describePlugins(debianPlugins);
    const { host, port } = await startHost(sandbox, {
      settings: { pluginLists: pluginListsXml({ native: known }) }, control: false,
    });
    const control = await connectControl(port);

    const claimed = new Set();
    const times = [];
    for (let i = 0; i < runs; i++) {
      await spareReady(host, claimed);
      // The host keeps it once its launch has returned, a moment after the child is ready.
      await sleep(20);
      const started = process.hrtime.bigint();
      control.send(startRequest);
      const [reply] = await portReplies(control, 1);
      times.push(msSince(started));
      claimed.add((await workerOnPort(host, reply.port)).pid);
    }
    lines.push(`startWorker to "port" through the host, spare warm (${runs} workers): ` +
      `median ${percentile(times, 0.5).toFixed(2)} ms, p90 ${percentile(times, 0.9).toFixed(2)} ms`);
    // The idle workers end by themselves; wait for them before the project loads.
    for (let i = 0; i < 1000 && [...claimed].some(isAlive); i++) await sleep(20);

    const together = [];
    const oneByOne = [];
    for (let round = 0; round < rounds; round++) {
      together.push(await projectLoad(host, control, true));
      oneByOne.push(await projectLoad(host, control, false));
    }
    const median = (runs) => percentile(runs.map((run) => run.ms), 0.5);
    const describe = (runs) => `median ${median(runs).toFixed(0)} ms (` +
      `${runs.map((run) => `${run.ms.toFixed(0)} ms, workers' CPU ${run.cpuMs.toFixed(0)} ms`).join('; ')})`;
    lines.push(`project load of ${debianPlugins.length} Debian plug-ins: all at once ${describe(together)}; ` +
      `one after another ${describe(oneByOne)}; ratio ${(median(together) / median(oneByOne)).toFixed(2)}`);
    await control.close();
    lines.forEach((line) => console.log(line));
    const spareMedian = percentile(times, 0.5);
    const direct = await runProgram(path.resolve(__dirname, '..', 'build', 'bench', 'vadezi-bench-worker-start'),
      [String(runs)], { timeoutMs: 300000 });
    process.stdout.write(direct.stdout);
    const bare = direct.stdout.match(/bare child.*?median ([\d.]+) ms/i);
    if (bare) console.log(`spare start / bare child start: ${(spareMedian / Number(bare[1])).toFixed(2)}`);
  } finally {
    for (const cleanup of cleanups.reverse()) await cleanup();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
