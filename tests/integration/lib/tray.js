'use strict';
// The host's tray icon on the test display, operated as a user would: a click on the icon,
// then a click on a menu item.

const { setTimeout: sleep } = require('node:timers/promises');
const { xdotool, windowsNamed, geometry, withDesktopInput } = require('./desktop');
const { windowImage, windowStates, activeWindow } = require('./windows');
const { waitUntil } = require('./session');

// The menu's items, top to bottom.
const trayMenuItems = ['Check for updates...', 'Clear trust store', 'Edit plugin search paths', 'Quit'];
const searchPathEditorTitle = 'Edit Plugin Search Paths';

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

// Where a retry is taken, the test's output says so (through `t` when the caller gives it).
function note(t, text) {
  if (t) t.diagnostic(text);
  else process.stderr.write(`# ${text}\n`);
}

// Clicks the host's icon with `button` (1 left, 3 right) and resolves with the menu that opens:
// { window, x, y, width, height }. The caller holds the desktop's input.
async function openTrayMenu(sandbox, host, { button = 1, t } = {}) {
  const icon = await trayIcon(sandbox, host);
  const before = await openMenus(sandbox, host);
  const newMenu = async () => (await openMenus(sandbox, host)).find((window) => !before.includes(window));
  await xdotool(sandbox, ['mousemove', '--window', icon, '5', '5', 'click', String(button)]);
  let menu = await waitUntil(newMenu, 'no tray menu', 5000).catch(() => undefined);
  if (menu === undefined) {
    // A host busy on its message thread (a test loads it) may drop a click on the icon, as
    // X11 does under load for a user, who clicks again. A second click cannot make a second
    // menu or choose anything: no menu was open.
    note(t, 'the tray icon did not answer a click within 5 s; clicking it again');
    await xdotool(sandbox, ['mousemove', '--window', icon, '5', '5', 'click', String(button)]);
    menu = await waitUntil(newMenu, 'no tray menu after two clicks on the icon', 5000);
  }
  // A menu ignores a release that comes too soon after it opened (JUCE: 250 ms).
  await sleep(300);
  return { window: menu, ...(await geometry(sandbox, menu)) };
}

// The row of the menu drawn highlighted (the item under the pointer), or undefined while no
// single row is: each row's commonest colour is compared with that of the others.
async function highlightedRow(sandbox, menu) {
  const image = await windowImage(sandbox, menu.window);
  const rowHeight = image.height / trayMenuItems.length;
  const commonest = trayMenuItems.map((_, row) => {
    const counts = new Map();
    const top = Math.round(rowHeight * (row + 0.3));
    for (let y = top; y < Math.round(rowHeight * (row + 0.7)); ++y) {
      for (let x = Math.round(image.width * 0.1); x < Math.round(image.width * 0.9); ++x) {
        const pixel = image.pixel(x, y);
        counts.set(pixel, (counts.get(pixel) ?? 0) + 1);
      }
    }
    return [...counts].sort((a, b) => b[1] - a[1])[0][0];
  });
  const odd = commonest.flatMap((colour, row) => (commonest.filter((other) => other === colour).length === 1 ? [row] : []));
  return odd.length === 1 ? odd[0] : undefined;
}

// What the host shows once it has acted on an item, where it shows anything of its own: the
// search path editor comes to the front. An editor already open is first minimised, so that
// its return shows the second choice too.
const evidence = {
  'Edit plugin search paths': {
    async prepare(sandbox, host) {
      for (const window of await windowsNamed(sandbox, host.pid, searchPathEditorTitle, { visible: true })) {
        await xdotool(sandbox, ['windowminimize', '--sync', window]);
      }
    },
    handled: async (sandbox, host) => {
      const [editor] = await windowsNamed(sandbox, host.pid, searchPathEditorTitle, { visible: true });
      return editor !== undefined && !(await windowStates(sandbox, editor)).includes('_NET_WM_STATE_HIDDEN')
        && await activeWindow(sandbox) === Number(editor);
    },
  },
};

// Opens the menu and chooses the item `text`: the pointer rests on the item until the menu
// draws that item highlighted, which shows the menu open and taking the pointer there, and the
// click on it must close the menu. `handled(sandbox, host)`, or the item's own evidence above,
// must then hold within 10 s. Items that show nothing of their own (an update check while one
// runs is ignored) rest on the highlighted item and the menu closing on the click.
async function chooseTrayItem(sandbox, host, text, { button = 1, t, handled } = {}) {
  const index = trayMenuItems.indexOf(text);
  if (index < 0) throw new Error(`no tray menu item ${text}`);
  const shown = evidence[text];
  const menuClosed = async () => (await openMenus(sandbox, host)).length === 0;
  await withDesktopInput(async () => {
    await shown?.prepare(sandbox, host);
    const menu = await openTrayMenu(sandbox, host, { button, t });
    const itemHeight = menu.height / trayMenuItems.length;
    const item = [String(menu.x + Math.round(menu.width / 2)), String(Math.round(menu.y + itemHeight * (index + 0.5)))];
    await xdotool(sandbox, ['mousemove', ...item]);
    const row = await waitUntil(() => highlightedRow(sandbox, menu), `the tray menu showing ${text} highlighted`, 5000);
    if (row !== index) throw new Error(`the pointer on ${text} highlighted ${trayMenuItems[row]}`);
    await xdotool(sandbox, ['click', '1']);
    const closed = () => waitUntil(async () => (await menuClosed()) || undefined, 'the menu closed', 3000).catch(() => false);
    if (!(await closed())) {
      // The menu closes on any choice; open still, it took no choice, so a second click on the
      // highlighted item cannot choose twice. A busy host may drop a click as it may a user's.
      note(t, `the tray menu stayed open after a click on ${text}; clicking it again`);
      if (await highlightedRow(sandbox, menu) !== index) throw new Error(`the tray menu lost the highlight on ${text}`);
      await xdotool(sandbox, ['click', '1']);
      if (!(await closed())) throw new Error(`the tray menu item ${text} could not be chosen: ${host.output()}`);
    }
  });
  const acted = handled ?? shown?.handled;
  if (acted) await waitUntil(async () => (await acted(sandbox, host)) || undefined, `the host acting on ${text}`, 10000);
}

module.exports = { trayIcon, openTrayMenu, openMenus, chooseTrayItem };
