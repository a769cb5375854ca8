'use strict';
// One 128-sample stereo block's round trip as a web app sees it: in headless chromium, a
// cross-origin-isolated page of the allowed origin (whose performance.now() is then precise to
// a few microseconds) sends blocks through the client library to a worker of the real host
// hosting the VST2 gain fixture, and, in the same run and the same page, the same frames to a
// bare WebSocket echo server (node, `ws`). The two alternate in rounds, so that a slower
// stretch of the machine falls on both. Goal: the worker's median at most 1.1 times the echo's.
//
//   scripts/test-desktop node bench/browser-roundtrip.js [blocks per round]
const path = require('node:path');
const { createRequire } = require('node:module');
const { fixtures } = require('../tests/integration/lib/audio');
const { hostWithPlugins, launchBrowser, allowedOrigin } = require('../tests/browser/lib/browser');
const { serve } = require('../clients/demo/serve');

const { WebSocketServer } = createRequire(path.join(__dirname, '..', 'tests', 'browser', 'package.json'))('ws');

const blocksPerRound = Number(process.argv[2] ?? 1000);
const rounds = 4;
const warmUp = 200;

function percentile(values, fraction) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(fraction * sorted.length))];
}

// Runs in the page: the round trips through the worker and through the echo server, in ms.
async function measure({ hostPort, echoPort, plugin, blocksPerRound, rounds, warmUp }) {
  const { connectHost, connectWorker, BlockCodec } = await import('/js/src/index.js');
  const n = 128;
  const channel = (frequency) => Float32Array.from({ length: n }, (_, i) => 0.5 * Math.sin((2 * Math.PI * frequency * i) / 48000));
  // One stereo bus each way, so that request and reply are frames of about the same size.
  const block = { numSamples: n, numOutputs: 1, inputs: [[channel(1000), channel(300)]] };
  const codec = new BlockCodec({ maxSamples: n, maxOutputs: 1 });

  const host = await connectHost({ ports: [hostPort] });
  const worker = await connectWorker(await host.startWorker({ bufferSize: n, sampleRate: 48000 }));
  await worker.instantiate(plugin);

  const echo = new WebSocket(`ws://127.0.0.1:${echoPort}/`);
  echo.binaryType = 'arraybuffer';
  await new Promise((resolve, reject) => {
    echo.onopen = resolve;
    echo.onerror = () => reject(new Error('the echo server did not answer'));
  });
  let echoed = null;
  echo.onmessage = () => echoed();

  const trips = {
    worker: () => worker.process(codec, block),
    echo: () => new Promise((resolve) => {
      echoed = resolve;
      echo.send(codec.encode(block));
    }),
  };
  const times = { worker: [], echo: [] };
  for (const name of Object.keys(trips)) for (let i = 0; i < warmUp; i++) await trips[name]();
  for (let round = 0; round < rounds; round++) {
    for (const name of Object.keys(trips)) {
      for (let i = 0; i < blocksPerRound; i++) {
        const start = performance.now();
        await trips[name]();
        times[name].push(performance.now() - start);
      }
    }
  }
  echo.close();
  worker.close();
  host.close();
  return { isolated: crossOriginIsolated, requestBytes: codec.encode(block).length, times };
}

async function main() {
  const cleanups = [];
  const context = { after: (cleanup) => cleanups.push(cleanup) };
  try {
    const { port } = await hostWithPlugins(context, [fixtures.gain]);
    const echoServer = new WebSocketServer({ host: '127.0.0.1', port: 0 });
    cleanups.push(() => new Promise((resolve) => echoServer.close(resolve)));
    echoServer.on('connection', (socket) => socket.on('message', (data, binary) => socket.send(data, { binary })));
    await new Promise((resolve) => echoServer.once('listening', resolve));
    const pages = await serve({ port: Number(new URL(allowedOrigin).port) });
    cleanups.push(() => new Promise((resolve) => pages.close(resolve)));
    const launched = await launchBrowser({ networkEnabled: false });
    cleanups.push(() => launched.close());

    const page = await launched.browser.newPage();
    await page.goto(`${allowedOrigin}/demo/?port=${port}`);
    const { isolated, requestBytes, times } = await page.evaluate(measure, {
      hostPort: port, echoPort: echoServer.address().port, plugin: fixtures.gain, blocksPerRound, rounds, warmUp,
    });
    if (!isolated) throw new Error('the page is not cross-origin isolated: its clock is coarse');

    const us = (ms) => `${(ms * 1000).toFixed(0)} us`;
    const figures = (name) => ({ median: percentile(times[name], 0.5), p99: percentile(times[name], 0.99) });
    const worker = figures('worker');
    const echo = figures('echo');
    console.log(`One 128-sample stereo block (${requestBytes}-byte frames) from headless chromium, ` +
      `${rounds} rounds of ${blocksPerRound} blocks each way:`);
    console.log(`  through a worker hosting the gain fixture: median ${us(worker.median)}, p99 ${us(worker.p99)}`);
    console.log(`  bare WebSocket echo server (node ws):      median ${us(echo.median)}, p99 ${us(echo.p99)}`);
    const ratio = worker.median / echo.median;
    console.log(`  ratios: median ${ratio.toFixed(2)} (goal <= 1.1: ${ratio <= 1.1 ? 'met' : 'missed'}), ` +
      `p99 ${(worker.p99 / echo.p99).toFixed(2)}`);
  } finally {
    for (const cleanup of cleanups.reverse()) await cleanup();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
