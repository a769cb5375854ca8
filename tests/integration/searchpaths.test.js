'use strict';
// The search path editor, opened from the tray menu and operated as a user would: a folder
// added through the folder dialog is stored at once and scanned by the next "listPlugins",
// and a removed one is gone from the settings.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startHost, searchPathsXml } = require('./lib/client');
const { fixtures } = require('./lib/audio');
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

  await chooseTrayItem(sandbox, host, 'Edit plugin search paths');
  const [editor] = await waitUntil(async () => {
    const found = await windowsNamed(sandbox, host.pid, editorTitle, { visible: true });
    return found.length === 1 ? found : undefined;
  }, 'the editor window');
  await chooseTrayItem(sandbox, host, 'Edit plugin search paths');
  // The choice was handled (the window came back to the front); a second window would have
  // been made in that same turn of the message thread and mapped moments later.
  await sleep(500);
  assert.deepEqual(await windowsNamed(sandbox, host.pid, editorTitle, { visible: true }), [editor], 'one window');

  await withDesktopInput(async () => {
    await xdotool(sandbox, ['windowactivate', '--sync', editor]);
    await xdotool(sandbox, ['mousemove', '--window', editor, ...addButton.map(String), 'click', '1']);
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
