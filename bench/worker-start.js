'use strict';
// Time from a "startWorker" request on the control connection to its "port" reply, through
// the real host, over 20 workers; next to it, in the same run, the C++ driver's figures for
// a worker started directly and for a bare child process.
//
//   scripts/test-desktop node bench/worker-start.js
const path = require('node:path');
const { Sandbox } = require('../tests/integration/lib/sandbox');
const { runProgram } = require('../tests/integration/lib/processes');
const { startHost } = require('../tests/integration/lib/audio');

const runs = 20;

function percentile(values, fraction) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(fraction * sorted.length))];
}

async function main() {
  const cleanups = [];
  const context = { after: (cleanup) => cleanups.push(cleanup) };
  try {
    const sandbox = await Sandbox.create(context);
    const { control } = await startHost(sandbox);
    const times = [];
    for (let i = 0; i < runs; i++) {
      const started = process.hrtime.bigint();
      control.send({ op: 'startWorker', bufferSize: 128, sampleRate: 48000, architecture: 'native' });
      const reply = await control.nextJson('the port reply', 30000);
      if (!('port' in reply)) throw new Error(`startWorker answered ${JSON.stringify(reply)}`);
      times.push(Number(process.hrtime.bigint() - started) / 1e6);
    }
    console.log(`startWorker to "port" through the host (${runs} workers): ` +
      `median ${percentile(times, 0.5).toFixed(1)} ms, p90 ${percentile(times, 0.9).toFixed(1)} ms`);
  } finally {
    for (const cleanup of cleanups.reverse()) await cleanup();
  }
  const direct = await runProgram(path.resolve(__dirname, '..', 'build', 'bench', 'vadezi-bench-worker-start'),
    [String(runs)], { timeoutMs: 300000 });
  process.stdout.write(direct.stdout);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
