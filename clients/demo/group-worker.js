// The dedicated worker behind the page's chain of plug-ins: it owns a control connection of its
// own, the workers it starts there (one plug-in each) and their group, and turns each block the
// audio worklet pushed into one period of the group: one frame out, one back, whatever the
// number of plug-ins (or one message per worker when the host has no groups).
//
// In parallel every plug-in takes the block and the output is their mean. In series the chain
// runs as a pipeline: each plug-in takes what the one before it gave in the previous period, so
// that a period still needs a single frame; a chain of N adds N - 1 blocks of latency. A slot
// without a reply (late, busy) gives silence for that period.
//
// From the page:  { type: 'start', hostPort, plugins, layout, perWorker, sampleRate, toPlugin, fromPlugin, stats }
//                 { type: 'measure', seconds, perWorker }  { type: 'close' }
// To the page:    { type: 'loaded', mode }  { type: 'measured', mode, periods, incomplete, seconds }
//                 { type: 'failed', message }
// stats (Int32Array): periods served, slots without a reply.

import { connectHost, connectWorker } from '../js/src/index.js';
import { BlockRing, BLOCK, WRITE } from './ring.js';

const PERIODS = 0;
const MISSED = 1;

let host = null;
let members = [];
let group = null;
let running = false;
let closing = false;
let measuring = null; // resolves the pump's pause once a measurement is over
let pumpPaused = null; // resolves the measurement's wait for the pump to pause

// Per slot: the block it is sent (in series, its input is the previous slot's last output).
let blocks = [];
let layout = 'series';
const output = [new Float32Array(BLOCK), new Float32Array(BLOCK)];

/** Starts the workers one by one: a worker holds its port until it is connected to. */
async function startMembers(hostPort, plugins, sampleRate) {
  host = await connectHost({ ports: [hostPort] });
  for (const plugin of plugins) {
    const started = await host.startWorker({ bufferSize: BLOCK, sampleRate });
    const worker = await connectWorker(started);
    worker.addEventListener('end', () => { if (!closing) fail(new Error(`the worker of ${plugin} ended`)); });
    members.push({ worker, bearerToken: started.bearerToken, plugin });
  }
  await Promise.all(members.map(({ worker, plugin }) => worker.instantiate(plugin)));
}

function makeBlocks(count) {
  blocks = Array.from({ length: count }, (_, slot) => ({
    slot,
    block: { numSamples: BLOCK, inputs: [[new Float32Array(BLOCK), new Float32Array(BLOCK)]] },
  }));
  // In parallel every slot reads the same input.
  if (layout === 'parallel') for (const { block } of blocks) block.inputs = blocks[0].block.inputs;
}

// Takes one period's results into the output (and, in series, the next period's inputs).
function collect(results, stats) {
  let missed = 0;
  if (layout === 'parallel') {
    output[0].fill(0);
    output[1].fill(0);
    const share = 1 / results.length;
    for (const { status, reply } of results) {
      if (status !== 'ok') {
        missed++;
        continue;
      }
      for (let c = 0; c < 2; c++) {
        const from = reply.outputs[0][c];
        for (let i = 0; i < BLOCK; i++) output[c][i] += share * from[i];
      }
    }
  } else {
    // The period's frames are already encoded, so the inputs can take the next period's.
    for (let slot = 0; slot < results.length; slot++) {
      const { status, reply } = results[slot];
      const into = slot + 1 < results.length ? blocks[slot + 1].block.inputs[0] : output;
      if (status !== 'ok') missed++;
      for (let c = 0; c < 2; c++) {
        if (status === 'ok') into[c].set(reply.outputs[0][c]);
        else into[c].fill(0);
      }
    }
  }
  Atomics.add(stats, PERIODS, 1);
  if (missed > 0) Atomics.add(stats, MISSED, missed);
}

async function pump(toPlugin, fromPlugin, stats) {
  const input = blocks[0].block.inputs[0];
  // What the worklet pushed while the plug-ins loaded, or during a measurement, is stale.
  while (toPlugin.pop(input));
  while (running) {
    if (measuring !== null) {
      pumpPaused?.();
      await measuring;
      while (toPlugin.pop(input));
      continue;
    }
    const seen = Atomics.load(toPlugin.indices, WRITE);
    if (!toPlugin.pop(input)) {
      await toPlugin.waitForPush(seen, 200);
      continue;
    }
    collect(await group.process(blocks), stats);
    // A full ring means the worklet has stopped taking blocks (its context is suspended).
    fromPlugin.push(output);
  }
}

// Periods back to back for `seconds`, as fast as replies come, through the group or (with
// perWorker) one message per worker; the paced pump waits meanwhile.
async function measure({ seconds, perWorker }) {
  let resume;
  measuring = new Promise((resolve) => { resume = resolve; });
  await new Promise((resolve) => { pumpPaused = resolve; });
  pumpPaused = null;
  let through = group;
  try {
    if (perWorker && group.mode !== 'perWorker') through = await host.createGroup(members, { perWorker: true });
    // Only periods in which every slot replied count.
    let periods = 0;
    let incomplete = 0;
    const start = performance.now();
    const end = start + seconds * 1000;
    while (performance.now() < end) {
      const results = await through.process(blocks);
      if (results.every(({ status }) => status === 'ok')) {
        periods++;
      } else {
        incomplete++;
        // Slots still busy with a late block come back at once, without their worker's reply:
        // let that reply in before the next period.
        await new Promise((resolve) => setTimeout(resolve, 0));
      }
    }
    postMessage({ type: 'measured', mode: through.mode, periods, incomplete, seconds: (performance.now() - start) / 1000 });
  } finally {
    measuring = null;
    resume();
  }
}

async function start({ hostPort, plugins, layout: chosen, perWorker, sampleRate, toPlugin, fromPlugin, stats }) {
  layout = chosen;
  await startMembers(hostPort, plugins, sampleRate);
  group = await host.createGroup(members, { perWorker });
  makeBlocks(members.length);
  running = true;
  postMessage({ type: 'loaded', mode: group.mode });
  await pump(new BlockRing(toPlugin), new BlockRing(fromPlugin), new Int32Array(stats));
}

function fail(error) {
  if (closing) return; // closing the connections rejects the period on its way
  running = false;
  postMessage({ type: 'failed', message: error.message });
}

onmessage = ({ data }) => {
  switch (data.type) {
    case 'start':
      start(data).catch(fail);
      break;
    case 'measure':
      measure(data).catch(fail);
      break;
    case 'close':
      running = false;
      closing = true;
      group?.close();
      for (const { worker } of members) worker.close();
      host?.close();
      close();
      break;
  }
};
