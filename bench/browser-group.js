'use strict';
// Many plug-ins from one page in real time: the diagnostic page's chain (clients/demo/chain.js,
// group-worker.js) in headless chromium, cross-origin isolated, against a real host. The audio
// takes the page's own path: the AudioWorklet, the shared rings and the dedicated worker that
// sends one group frame per 128-sample period. For 1, 8, 16, 32 and 64 gain fixture workers in
// parallel, then 16 of Debian's VST2 effects in series, it reports:
//
// - paced: a 440 Hz tone played for the given time (default 30 s); underruns (a block not back
//   when the worklet needed it), and how many of them fell in a second where this process's own
//   timer was late by more than 10 ms (the machine stalled), periods per second, slots without
//   a reply in time;
// - unpaced: periods back to back from the dedicated worker for up to 10 s (those in which every
//   slot replied; the others, with a slot late or busy, are counted apart), one frame per period,
//   and in the same run one message per worker (the path for hosts without groups), whose ratio
//   is the group's gain;
// - the CPU time each period of the unpaced group run took in chromium (all its processes), in
//   the host (whose group thread serves the frame) and in the workers, so that the unpaced rate
//   can be set against what the machine's cores can give: at 32 workers, how many cores 1,125
//   periods/s would keep busy.
//
// Goals: 32 workers play with no underrun outside the machine's stalls, and unpaced they serve at
// least 3 times real time (1,125 periods/s at 48 kHz).
//
//   scripts/test-desktop node bench/browser-group.js [seconds, default 30]
const { fixtures } = require('../tests/integration/lib/audio');
const { hostWithPlugins, launchBrowser, allowedOrigin } = require('../tests/browser/lib/browser');
const { serve } = require('../clients/demo/serve');
const { descendantsOf, statFields } = require('../tests/integration/lib/processes');
const os = require('node:os');

const seconds = Number(process.argv[2] ?? 30);
const unpacedSeconds = Math.min(seconds, 10);
const warmUpMs = 2000;
const stallMs = 10;
const realTime = 48000 / 128;

const debianPlugins = [
  ...['3BandEQ', '3BandSplitter', 'AmplitudeImposer', 'CycleShifter', 'MVerb', 'MaBitcrush', 'MaFreeverb',
    'MaGigaverb', 'PingPongPan', 'SoulForce'].map((name) => `/usr/lib/vst/${name}-vst.so`),
  ...['compressor-stereo', 'gate-stereo', 'limiter-stereo', 'para-equalizer-x16-stereo', 'slap-delay-stereo',
    'comp-delay-stereo'].map((name) => `/usr/lib/vst/lsp-plugins/${name}.so`),
];

const runs = [
  ...[1, 8, 16, 32, 64].map((count) => ({ name: `${count} gain`, count, plugins: [fixtures.gain], layout: 'parallel' })),
  { name: '16 Debian', count: 16, plugins: debianPlugins, layout: 'series' },
];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// CPU seconds (user and system) that `pids` have used, each counted while it runs.
function cpuSeconds(pids) {
  let ticks = 0;
  for (const pid of pids) {
    // A process that ended between the listing and the read counts nothing.
    const fields = statFields(`/proc/${pid}/stat`);
    if (fields !== undefined) ticks += Number(fields[11]) + Number(fields[12]);
  }
  return ticks / 100; // USER_HZ
}

// CPU seconds so far of chromium, the host process and the host's children (the workers).
function cpuByPart(hostPid, browserPid) {
  return {
    browser: cpuSeconds([browserPid, ...descendantsOf(browserPid)]),
    host: cpuSeconds([hostPid]),
    workers: cpuSeconds(descendantsOf(hostPid)),
  };
}

// Seconds (since the epoch, whole) in which this process's 2 ms timer came more than stallMs late.
function watchStalls() {
  const stalled = new Set();
  let last = performance.now();
  const timer = setInterval(() => {
    const now = performance.now();
    if (now - last > 2 + stallMs) stalled.add(Math.floor(Date.now() / 1000));
    last = now;
  }, 2);
  return { stalled, stop: () => clearInterval(timer) };
}

