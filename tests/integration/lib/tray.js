'use strict';
// The host's tray icon on the test display, operated as a user would: a click on the icon,
// then a click on a menu item.

const { setTimeout: sleep } = require('node:timers/promises');
const { xdotool, windowsNamed, geometry, withDesktopInput } = require('./desktop');
const { waitUntil } = require('./session');

// The menu's items, top to bottom.
const trayMenuItems = ['Check for updates...', 'Clear trust store', 'Edit plugin search paths', 'Quit'];

// The icon once the notification area has taken it (until then it sits at the screen's origin).
// Searched by process and exact title together: xdotool's visibility filter misses an icon
// docked in a panel that was started again.
async function trayIcon(sandbox, host) {
  return waitUntil(async () => {
    const found = await xdotool(sandbox, ['search', '--all', '--pid', String(host.pid), '--name', '^Nimbrel Vadezi tray icon$']);
    for (const icon of found) {
      const at = await geometry(sandbox, icon).catch(() => undefined);
      if (at !== undefined && at.x > 0 && at.y > 0) return icon;
    }
    return undefined;
  }, 'no docked tray icon', 10000);
}

async function openMenus(sandbox, host) {
  return windowsNamed(sandbox, host.pid, 'menu', { visible: true });
}

// Clicks the host's icon with `button` (1 left, 3 right) and resolves with the geometry of the
// menu that opens { x, y, width, height }. The caller holds the desktop's input.
async function openTrayMenu(sandbox, host, { button = 1 } = {}) {
  const icon = await trayIcon(sandbox, host);
  const before = await openMenus(sandbox, host);
  const newMenu = async () => (await openMenus(sandbox, host)).find((window) => !before.includes(window));
  // A busy host may miss a click, as it may for a user, who clicks again.
  let menu;
  for (let attempt = 0; attempt < 2 && menu === undefined; ++attempt) {
    await xdotool(sandbox, ['mousemove', '--window', icon, '5', '5', 'click', String(button)]);
    menu = await waitUntil(newMenu, 'no tray menu', 5000).catch(() => undefined);
  }
  if (menu === undefined) throw new Error('no tray menu after two clicks');
  // A menu ignores a release that comes too soon after it opened.
  await sleep(300);
  return geometry(sandbox, menu);
}

// Opens the menu and clicks the item `text`. As a user would, it opens the menu again when it
// closed before the click (the desktop took its focus away), and clicks again when a busy host
// missed the click and left the menu open.
async function chooseTrayItem(sandbox, host, text, options) {
  const index = trayMenuItems.indexOf(text);
  if (index < 0) throw new Error(`no tray menu item ${text}`);
  const menuClosed = async () => (await openMenus(sandbox, host)).length === 0;
  await withDesktopInput(async () => {
    for (let attempt = 0; attempt < 2; ++attempt) {
      const menu = await openTrayMenu(sandbox, host, options);
      const itemHeight = menu.height / trayMenuItems.length;
      const item = [String(menu.x + Math.round(menu.width / 2)), String(Math.round(menu.y + itemHeight * (index + 0.5)))];
      for (let click = 0; click < 2 && !(await menuClosed()); ++click) {
        await xdotool(sandbox, ['mousemove', ...item, 'click', '1']);
        if (await waitUntil(async () => (await menuClosed()) || undefined, 'the menu closed', 3000).catch(() => false)) return;
      }
    }
    throw new Error(`the tray menu item ${text} could not be chosen`);
  });
}

module.exports = { trayIcon, openTrayMenu, openMenus, chooseTrayItem };
