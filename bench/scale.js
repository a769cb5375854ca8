'use strict';
// Many workers at once, each fed by its own client at the real pace of 128-sample stereo blocks
// at 48 kHz: one request every 2.667 ms per worker, sent by the clock whether or not the
// previous reply has come. For 1, 8, 16 and 32 workers hosting the VST2 gain fixture, then a
// Debian plug-in, it prints deadline misses (a reply later than one block period after its
// request, or none at all), the round trip's p99 and p99.9, the host's, the workers' and the
// driver's CPU time per block, the workers' memory (PSS) and, for the Debian plug-in, the
// largest count without a miss.
//
//   scripts/test-desktop chrt -f 6 node bench/scale.js [seconds, default 30] [Debian plug-in, default /usr/lib/vst/3BandEQ-vst.so]
//
// This script starts the host with both plug-ins in its lists; the clients are the C++ driver
// build/bench/vadezi-bench-scale, whose own cost per block stays small next to the workers'.
// The workers' audio threads run at SCHED_FIFO 5; a browser's audio thread runs at realtime
// priority too, so the driver asks for SCHED_FIFO 6 (chrt above hands it on as well) and says
// on its first line which policy it got.
const path = require('node:path');
const { Sandbox } = require('../tests/integration/lib/sandbox');
const { origin, startHost, pluginListsXml } = require('../tests/integration/lib/client');
const { fixtures, describePlugins } = require('../tests/integration/lib/audio');
const { runProgram } = require('../tests/integration/lib/processes');

const driver = path.resolve(__dirname, '..', 'build', 'bench', 'vadezi-bench-scale');

async function main() {
  const seconds = Number(process.argv[2] ?? 30);
  const debianPlugin = process.argv[3] ?? '/usr/lib/vst/3BandEQ-vst.so';
  if (!(seconds > 0)) throw new Error('usage: node bench/scale.js [seconds] [Debian plug-in]');
  const plugins = [fixtures.gain, debianPlugin];
  const cleanups = [];
  const context = { after: (cleanup) => cleanups.push(cleanup) };
  try {
    const sandbox = await Sandbox.create(context);
    const known = await describePlugins(plugins);
    const { host, port } = await startHost(sandbox, {
      settings: { pluginLists: pluginListsXml({ native: known }) }, control: false,
    });
    // Four runs per plug-in, each the streaming time plus up to a minute for its workers to
    // start, load and end.
    const timeoutMs = plugins.length * 4 * (seconds + 60) * 1000;
    const result = await runProgram(driver, [String(host.pid), String(port), origin, String(seconds), ...plugins],
      { timeoutMs });
    process.stdout.write(result.stdout);
    if (result.code !== 0) throw new Error(`${path.basename(driver)} ended with ${result.code ?? result.signal}: ${result.stderr}`);
  } finally {
    for (const cleanup of cleanups.reverse()) await cleanup();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