const read = (page) => page.evaluate(() => ({
  underruns: Number(document.getElementById('chain-underruns').textContent),
  periods: Number(document.getElementById('chain-periods').textContent),
  missed: Number(document.getElementById('chain-missed').textContent),
  at: performance.now(),
}));

async function startChain(page, run) {
  await page.evaluate((plugins) => {
    for (const option of document.getElementById('chain-plugins').options) option.selected = plugins.includes(option.value);
    document.getElementById('chain-plugins').dispatchEvent(new Event('change'));
  }, run.plugins);
  await page.$eval('#chain-count', (input, value) => { input.value = value; }, String(run.count));
  await page.select('#chain-layout', run.layout);
  await page.click('#chain-start');
  await page.waitForSelector('#chain-status[data-state="loaded"], #chain-status[data-state="failed"]', { timeout: 300000 });
  const status = await page.$eval('#chain-status', (element) => ({ state: element.dataset.state, mode: element.dataset.mode, text: element.textContent }));
  if (status.state !== 'loaded') throw new Error(`${run.name}: ${status.text}`);
  return status.mode;
}

// Plays the tone for `seconds`; underruns counted each second, to set them against stalls.
async function paced(page) {
  await page.click('#chain-tone');
  await sleep(warmUpMs);
  const watch = watchStalls();
  const first = await read(page);
  let previous = first;
  let duringStalls = 0;
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    await sleep(1000);
    const now = await read(page);
    const second = Math.floor(Date.now() / 1000);
    if (now.underruns > previous.underruns && (watch.stalled.has(second) || watch.stalled.has(second - 1))) {
      duringStalls += now.underruns - previous.underruns;
    }
    previous = now;
  }
  watch.stop();
  await page.click('#chain-stop');
  return {
    underruns: previous.underruns - first.underruns,
    duringStalls,
    stalls: watch.stalled.size,
    perSecond: ((previous.periods - first.periods) * 1000) / (previous.at - first.at),
    missed: previous.missed - first.missed,
  };
}

// `cpu` (optional) is read before and after: it gives CPU µs per measured period for each part.
async function unpaced(page, perWorker, cpu) {
  const cpuBefore = cpu?.();
  const startedAt = performance.now();
  await page.$eval('#chain-seconds', (input, value) => { input.value = value; }, String(unpacedSeconds));
  await page.$eval('#chain-measure-per-worker', (box, checked) => { box.checked = checked; }, perWorker);
  await page.click('#chain-measure');
  await page.waitForSelector('#chain-measured[data-state="measured"], #chain-status[data-state="failed"]',
    { timeout: (unpacedSeconds + 60) * 1000 });
  const { mode, periodsPerSecond, incomplete } = await page.$eval('#chain-measured', (element) => ({ ...element.dataset }));
  if (mode === undefined) throw new Error(await page.$eval('#chain-status', (element) => element.textContent));
  const result = { mode, perSecond: Number(periodsPerSecond), incomplete: Number(incomplete) };
  if (cpu !== undefined) {
    // The page counts periods over its measuring time only; the CPU read here also covers the
    // second or so of clicks around it, so it is scaled to the measuring time. Those moments
    // are quieter than the measurement, which makes the figures a lower bound.
    const cpuAfter = cpu();
    const periods = result.perSecond * unpacedSeconds;
    const elapsed = (performance.now() - startedAt) / 1000;
    result.cpuPerPeriod = Object.fromEntries(Object.keys(cpuAfter).map((part) =>
      [part, ((cpuAfter[part] - cpuBefore[part]) * 1e6 * unpacedSeconds) / elapsed / periods]));
  }
  return result;
}

