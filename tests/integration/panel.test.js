'use strict';
// The tray icon in a real notification area from Debian (tint2's), on a display of its own:
// it docks and shows, its menu opens on either button, it comes back when the panel is
// restarted, and its menu still opens while a message box waits for an answer.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { Sandbox } = require('./lib/sandbox');
const { listeningPort } = require('./lib/client');
const { PanelDesktop } = require('./lib/panel');
const { trayIcon, openTrayMenu, openMenus, chooseTrayItem } = require('./lib/tray');
const { xdotool, windowsNamed, withDesktopInput } = require('./lib/desktop');
const { windowInfo, windowImage } = require('./lib/windows');
const session = require('./lib/session');

const timeout = 120000;
const waitUntil = (check, what, timeoutMs = 10000) => session.waitUntil(check, what, timeoutMs);
const panelHeight = 30;

// The icon, once it sits in the panel at the bottom of the screen and shows more than the
// panel's own colour there.
async function iconInPanel(screen, host) {
  return waitUntil(async () => {
    const icon = await trayIcon(screen, host);
    const at = await windowInfo(screen, icon);
    if (at === undefined || at.mapState !== 'IsViewable' || at.y < 768 - panelHeight) return undefined;
    const image = await windowImage(screen, 'root');
    const colours = new Set();
    for (let y = at.y; y < at.y + at.height; ++y) {
      for (let x = at.x; x < at.x + at.width; ++x) colours.add(image.pixel(x, y));
    }
    return colours.size > 4 ? { icon, at } : undefined;
  }, 'the icon shown in the panel', 20000);
}

test('the icon docks in tint2\'s notification area and comes back when the panel restarts', { timeout }, async (t) => {
  const sandbox = await Sandbox.create(t);
  const desktop = await PanelDesktop.start(t, sandbox);
  const screen = desktop.sandbox;
  const host = sandbox.start([], { env: desktop.env });
  await listeningPort(host);

  const first = await iconInPanel(screen, host);

  await t.test('its menu opens on either button and stays put with the icon', async () => {
    await withDesktopInput(async () => {
      for (const button of [1, 3]) {
        await openTrayMenu(screen, host, { button, t });
        await xdotool(screen, ['key', 'Escape']);
        await waitUntil(async () => (await openMenus(screen, host)).length === 0, 'the menu closed');
        const at = await windowInfo(screen, first.icon);
        assert.deepEqual({ x: at.x, y: at.y }, { x: first.at.x, y: first.at.y }, 'the icon did not move');
      }
    });
  });

  await t.test('a restarted panel shows the icon again', async () => {
    await desktop.stopPanel();
    await desktop.startPanel();
    await iconInPanel(screen, host);
  });

  await chooseTrayItem(screen, host, 'Quit', { t });
  assert.deepEqual(await host.waitForExit(10000), { code: 0, signal: null }, host.output());
});

test('the menu still opens while a message box waits for an answer', { timeout }, async (t) => {
  const sandbox = await Sandbox.create(t);
  const desktop = await PanelDesktop.start(t, sandbox);
  const screen = desktop.sandbox;
  // Nothing listens on port 1: the update check ends at once in an error box.
  const host = sandbox.start([], { env: { ...desktop.env, VADEZI_TEST_APPCAST_URL: 'https://127.0.0.1:1/appcast.xml' } });
  await listeningPort(host);
  await iconInPanel(screen, host);
  await chooseTrayItem(screen, host, 'Check for updates...', { t });
  await host.waitForLine(/^Update check: Could not check for updates/, { stream: 'stderr' });
  await waitUntil(async () => (await windowsNamed(screen, host.pid, 'Nimbrel Vadezi', { visible: true })).length === 1,
    'the message box');

  await chooseTrayItem(screen, host, 'Quit', { t });
  assert.deepEqual(await host.waitForExit(10000), { code: 0, signal: null }, host.output());
});
