'use strict';
// The client library (clients/js) inside a cross-origin-isolated page of the allowed origin,
// against real workers: audio blocks with MIDI and automation through the gain fixture and
// the VST3 test plug-in (see tests/plugins/README.md), a block the worker would refuse, and
// a state saved and loaded again, through the library and through the demo's buttons.

const assert = require('node:assert/strict');
const { fixtures, assertSamples } = require('../integration/lib/audio');
const { startedWorkersOf } = require('../integration/lib/client');
const { xdotool, withDesktopInput } = require('../integration/lib/desktop');
const { theEditorWindow, editorWindows } = require('../integration/lib/windows');
const { waitUntil } = require('../integration/lib/session');
const { browserSuite, hostWithPlugins, openDemo, loadInDemo, waitForLevel, waitForLine } = require('./lib/browser');

const timeout = 120000;
// The test plug-in's gain slider in its generic editor, in window coordinates.
const gainTrack = { left: 135, right: 288, y: 40 };
const shared = browserSuite();
const { test } = shared;

test('blocks with MIDI and automation through the library in the page', { timeout }, async (t) => {
  const { port } = await hostWithPlugins(t, [fixtures.gain, fixtures.vst3]);
  const page = await openDemo(t, shared, { port });
  const result = await page.evaluate(async ({ hostPort, gain, vst3 }) => {
    const { connectHost, connectWorker, BlockCodec } = await import('/js/src/index.js');
    const n = 128;
    const signal = (f) => Float32Array.from({ length: n }, (_, i) => f(i));
    const left = signal((i) => 0.5 * Math.sin((2 * Math.PI * 1000 * i) / 48000));
    const right = signal((i) => 0.25 + i / 1024);
    // Replies belong to the codec until the next decode: keep copies.
    const copy = (reply) => ({
      blockId: reply.blockId,
      midi: reply.midi.map(({ offset, bytes }) => ({ offset, bytes: [...bytes] })),
      outputs: reply.outputs.map((bus) => bus.map((channel) => [...channel])),
    });
    const gainOf = (...values) => ({ index: 0, segments: [{ startTick: 0, values }] });
    const host = await connectHost({ ports: [hostPort] });
    const codec = new BlockCodec({ maxSamples: n });
    const open = async (plugin) => {
      const worker = await connectWorker(await host.startWorker({ bufferSize: n, sampleRate: 48000 }));
      await worker.instantiate(plugin);
      return worker;
    };
    try {
      const fixture = await open(gain);
      // Its one parameter does not change the sound; it takes no MIDI and sends none.
      const halved = copy(await fixture.process(codec, {
        numSamples: n, inputs: [[left, right]], automations: [{ index: 0, segments: [{ startTick: 0, values: [0.9] }] }],
        midi: [{ offset: 3, bytes: [0x90, 60, 100] }],
      }));
      fixture.close();

      const plugin = await open(vst3);
      const split = copy(await plugin.process(codec, {
        numSamples: n, stride: 64, inputs: [[left, right]], automations: [gainOf(1, 0.5)],
        midi: [{ offset: 74, bytes: [0x90, 62, 100] }, { offset: 5, bytes: [0x90, 60, 100] }, { offset: 127, bytes: [0x80, 60, 0] }],
      }));
      // Blocks in a row, each with a gain of its own: each reply answers its own block.
      const run = [];
      for (let k = 1; k <= 16; k++) {
        const reply = await plugin.process(codec, { numSamples: n, inputs: [[left, right]], automations: [gainOf(k / 16)] });
        run.push({ blockId: reply.blockId, gain: reply.outputs[0][1][n - 1] / right[n - 1] });
      }
      let refused = 'sent';
      try {
        await plugin.process(codec, { numSamples: 100, stride: 64, inputs: [[left.subarray(0, 100), right.subarray(0, 100)]] });
      } catch (error) {
        refused = `${error.name} ${error.code}`;
      }
      const after = copy(await plugin.process(codec, { numSamples: n, inputs: [[left, right]] }));
      return { left: [...left], right: [...right], halved, split, run, refused, after };
    } finally {
      host.close();
    }
  }, { hostPort: port, gain: fixtures.gain, vst3: fixtures.vst3 });
  const { left, right, halved, split, run, refused, after } = result;

  assertSamples(halved.outputs[0][0], (i) => left[i] * 0.5, 'gain fixture left');
  assertSamples(halved.outputs[0][1], (i) => right[i] * 0.5, 'gain fixture right');
  assert.deepEqual(halved.midi, []);

  // The gain changes at sample 64; the aux bus carries half the main output; MIDI is echoed
  // with its offsets, in order.
  const factor = (i) => (i < 64 ? 1 : 0.5);
  assertSamples(split.outputs[0][0], (i) => left[i] * factor(i), 'main left');
  assertSamples(split.outputs[0][1], (i) => right[i] * factor(i), 'main right');
  assertSamples(split.outputs[1][0], (i) => left[i] * factor(i) * 0.5, 'aux left');
  assert.deepEqual(split.midi, [
    { offset: 5, bytes: [0x90, 60, 100] }, { offset: 74, bytes: [0x90, 62, 100] }, { offset: 127, bytes: [0x80, 60, 0] },
  ]);

  assert.deepEqual(run.map(({ blockId }) => blockId - split.blockId), Array.from({ length: 16 }, (_, k) => k + 1));
  run.forEach(({ gain }, k) => assert.ok(Math.abs(gain - (k + 1) / 16) < 1e-5, `block ${k}: gain ${gain}`));

  // A block that is no multiple of its stride never leaves the page; the worker carries on
  // with the last gain.
  assert.equal(refused, 'VadeziError invalid-block');
  assertSamples(after.outputs[0][0], (i) => left[i], 'the block after the refused one');
});

