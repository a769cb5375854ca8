'use strict';
// The diagnostic page (clients/demo) in headless chromium against a real host: it lists the
// stored plug-ins and a new scan's, plays a tone and a loop through Debian's and the project's
// plug-ins in real time (worklet, shared rings, dedicated worker), shows its worker's stats and
// why a worker ended, and a page from an origin the host does not accept cannot connect.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { fixtures } = require('../integration/lib/audio');
const {
  browserSuite, hostWithPlugins, openDemo, listedPlugins, loadInDemo, waitForLevel, text, plugins, artefacts,
} = require('./lib/browser');

const timeout = 120000;
const shared = browserSuite();
const { test } = shared;
test('the page is cross-origin isolated and lists the plug-ins, then a new scan\'s', { timeout }, async (t) => {
  // The stored list holds three plug-ins; the search path, copies of three fixtures, which
  // listing adds and a new scan keeps alone.
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'vadezi-scan-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const copies = ['gain', 'mono', 'sysex'].map((name) => {
    const copy = path.join(folder, path.basename(fixtures[name]));
    fs.copyFileSync(fixtures[name], copy);
    return copy;
  });
  const { port } = await hostWithPlugins(t, [plugins.eq, fixtures.gain, fixtures.vst3], { searchPaths: { vst: [folder] } });

  const page = await openDemo(t, shared, { port });
  assert.equal(await page.evaluate(() => crossOriginIsolated), true);
  assert.equal(await page.$eval('#status', (element) => element.dataset.state), 'connected', await text(page, '#status'));
  const listed = await listedPlugins(page);
  const stored = [plugins.eq, fixtures.gain, fixtures.vst3];
  assert.deepEqual(listed.map((entry) => entry.value).sort(), [...stored, ...copies].sort());
  assert.equal(listed.find((entry) => entry.value === fixtures.vst3).label, 'NimbrelTestPlugin — Nimbrel Test (VST3)');

  // The scan's progress reaches the bar's label; the bar goes once the new list is there.
  await page.evaluate(() => {
    window.scanned = [];
    new MutationObserver(() => window.scanned.push(document.getElementById('scan-name').textContent))
      .observe(document.getElementById('scan-name'), { childList: true, characterData: true, subtree: true });
  });
  await page.click('#rescan');
  await page.waitForFunction((count) => document.querySelectorAll('#plugins option').length === count &&
    document.getElementById('plugin-status').dataset.state === 'listed', { timeout: 60000 }, copies.length);
  assert.deepEqual((await listedPlugins(page)).map((entry) => entry.value).sort(), copies);
  // The scanner names the files it takes (all but the first one).
  const scanned = await page.evaluate(() => window.scanned);
  assert.ok(scanned.length > 0 && scanned.every((name) => copies.includes(name)), JSON.stringify(scanned));
  assert.equal(await page.$eval('#scan', (element) => element.hidden), true);
  assert.deepEqual(page.problems, []);
});

test('a tone plays in real time through Debian\'s 3 Band EQ and the test plug-ins, the loop too', { timeout }, async (t) => {
  const { port } = await hostWithPlugins(t, [plugins.eq, fixtures.gain, fixtures.vst3]);
  const page = await openDemo(t, shared, { port });
  // The tone's peak is 0.25. The gain fixture halves it, the test plug-in's default gain is 1,
  // and the EQ at its default settings leaves it about as it is.
  const cases = [
    { plugin: plugins.eq, accept: (level) => level > 0.125 && level < 0.5, expected: 'about 0.25' },
    { plugin: fixtures.gain, accept: (level) => Math.abs(level - 0.125) < 0.003, expected: '0.125' },
    { plugin: fixtures.vst3, accept: (level) => Math.abs(level - 0.25) < 0.005, expected: '0.25' },
  ];
  for (const { plugin, accept, expected } of cases) {
    await loadInDemo(page, plugin);
    await page.click('#tone');
    await waitForLevel(page, accept, `a tone through ${plugin} should peak at ${expected}`);
    if (plugin === plugins.eq) {
      fs.mkdirSync(artefacts, { recursive: true });
      const file = path.join(artefacts, 'browser-demo-3BandEQ.png');
      await page.screenshot({ path: file, fullPage: true });
      assert.deepEqual([...fs.readFileSync(file).subarray(0, 4)], [0x89, 0x50, 0x4e, 0x47], 'a PNG file');
    }
    await page.click('#stop');
    await waitForLevel(page, (level) => level < 1e-4, `silence after "Stop" through ${plugin}`);
  }

  // The loop (the gain fixture is still loaded): kicks of 0.6 come out at up to 0.3.
  await page.click('#loop');
  await waitForLevel(page, (level) => level > 0.01 && level <= 0.31, 'the loop through the gain fixture');
  t.diagnostic(`underruns: ${await text(page, '#underruns')}`);
  assert.deepEqual(page.problems, []);
});