async function main() {
  if (!(seconds > 0)) throw new Error('usage: node bench/browser-group.js [seconds]');
  const cleanups = [];
  const context = { after: (cleanup) => cleanups.push(cleanup) };
  try {
    const { host, port } = await hostWithPlugins(context, [fixtures.gain, ...debianPlugins]);
    const pages = await serve({ port: Number(new URL(allowedOrigin).port) });
    cleanups.push(() => new Promise((resolve) => pages.close(resolve)));
    const launched = await launchBrowser({ networkEnabled: false });
    cleanups.push(() => launched.close());
    const cpu = () => cpuByPart(host.pid, launched.browser.process().pid);

    const page = await launched.browser.newPage();
    page.on('pageerror', (error) => console.error(`page error: ${error.message}`));
    await page.goto(`${allowedOrigin}/demo/?port=${port}&rate=48000`);
    await page.waitForSelector('#plugin-status[data-state="listed"]', { timeout: 60000 });
    if (!(await page.evaluate(() => crossOriginIsolated))) throw new Error('the page is not cross-origin isolated: no shared rings');

    console.log(`The demo page's chain in headless chromium, 128-sample periods (${realTime} periods/s is real time at 48 kHz); ` +
      `paced ${seconds} s after ${warmUpMs / 1000} s, unpaced ${unpacedSeconds} s each way:`);
    console.log('  run        path   underruns (in stalls, stalled s)  paced/s  slots missed  unpaced group/s (incomplete)  ×real  one msg per worker/s (incomplete)  gain');
    const results = {};
    for (const run of runs) {
      const mode = await startChain(page, run);
      const play = await paced(page);
      const group = await unpaced(page, false, cpu);
      const each = await unpaced(page, true);
      await page.click('#chain-end');
      results[run.name] = { play, group, each };
      console.log(`  ${run.name.padEnd(10)} ${mode.padEnd(6)} ${String(play.underruns).padStart(9)} ${`(${play.duringStalls}, ${play.stalls})`.padEnd(23)}` +
        `${play.perSecond.toFixed(0).padStart(7)}  ${String(play.missed).padStart(12)}` +
        `  ${group.perSecond.toFixed(0).padStart(15)} ${`(${group.incomplete})`.padStart(12)}  ${(group.perSecond / realTime).toFixed(2).padStart(5)}` +
        `  ${each.perSecond.toFixed(0).padStart(20)} ${`(${each.incomplete})`.padStart(12)}  ${(group.perSecond / each.perSecond).toFixed(2).padStart(4)}`);
      const { browser, host: hostCpu, workers } = group.cpuPerPeriod;
      console.log(`             CPU per unpaced period: chromium ${browser.toFixed(0)} µs, host ${hostCpu.toFixed(0)} µs, ` +
        `workers ${workers.toFixed(0)} µs (${(workers / run.count).toFixed(1)} µs each)`);
    }
    const at32 = results['32 gain'];
    const outsideStalls = at32.play.underruns - at32.play.duringStalls;
    console.log(`  goal: 32 workers in real time with no underrun outside stalls: ${outsideStalls === 0 ? 'met' : `missed (${outsideStalls})`} ` +
      `(${at32.play.underruns} underruns; the machine stalled in ${at32.play.stalls} of ${seconds} s)`);
    console.log(`  goal: 32 workers unpaced at least 3× real time (1125/s): ${at32.group.perSecond >= 3 * realTime ? 'met' : 'missed'} ` +
      `(${at32.group.perSecond.toFixed(0)}/s, ${(at32.group.perSecond / at32.each.perSecond).toFixed(2)}× one message per worker)`);
    const cpuPerPeriod = Object.values(at32.group.cpuPerPeriod).reduce((sum, part) => sum + part, 0);
    console.log(`  at 32 workers a period took ${cpuPerPeriod.toFixed(0)} µs of CPU: 1125 periods/s would keep ` +
      `${((cpuPerPeriod * 3 * realTime) / 1e6).toFixed(2)} cores busy, and this machine has ${os.availableParallelism()}`);
  } finally {
    for (const cleanup of cleanups.reverse()) await cleanup();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
