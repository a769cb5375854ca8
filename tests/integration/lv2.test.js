'use strict';
// LV2 plug-ins through the whole round, with Debian's bundles: found by a scan of the folders
// in the settings (broken bundles blacklisted, the host still up), played in workers, saved
// and restored, their own X11 editors shown; and the generic editor for plug-ins whose editor
// cannot be shown (no interface, or GTK only), whose sliders reach the web app like a plug-in's
// own editor's.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startHost, searchPathsXml } = require('./lib/client');
const { Sandbox } = require('./lib/sandbox');
const { openWorker, fill, rms, isState } = require('./lib/audio');
const { openEditor, distinctColours, windowInfo } = require('./lib/windows');
const { xdotool, withDesktopInput } = require('./lib/desktop');
const { isAlive } = require('./lib/processes');
const session = require('./lib/session');

const timeout = 240000;
const waitUntil = (check, what, timeoutMs = 10000) => session.waitUntil(check, what, timeoutMs);

const debianLv2 = '/usr/lib/lv2';
const zynAlienWah = '/usr/lib/vst/ZynAlienWah.so';
const lv2Fixtures = path.resolve(__dirname, '..', '..', 'build', 'tests', 'plugins', 'lv2');
const uris = {
  bitcrush: 'http://distrho.sf.net/plugins/MaBitcrush', // no interface of its own
  // Frees in its clean-up what only activation made: JUCE makes an instance and replaces it
  // before activating, so it cannot be hosted and is blacklisted.
  lowpass: 'http://plugin.org.uk/swh-plugins/lowpass_iir',
  nekobi: 'http://distrho.sf.net/plugins/Nekobi', // an instrument with an X11 interface
  eq: 'http://distrho.sf.net/plugins/3BandEQ',
  calfFilter: 'http://calf.sourceforge.net/plugins/Filter', // a GTK interface only
  crash: 'urn:nimbrel:test:crash',
  missing: 'urn:nimbrel:test:missing',
};

// Noise that is the same in every run.
function noise(n, seed = 1) {
  let state = seed;
  return fill(n, () => {
    state = (state * 1103515245 + 12345) % 2147483648;
    return state / 1073741824 - 1;
  });
}

async function listPlugins(control, timeoutMs = 120000) {
  control.send({ op: 'listPlugins' });
  for (;;) {
    const message = await control.nextJson('the plug-in list', timeoutMs);
    if ('plugins' in message) return message.plugins;
  }
}

// A folder holding the bundles under test, as links to Debian's and to the fixtures.
function lv2Folder(sandbox, bundles) {
  const folder = path.join(sandbox.dir, 'lv2');
  fs.mkdirSync(folder);
  for (const bundle of bundles) fs.symlinkSync(bundle, path.join(folder, path.basename(bundle)));
  return folder;
}

