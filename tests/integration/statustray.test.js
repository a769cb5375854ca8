'use strict';
// The tray icon as a StatusNotifierItem in a real panel from Debian (xfce4-panel's status
// tray, which is a StatusNotifierWatcher and host on the session bus and an XEmbed tray at
// once): the host registers under its unique bus name and answers for its properties, the
// panel draws the icon and, from the host's D-Bus menu, a menu whose items act, activating the
// item shows the host's window, and a restarted panel gets the item again.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { Sandbox } = require('./lib/sandbox');
const { listeningPort } = require('./lib/client');
const { PanelDesktop } = require('./lib/panel');
const { runProgram } = require('./lib/processes');
const { xdotool, windowsNamed, geometry, withDesktopInput } = require('./lib/desktop');
const { distinctColours } = require('./lib/windows');
const session = require('./lib/session');

const timeout = 120000;
const waitUntil = (check, what, timeoutMs = 10000) => session.waitUntil(check, what, timeoutMs);
const shownAsItem = /^Tray icon shown as a StatusNotifierItem \((:[0-9.]+)\)$/;
const searchPathEditorTitle = 'Edit Plugin Search Paths';

// The bus name the host says its item has, once it says so after line `from` of its output.
const itemName = (host, from = 0) => waitUntil(() => {
  const line = host.stderr.slice(from).find((text) => shownAsItem.test(text));
  return line?.match(shownAsItem)[1];
}, `the host showing its icon as a StatusNotifierItem: ${host.output()}`);

// The status tray's window in the panel (xfce4-panel runs the plug-in in a wrapper process).
async function statusTray(screen) {
  return waitUntil(async () => (await xdotool(screen, ['search', '--onlyvisible', '--name', '^wrapper-2.0$']))[0],
    'the panel\'s status tray');
}

// Opens the item's menu with the right button and picks the `index`th item by keyboard, as
// the panel's own menu takes it.
async function chooseFromPanelMenu(screen, index) {
  await withDesktopInput(async () => {
    const at = await geometry(screen, await statusTray(screen));
    await xdotool(screen, ['mousemove', String(at.x + Math.round(at.width / 2)), String(at.y + Math.round(at.height / 2))]);
    await xdotool(screen, ['click', '3']);
    // GTK's menu takes keys once it has grabbed the keyboard, as soon as it is shown.
    await waitUntil(async () => (await xdotool(screen, ['search', '--onlyvisible', '--class', '^Wrapper-2.0$'])).length > 1,
      'the panel\'s menu for the item');
    for (let step = 0; step <= index; ++step) await xdotool(screen, ['key', 'Down']);
    await xdotool(screen, ['key', 'Return']);
  });
}

test('xfce4-panel shows the icon as a StatusNotifierItem with the host\'s menu, also after a restart', { timeout }, async (t) => {
  const sandbox = await Sandbox.create(t);
  const desktop = await PanelDesktop.start(t, sandbox, { panel: 'xfce4-panel' });
  const screen = desktop.sandbox;
  const host = sandbox.start([], { env: desktop.env });
  t.after(() => host.stop());
  await listeningPort(host);

  const name = await itemName(host);
  await waitUntil(async () => (await desktop.registeredItems()).some((item) => item.startsWith(name)),
    'the watcher listing the item');
  const properties = await runProgram('gdbus', ['call', '--session', '-d', name, '-o', '/StatusNotifierItem',
    '-m', 'org.freedesktop.DBus.Properties.GetAll', 'org.kde.StatusNotifierItem'], { env: desktop.env });
  for (const expected of ["'Title': <'Nimbrel Vadezi'>", "'Status': <'Active'>", "'Category': <'ApplicationStatus'>", "'Menu': <objectpath '/MenuBar'>"]) {
    assert.ok(properties.stdout.includes(expected), `${expected} in ${properties.stdout.slice(0, 400)}`);
  }
  // A panel that activates the item instead of opening its menu brings the host's window up.
  await runProgram('gdbus', ['call', '--session', '-d', name, '-o', '/StatusNotifierItem',
    '-m', 'org.kde.StatusNotifierItem.Activate', '0', '0'], { env: desktop.env });
  await waitUntil(async () => (await windowsNamed(screen, host.pid, 'Nimbrel Vadezi', { visible: true })).length === 1,
    'the host window shown on Activate');

  // One icon: none docked through XEmbed beside the item.
  assert.deepEqual(await windowsNamed(screen, host.pid, 'Nimbrel Vadezi tray icon', { visible: true }), []);

  // The panel draws the icon: the tray shows more than the panel's own colours.
  const tray = await statusTray(screen);
  await waitUntil(async () => (await distinctColours(screen, tray).catch(() => 0)) > 8, 'the icon drawn in the panel');

  // The third item opens the search path editor.
  await chooseFromPanelMenu(screen, 2);
  await waitUntil(async () => (await windowsNamed(screen, host.pid, searchPathEditorTitle, { visible: true })).length === 1,
    'the search path editor opened from the panel\'s menu');

  // A restarted panel gets the item again.
  const mark = host.stderr.length;
  await desktop.stopPanel();
  await waitUntil(() => host.stderr.slice(mark).includes('No notification area on this desktop; running without a tray icon'),
    'the host noticing that the panel has gone');
  await desktop.startPanel();
  assert.equal(await itemName(host, mark), name);
  await waitUntil(async () => (await desktop.registeredItems()).some((item) => item.startsWith(name)),
    'the restarted panel\'s watcher listing the item');

  // The fourth item quits.
  await chooseFromPanelMenu(screen, 3);
  const { code, signal } = await host.waitForExit(15000);
  assert.deepEqual({ code, signal }, { code: 0, signal: null });
});
