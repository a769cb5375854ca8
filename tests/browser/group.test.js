'use strict';
// The diagnostic page's chain of plug-ins in headless chromium against a real host: a tone
// through several workers in series and in parallel, one frame per period through the host's
// group or one message per worker, on the worklet's path, and the unpaced measurement.

const assert = require('node:assert/strict');
const { fixtures } = require('../integration/lib/audio');
const fs = require('node:fs');
const path = require('node:path');
const { browserSuite, hostWithPlugins, openDemo, listedPlugins, waitForLevel, text, artefacts } = require('./lib/browser');

const timeout = 120000;
const shared = browserSuite();
const { test } = shared;

const chainMeter = { meter: '#chain-level', underruns: '#chain-underruns' };
const waitForChainLevel = (page, accept, what) => waitForLevel(page, accept, what, chainMeter);

async function startChain(page, { count, layout, perWorker }) {
  await page.$eval('#chain-count', (input, value) => { input.value = value; }, String(count));
  await page.select('#chain-layout', layout);
  await page.$eval('#chain-per-worker', (box, checked) => { box.checked = checked; }, perWorker);
  await page.click('#chain-start');
  await page.waitForSelector('#chain-status[data-state="loaded"], #chain-status[data-state="failed"]', { timeout: 60000 });
  assert.equal(await page.$eval('#chain-status', (element) => element.dataset.state), 'loaded', await text(page, '#chain-status'));
  return page.$eval('#chain-status', (element) => element.dataset.mode);
}

test('a tone plays through a chain of gain fixtures, in series and in parallel, on both paths', { timeout }, async (t) => {
  const { port } = await hostWithPlugins(t, [fixtures.gain]);
  const page = await openDemo(t, shared, { port });
  await listedPlugins(page);
  // The tone peaks at 0.25; each gain fixture halves it. In parallel the output is the mean.
  const cases = [
    { count: 3, layout: 'series', perWorker: false, mode: 'group', peak: 0.25 / 8 },
    { count: 4, layout: 'parallel', perWorker: false, mode: 'group', peak: 0.125 },
    { count: 2, layout: 'series', perWorker: true, mode: 'perWorker', peak: 0.0625 },
  ];
  for (const c of cases) {
    const what = `${c.count} in ${c.layout}, ${c.mode}`;
    assert.equal(await startChain(page, c), c.mode, what);
    await page.click('#chain-tone');
    await waitForChainLevel(page, (level) => Math.abs(level - c.peak) < 0.02 * c.peak, `${what} should peak at ${c.peak}`);
    // About 375 periods a second at 48 kHz (the page's context may run at 44.1 kHz: 345),
    // counted here over 2 s of playing: the page's own rate may still hold a second that
    // began before the tone.
    const periods = async () => ({ count: Number(await text(page, '#chain-periods')), at: performance.now() });
    const first = await periods();
    await new Promise((resolve) => setTimeout(resolve, 2000));
    const last = await periods();
    const rate = Math.round(((last.count - first.count) * 1000) / (last.at - first.at));
    assert.ok(rate > 300 && rate < 420, `${what}: ${rate} periods/s`);
    if (c.layout === 'parallel') {
      fs.mkdirSync(artefacts, { recursive: true });
      await page.screenshot({ path: path.join(artefacts, 'browser-demo-chain.png'), fullPage: true });
    }
    await page.click('#chain-stop');
    await waitForChainLevel(page, (level) => level < 1e-4, `silence after "Stop", ${what}`);
  }

  await t.test('the unpaced measurement runs faster than real time and names its path', async () => {
    for (const perWorker of [false, true]) {
      await page.$eval('#chain-seconds', (input) => { input.value = '1'; });
      await page.$eval('#chain-measure-per-worker', (box, checked) => { box.checked = checked; }, perWorker);
      await page.click('#chain-measure');
      await page.waitForSelector('#chain-measured[data-state="measured"]', { timeout: 10000 });
      const { mode, periodsPerSecond } = await page.$eval('#chain-measured', (element) => ({ ...element.dataset }));
      // The last case's chain had no group to begin with.
      assert.equal(mode, 'perWorker');
      assert.ok(Number(periodsPerSecond) > 400, `${periodsPerSecond} periods/s`);
    }
    const mode = await startChain(page, { count: 2, layout: 'parallel', perWorker: false });
    assert.equal(mode, 'group');
    await page.$eval('#chain-measure-per-worker', (box) => { box.checked = false; });
    await page.click('#chain-measure');
    await page.waitForSelector('#chain-measured[data-state="measured"]', { timeout: 10000 });
    assert.equal(await page.$eval('#chain-measured', (element) => element.dataset.mode), 'group');
  });
  assert.deepEqual(page.problems, []);
});