test('LV2 plug-ins are scanned, played, saved and restored, and show their editors', { timeout }, async (t) => {
  const sandbox = await Sandbox.create(t);
  const folder = lv2Folder(sandbox, [
    ...['MaBitcrush.lv2', 'lowpass_iir-swh.lv2', 'Nekobi.lv2', '3BandEQ.lv2', 'calf.lv2'].map((name) => path.join(debianLv2, name)),
    ...['nimbrel-crash.lv2', 'nimbrel-missing.lv2'].map((name) => path.join(lv2Fixtures, name)),
  ]);
  // A VST2 plug-in without an editor of its own, beside them.
  const vstFolder = path.join(sandbox.dir, 'vst');
  fs.mkdirSync(vstFolder);
  fs.symlinkSync(zynAlienWah, path.join(vstFolder, path.basename(zynAlienWah)));
  const { host, control } = await startHost(sandbox, {
    settings: { searchPaths: searchPathsXml({ lv2: [folder], vst: [vstFolder] }) },
  });
  const plugins = await listPlugins(control);
  const byUri = new Map(plugins.map((plugin) => [plugin.fileOrIdentifier, plugin]));

  await t.test('the scan lists the bundles\' plug-ins and blacklists the broken ones', () => {
    for (const uri of [uris.bitcrush, uris.nekobi, uris.eq, uris.calfFilter]) {
      assert.equal(byUri.get(uri)?.pluginFormatName, 'LV2', `${uri} in ${JSON.stringify([...byUri.keys()])}`);
    }
    assert.equal(byUri.get(uris.nekobi).isInstrument, true);
    assert.equal(byUri.get(uris.bitcrush).name, 'MaBitcrush');
    assert.ok(plugins.filter((plugin) => plugin.fileOrIdentifier.startsWith('http://calf.sourceforge.net/')).length > 30,
      'Calf\'s bundle holds dozens of plug-ins');
    const broken = [uris.crash, uris.missing, uris.lowpass];
    for (const uri of broken) assert.ok(!byUri.has(uri), `${uri} is not listed`);
    assert.ok(isAlive(host.pid), 'the host is up');
    const lines = host.stderr.slice(host.stderr.lastIndexOf('scan: Scan finished for architecture native with blacklist:'));
    for (const uri of broken) assert.ok(lines.includes(`scan:  ${uri}`), `${uri} blacklisted`);
  });

  const n = 512;
  const input = noise(n);
  const crushed = async (state) => {
    const worker = await openWorker(t, host, control, { bufferSize: n });
    await worker.instantiate(uris.bitcrush);
    if (state !== undefined) {
      const loads = () => host.stderr.filter((line) => line.includes('Loading state!')).length;
      const before = loads();
      worker.connection.send({ op: 'loadState', encodedState: state });
      await waitUntil(() => loads() > before, 'the state loaded');
    }
    const reply = await worker.process({ inputs: [[input, input]], stride: n });
    return { worker, output: reply.outputs[0][0] };
  };

  let defaultOutput;
  await t.test('noise through an LV2 effect comes out changed', async () => {
    const { output } = await crushed();
    defaultOutput = output;
    const difference = fill(n, (i) => output[i] - input[i]);
    assert.ok(rms(output) > 0.05, `output ${rms(output)}`);
    assert.ok(rms(difference) > 0.05 * rms(input), `changed by ${rms(difference)}`);
  });

  await t.test('a note through an LV2 instrument sounds', async () => {
    const worker = await openWorker(t, host, control, { bufferSize: n });
    await worker.instantiate(uris.nekobi);
    let loudest = 0;
    for (let block = 0; block < 8; ++block) {
      const reply = await worker.process({
        inputs: [], numInputs: 0, numSamples: n, stride: n,
        midi: block === 0 ? [{ offset: 0, bytes: [0x90, 48, 110] }] : [],
      });
      loudest = Math.max(loudest, ...reply.outputs[0].map(rms));
    }
    assert.ok(loudest > 0.01, `the note's level ${loudest}`);
  });

  await t.test('an LV2 editor with an X11 interface is drawn', async () => {
    const worker = await openWorker(t, host, control);
    await worker.instantiate(uris.eq);
    const { window } = await openEditor(sandbox, worker, { x: 50, y: 50 });
    let colours = 0;
    await waitUntil(async () => (colours = await distinctColours(sandbox, window)) >= 16,
      'the editor drawn', 15000).catch(() => assert.fail(`${colours} colours`));
    assert.doesNotMatch(host.output(), /using the generic editor/);
  });

  let changedState;
  await t.test('a plug-in without an editor gets the generic one, whose slider reaches the web app', async () => {
    const { worker } = await crushed();
    worker.connection.ignore = () => false;
    const { window } = await openEditor(sandbox, worker, { x: 100, y: 100 });
    await waitUntil(() => /using the generic editor/.test(host.output()), 'the generic editor');
    await waitUntil(async () => (await distinctColours(sandbox, window)) >= 4, 'the generic editor drawn');
    const box = await windowInfo(sandbox, window);
    // The first parameter's row (resolution) below the 20-pixel bar: its slider lies between the
    // name (100 pixels after the tree's indent) and the value (130 pixels at the right).
    await withDesktopInput(async () => {
      await xdotool(sandbox, ['mousemove', '--window', String(window), String(Math.round(box.width * 0.4)), '40',
        'click', '1']);
    });
    const before = [];
    const touched = await waitUntil(async () => {
      const message = await worker.connection.nextJson('the parameter touched', 10000);
      if ('index' in message) return message;
      before.push(message);
      return undefined;
    }, 'the parameter touched');
    assert.deepEqual(touched, { index: 0, name: 'resolution' });
    // Shown where it was asked to be, as the plug-ins' own editors are.
    assert.deepEqual(before.filter((message) => 'moved' in message), [], 'no move after "openEditor"');
    // An LV2 plug-in takes a new value with the next block; its state then holds it (the
    // plug-in's state is LV2 Turtle after the signature).
    await worker.process({ inputs: [[input, input]], stride: n });
    const resolution = (state) =>
      Number(Buffer.from(state.encodedState, 'base64').toString('latin1').match(/"resolution" ;\s*pset:value ([-0-9.e]+)/)[1]);
    worker.connection.send({ op: 'saveState' });
    const saved = await waitUntil(async () => {
      const message = await worker.connection.nextJson('the saved state', 15000);
      return isState(message) && !message.periodic ? message : undefined;
    }, 'the saved state', 20000);
    assert.ok(resolution(saved) >= 1 && resolution(saved) < 6, `the resolution moved down from 6: ${resolution(saved)}`);
    changedState = saved.encodedState;
  });

  await t.test('the changed parameter survives saving and restoring', async () => {
    assert.ok(changedState !== undefined);
    const { output } = await crushed(changedState);
    const difference = fill(n, (i) => output[i] - defaultOutput[i]);
    assert.ok(rms(difference) > 0.01 * rms(defaultOutput), `restored output differs by ${rms(difference)}`);
  });

  for (const [what, plugin] of [['an LV2 plug-in with a GTK interface only', uris.calfFilter],
    ['a VST2 plug-in without an editor', path.join(vstFolder, path.basename(zynAlienWah))]]) {
    await t.test(`${what} gets the generic editor`, async () => {
      const worker = await openWorker(t, host, control);
      await worker.instantiate(plugin);
      const mark = host.output().length;
      const { window } = await openEditor(sandbox, worker, { x: 150, y: 150 });
      await waitUntil(() => /using the generic editor/.test(host.output().slice(mark)), 'the generic editor');
      const box = await windowInfo(sandbox, window);
      // One 40-pixel row per parameter, up to 400 pixels, below the bar.
      assert.ok(box.height >= 20 + 120, `room for its parameters: ${JSON.stringify(box)}`);
    });
  }
});