test('the page shows its worker\'s stats while it plays, and why the worker ended', { timeout }, async (t) => {
  const { port } = await hostWithPlugins(t, [fixtures.gain, fixtures.vst3]);
  const page = await openDemo(t, shared, { port });
  await loadInDemo(page, fixtures.gain);
  const workerPort = Number((await text(page, '#worker-info')).match(/on port (\d+)/)[1]);
  // The controls below the worker's section stay where they are when its first stats come, a
  // moment after the load: a button that moves as it is clicked takes the click elsewhere.
  const editorButton = () => page.$eval('#editor-open', (button) => button.getBoundingClientRect().top + window.scrollY);
  const buttonAt = await editorButton();
  await page.click('#tone');
  // Blocks flow at the page's pace; the gain fixture takes a sliver of each block's time.
  await page.waitForFunction(() => /^mean \d+\.\d %, max \d+\.\d % of each block's time \(\d+ blocks\)$/
    .test(document.getElementById('stats-load').textContent), { timeout: 10000 });
  assert.equal(await text(page, '#stats-overruns'), '0');
  assert.equal(await text(page, '#stats-latency'), '0 samples');
  const scheduling = await text(page, '#stats-scheduling');
  assert.match(scheduling, /^(SCHED_(FIFO|RR) priority \d+ \((direct|through RealtimeKit)\)|normal priority: SCHED_FIFO: .+; RealtimeKit: .+)$/);
  t.diagnostic(`${await text(page, '#stats-load')}; ${scheduling}`);
  assert.equal(await editorButton(), buttonAt, 'the editor button where it was before the stats');

  // Loading another plug-in closes the first worker's connection, which ends it.
  await page.click('#stop');
  await loadInDemo(page, fixtures.vst3);
  await page.waitForFunction((ended) => document.getElementById('worker-ended').textContent === ended,
    { timeout: 15000 }, `The worker on port ${workerPort} ended: closed, hosting ${fixtures.gain}.`);
  assert.deepEqual(page.problems, []);
});

test('a page from an origin the host does not accept cannot connect', { timeout }, async (t) => {
  const { port } = await hostWithPlugins(t, [fixtures.gain]);

  const refused = await openDemo(t, shared, { port, origin: shared.otherOrigin });
  assert.equal(await refused.evaluate(() => crossOriginIsolated), true, 'the page itself loaded');
  assert.equal(await refused.$eval('#status', (element) => element.dataset.state), 'failed');
  assert.match(await refused.$eval('#status', (element) => element.dataset.code), /^(no-host|refused)$/);
  const failure = await refused.evaluate(async (hostPort) => {
    const { connectHost } = await import('/js/src/index.js');
    try {
      await connectHost({ ports: [hostPort], timeoutMs: 5000 });
      return 'connected';
    } catch (error) {
      return `${error.name} ${error.code}`;
    }
  }, port);
  assert.match(failure, /^VadeziError (no-host|refused)$/);

  // The same host meanwhile serves a page from the allowed origin.
  const allowed = await openDemo(t, shared, { port });
  assert.equal(await allowed.$eval('#status', (element) => element.dataset.state), 'connected');
  assert.equal((await listedPlugins(allowed)).length, 1);
});
