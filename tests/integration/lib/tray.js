'use strict';
// The host's tray icon on the test display, operated as a user would: a click on the icon,
// then a click on a menu item.

const { setTimeout: sleep } = require('node:timers/promises');
const { runProgram } = require('./processes');

// The menu's items, top to bottom.
const trayMenuItems = ['Clear trust store', 'Quit'];

async function xdotool(sandbox, args) {
  const result = await runProgram('xdotool', args, { env: sandbox.env });
  if (result.code !== 0 && result.code !== 1) throw new Error(`xdotool ${args.join(' ')}: ${result.stderr}`);
  return result.stdout.split('\n').filter((line) => line.trim() !== '');
}

async function waitForWindow(sandbox, args, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const found = await xdotool(sandbox, ['search', ...args]);
    if (found.length > 0) return found[0];
    if (Date.now() > deadline) throw new Error(`no ${what} within ${timeoutMs} ms`);
    await sleep(100);
  }
}

// Clicks the host's icon with `button` (1 left, 3 right) and resolves with the menu window's
// geometry { x, y, width, height }.
async function openTrayMenu(sandbox, host, { button = 1 } = {}) {
  const icon = await waitForWindow(sandbox, ['--pid', String(host.pid), '--name', '^Nimbrel Vadezi tray icon$'], 'tray icon');
  await xdotool(sandbox, ['mousemove', '--window', icon, '5', '5', 'click', String(button)]);
  const menu = await waitForWindow(sandbox, ['--onlyvisible', '--pid', String(host.pid), '--name', '^menu$'], 'tray menu');
  // A menu ignores a release that comes too soon after it opened.
  await sleep(300);
  const shell = (await xdotool(sandbox, ['getwindowgeometry', '--shell', menu])).join('\n');
  const value = (name) => Number(shell.match(new RegExp(`^${name}=(\\d+)$`, 'm'))[1]);
  return { x: value('X'), y: value('Y'), width: value('WIDTH'), height: value('HEIGHT') };
}

async function chooseTrayItem(sandbox, host, text, options) {
  const index = trayMenuItems.indexOf(text);
  if (index < 0) throw new Error(`no tray menu item ${text}`);
  const menu = await openTrayMenu(sandbox, host, options);
  const itemHeight = menu.height / trayMenuItems.length;
  await xdotool(sandbox, ['mousemove', String(menu.x + Math.round(menu.width / 2)),
    String(Math.round(menu.y + itemHeight * (index + 0.5))), 'click', '1']);
}

module.exports = { trayMenuItems, openTrayMenu, chooseTrayItem };