test('a state saved and loaded again, through the library and through the demo\'s buttons', { timeout }, async (t) => {
  const { sandbox, host, port } = await hostWithPlugins(t, [fixtures.vst3]);
  const page = await openDemo(t, shared, { port });

  await t.test('the library: a state kept at gain 0.3 brings 0.3 back after a change to 0.9', async () => {
    const result = await page.evaluate(async ({ hostPort, vst3 }) => {
      const { connectHost, connectWorker, BlockCodec } = await import('/js/src/index.js');
      const n = 128;
      const touchIndex = 2; // the plug-in copies it into its gain, as a user's edit
      const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
      const host = await connectHost({ ports: [hostPort] });
      try {
        const worker = await connectWorker(await host.startWorker({ bufferSize: n, sampleRate: 48000 }));
        await worker.instantiate(vst3);
        const states = [];
        worker.addEventListener('state', (event) => states.push(event.detail));
        const codec = new BlockCodec({ maxSamples: n });
        const ones = new Float32Array(n).fill(1);
        const block = (automations = []) => worker.process(codec, { numSamples: n, inputs: [[ones, ones]], automations });
        const until = async (check) => {
          for (const deadline = Date.now() + 10000; Date.now() < deadline; await sleep(20)) if (await check()) return true;
          return false;
        };
        const gainBecomes = (gain) => until(async () => Math.abs((await block()).outputs[0][0][0] - gain) < 1e-4);
        const touch = (value) => block([{ index: touchIndex, segments: [{ startTick: 0, values: [value] }] }]);

        // Sets the gain as a user would; the worker sends the state once the change settles.
        const change = async (gain) => {
          const before = states.length;
          await touch(gain);
          return await gainBecomes(gain) && await until(() => states.length > before);
        };
        const changed = await change(0.3);
        const kept = states.at(-1);
        // (A state equal to the one the worker sent last would not be loaded again.)
        const changedAgain = await change(0.9);
        worker.loadState(kept.encodedState);
        const restored = await gainBecomes(0.3);
        return { changed, periodic: kept.periodic, stateType: typeof kept.encodedState, changedAgain, restored };
      } finally {
        host.close();
      }
    }, { hostPort: port, vst3: fixtures.vst3 });
    assert.deepEqual(result, {
      changed: true, periodic: false, stateType: 'string', changedAgain: true, restored: true,
    });
  });

  await t.test('the demo: "Save state" keeps a gain set in the editor, which "Reload state" brings back after a page reload', async () => {
    // The tone peaks at 0.25 times the plug-in's gain, which starts at 1.
    const atDefault = (level) => Math.abs(level - 0.25) < 0.005;
    // The library's worker above may still run in the same host: the demo's is the new one.
    const earlier = new Set(startedWorkersOf(host).map((worker) => worker.pid));
    await loadInDemo(page, fixtures.vst3);
    const started = startedWorkersOf(host).filter((worker) => !earlier.has(worker.pid));
    assert.equal(started.length, 1, 'the demo started one worker');
    const { pid } = started[0];
    await page.click('#tone');
    await waitForLevel(page, atDefault, 'the tone at the default gain');

    // The gain set as a user would: a click at 40 % of its slider's track in the editor.
    await page.click('#editor-open');
    const window = await theEditorWindow(sandbox, pid);
    await waitForLine(page, '#events', /^editor moved to /);
    await withDesktopInput(() => xdotool(sandbox, ['mousemove', '--window', String(window),
      String(gainTrack.left + Math.round(0.4 * (gainTrack.right - gainTrack.left))), String(gainTrack.y), 'click', '1']));
    await waitForLine(page, '#events', /^parameter \d+ "Gain" touched$/);
    const set = await waitForLevel(page, (level) => level > 0.05 && level < 0.15, 'the tone at the gain set');
    await page.click('#editor-close');
    await waitUntil(async () => (await editorWindows(sandbox, pid)).length === 0, 'the editor window gone', 10000);
    await page.click('#save');
    await page.waitForSelector('#state-info[data-state="kept"]', { timeout: 10000 });
    await waitForLine(page, '#events', /^state$/);

    await page.reload();
    await loadInDemo(page, fixtures.vst3);
    await page.click('#tone');
    await waitForLevel(page, atDefault, 'the tone at the default gain after the reload');
    await page.waitForSelector('#reload:not([disabled])');
    const mark = host.stderr.length;
    await page.click('#reload');
    await waitForLine(page, '#events', /^state sent back$/);
    const reached = await host.until(() => host.stderr.slice(mark).find((line) =>
      /Loading state!|Not reloading state equal to last saved state/.test(line)), 'the state reaching the worker', 10000);
    assert.match(reached, /Loading state!/);
    await waitForLevel(page, (level) => Math.abs(level - set) < 0.005, `the tone back at the gain set (${set.toFixed(4)})`);
    assert.deepEqual(page.problems, []);
  });
});
