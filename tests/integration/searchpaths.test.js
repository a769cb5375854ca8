'use strict';
// The search path editor, opened from the tray menu and operated as a user would: a folder
// added through the folder dialog is stored at once and scanned by the next "listPlugins",
// and a removed one is gone from the settings; an LV2 folder added there is found after a
// restart, and its plug-ins load.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startHost, searchPathsXml } = require('./lib/client');
const { fixtures, openWorker, fill } = require('./lib/audio');
const { chooseTrayItem } = require('./lib/tray');
const { xdotool, windowsNamed, geometry, withDesktopInput } = require('./lib/desktop');
const session = require('./lib/session');

const timeout = 120000;
const waitUntil = (check, what, timeoutMs = 10000) => session.waitUntil(check, what, timeoutMs);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const editorTitle = 'Edit Plugin Search Paths';

// Where the VST list's buttons and first row sit in the editor window: the list's widget is at
// (10, 30), 580 x 150; its "+" and "-" at (W - 65, H - 35) and (W - 35, H - 35), 25 x 25.
const addButton = [10 + 580 - 65 + 12, 30 + 150 - 35 + 12];
const removeButton = [10 + 580 - 35 + 12, 30 + 150 - 35 + 12];
const firstRow = [100, 30 + 10 + 10];
// The LV2 list's widget lies 380 pixels further down.
const lv2AddButton = [addButton[0], addButton[1] + 380];
const lv2Fixtures = path.resolve(__dirname, '..', '..', 'build', 'tests', 'plugins', 'lv2');

// Opens the editor from the tray menu; resolves with its window.
async function openSearchPathEditor(sandbox, host) {
  await chooseTrayItem(sandbox, host, 'Edit plugin search paths');
  const [editor] = await waitUntil(async () => {
    const found = await windowsNamed(sandbox, host.pid, editorTitle, { visible: true });
    return found.length === 1 ? found : undefined;
  }, 'the editor window');
  return editor;
}

// Presses the "+" at `button` in the editor and chooses `folder` in the folder dialog.
async function addFolder(sandbox, host, editor, button, folder) {
  await withDesktopInput(async () => {
    await xdotool(sandbox, ['windowactivate', '--sync', editor]);
    await xdotool(sandbox, ['mousemove', '--window', editor, ...button.map(String), 'click', '1']);
    const [dialog] = await waitUntil(async () => {
      const found = await windowsNamed(sandbox, host.pid, 'Select search path', { visible: true });
      return found.length === 1 ? found : undefined;
    }, 'the folder dialog');
    // JUCE's own dialog: the path typed into its file name box takes it into the folder, and
    // with the name box then empty its Open button chooses the folder it shows.
    const box = await geometry(sandbox, dialog);
    await xdotool(sandbox, ['mousemove', '--window', dialog, String(Math.round(box.width / 2)), String(box.height - 64), 'click', '1']);
    await xdotool(sandbox, ['type', '--delay', '20', folder]);
    await xdotool(sandbox, ['key', 'Return']);
    await xdotool(sandbox, ['mousemove', '--window', dialog, String(box.width - 58), String(box.height - 24), 'click', '1']);
    await waitUntil(async () => (await windowsNamed(sandbox, host.pid, 'Select search path', { visible: true })).length === 0,
      'the dialog closed');
  });
}

async function listPlugins(control) {
  control.send({ op: 'listPlugins' });
  for (;;) {
    const message = await control.nextJson('the plug-in list', 60000);
    if ('plugins' in message) return message.plugins;
  }
}

test('a folder added in the search path editor is scanned at the next "listPlugins"', { timeout }, async (t) => {
  const { sandbox, host, control } = await startHost(t, { settings: { searchPaths: searchPathsXml({}) } });
  const folder = path.join(sandbox.dir, 'only-here');
  fs.mkdirSync(folder);
  fs.copyFileSync(fixtures.gain, path.join(folder, 'nimbrel-gain.so'));
  const settingsText = () => fs.readFileSync(sandbox.settingsPath, 'utf8');

  assert.deepEqual(await listPlugins(control), [], 'nothing to find before');

  const editor = await openSearchPathEditor(sandbox, host);
  await chooseTrayItem(sandbox, host, 'Edit plugin search paths');
  // The choice was handled (the window came back to the front); a second window would have
  // been made in that same turn of the message thread and mapped moments later.
  await sleep(500);
  assert.deepEqual(await windowsNamed(sandbox, host.pid, editorTitle, { visible: true }), [editor], 'one window');

  await addFolder(sandbox, host, editor, addButton, folder);
  await waitUntil(() => settingsText().includes(`<Elem v="${folder}"/>`), 'the folder stored');

  const found = await listPlugins(control);
  assert.deepEqual(found.map((plugin) => plugin.fileOrIdentifier), [path.join(folder, 'nimbrel-gain.so')]);

  await withDesktopInput(async () => {
    await xdotool(sandbox, ['windowactivate', '--sync', editor]);
    await xdotool(sandbox, ['mousemove', '--window', editor, ...firstRow.map(String), 'click', '1']);
    await xdotool(sandbox, ['mousemove', '--window', editor, ...removeButton.map(String), 'click', '1']);
  });
  // (The stored plug-in list still names the file found there.)
  await waitUntil(() => !settingsText().includes(`<Elem v="${folder}"/>`), 'the folder removed from the settings');
});


test('an LV2 folder added in the search path editor is found after a restart, and its plug-ins load', { timeout }, async (t) => {
  const { sandbox, host } = await startHost(t, { settings: { searchPaths: searchPathsXml({}) }, control: false });
  const folder = path.join(sandbox.dir, 'my-lv2');
  fs.mkdirSync(folder);
  fs.cpSync(path.join(lv2Fixtures, 'nimbrel-gain.lv2'), path.join(folder, 'nimbrel-gain.lv2'), { recursive: true });

  const editor = await openSearchPathEditor(sandbox, host);
  await addFolder(sandbox, host, editor, lv2AddButton, folder);
  const stored = new RegExp(`<lv2SearchPaths>\\s*<Elem v="${folder}"/>\\s*</lv2SearchPaths>`);
  await waitUntil(() => stored.test(fs.readFileSync(sandbox.settingsPath, 'utf8')), 'the LV2 folder stored');
  await host.stop();

  const again = await startHost(sandbox);
  const found = await listPlugins(again.control);
  assert.deepEqual(found.map(({ fileOrIdentifier, pluginFormatName, name }) => ({ fileOrIdentifier, pluginFormatName, name })),
    [{ fileOrIdentifier: 'urn:nimbrel:test:gain', pluginFormatName: 'LV2', name: 'Nimbrel LV2 Gain' }]);

  // A worker finds the plug-in in that folder too: at its default gain of 1 it passes its input.
  const worker = await openWorker(t, again.host, again.control);
  await worker.instantiate('urn:nimbrel:test:gain');
  const left = fill(128, (i) => Math.sin(i / 5));
  const right = fill(128, (i) => 0.5 * Math.cos(i / 7));
  const reply = await worker.process({ inputs: [[left, right]], stride: 128 });
  assert.deepEqual([...reply.outputs[0][0]], [...left]);
  assert.deepEqual([...reply.outputs[0][1]], [...right]);
});
