'use strict';
// The host's own window, on a desktop where its icon has nowhere to go (no notification area,
// no StatusNotifierWatcher: GNOME without its AppIndicator extension) and for a second start
// of the program: it shows the version, the workers and the allowed origins, closing it leaves
// the host running, a second start brings it back and exits, and its buttons act as the tray
// menu's items do. What the desktop is, and what it cannot do, the host says at start.

const { test } = require('node:test');
const fs = require('node:fs');
const path = require('node:path');
const assert = require('node:assert/strict');
const { Sandbox } = require('./lib/sandbox');
const { listeningPort } = require('./lib/client');
const { PanelDesktop } = require('./lib/panel');
const { runProgram } = require('./lib/processes');
const { xdotool, windowsNamed, withDesktopInput } = require('./lib/desktop');
const { windowInfo, distinctColours } = require('./lib/windows');
const session = require('./lib/session');

const timeout = 120000;
const waitUntil = (check, what, timeoutMs = 10000) => session.waitUntil(check, what, timeoutMs);
const title = 'Nimbrel Vadezi';
// The window's layout: lines of text, then a button per tray menu item, the last one a margin
// above the bottom.
const margin = 12;
const buttonHeight = 28;

const shownWindow = async (screen, host) => waitUntil(async () => {
  const [window] = await windowsNamed(screen, host.pid, title, { visible: true });
  return window !== undefined && (await windowInfo(screen, window))?.mapState === 'IsViewable' ? window : undefined;
}, 'the host window shown');

test('without a tray the host shows its window, which a second start brings back and whose Quit ends the host', { timeout }, async (t) => {
  const sandbox = await Sandbox.create(t);
  const desktop = await PanelDesktop.start(t, sandbox, { panel: 'none' });
  const screen = desktop.sandbox;
  const host = sandbox.start([], { env: desktop.env });
  t.after(() => host.stop());
  await listeningPort(host);
  await host.until(() => host.stderr.includes('No notification area on this desktop; running without a tray icon') || undefined,
    'the host saying it has no tray', 10000);

  let window = await shownWindow(screen, host);
  // Drawn: text and buttons, not a blank window.
  await waitUntil(async () => (await distinctColours(screen, window).catch(() => 0)) > 8, 'the host window drawn');
  const { height } = await windowInfo(screen, window);
  assert.ok(height >= 4 * buttonHeight, `${height} px high, room for four buttons`);

  // Closing it hides it; the host runs on.
  await runProgram('wmctrl', ['-i', '-c', String(window)], { env: screen.env });
  await waitUntil(async () => (await windowsNamed(screen, host.pid, title, { visible: true })).length === 0, 'the window closed');
  assert.equal(await host.stillRunningAfter(500), true, 'the host runs on');

  // A second start reaches the host through a socket that only the user may open.
  const socket = path.join(path.dirname(sandbox.settingsPath), 'Nimbrel Vadezi.socket');
  assert.equal(fs.statSync(socket).mode & 0o077, 0, 'no access for the group or others');
  // A second start asks the running host to show the window, and ends.
  const second = sandbox.start([], { env: desktop.env });
  const { code, signal } = await second.waitForExit(10000);
  assert.deepEqual({ code, signal }, { code: 0, signal: null }, second.output());
  assert.ok(second.stderr.includes('Nimbrel Vadezi runs already; it was asked to show its window'), second.output());
  window = await shownWindow(screen, host);

  // Its last button quits, as the tray menu's last item does.
  const at = await windowInfo(screen, window);
  await withDesktopInput(async () => {
    await xdotool(screen, ['mousemove', String(at.x + Math.round(at.width / 2)), String(at.y + at.height - margin - buttonHeight / 2), 'click', '1']);
  });
  const ended = await host.waitForExit(15000);
  assert.deepEqual({ code: ended.code, signal: ended.signal }, { code: 0, signal: null });
});

test('the host says which kind of session it runs in, and when no window manager keeps windows above others', { timeout }, async (t) => {
  const sandbox = await Sandbox.create(t);
  const bare = await PanelDesktop.start(t, sandbox, { panel: 'none', windowManager: false });
  const noAbove = 'The window manager does not keep windows above others (_NET_WM_STATE_ABOVE): plug-in editors may be hidden behind the web page';
  for (const [what, env, session, warned] of [
    ['a Wayland session with openbox', { XDG_SESSION_TYPE: 'wayland' }, 'wayland', false],
    ['no session type, no window manager', { XDG_SESSION_TYPE: '', DISPLAY: bare.env.DISPLAY }, 'not set', true],
  ]) {
    await t.test(what, async () => {
      const host = sandbox.start([], { env });
      await listeningPort(host);
      assert.ok(host.stderr.includes(`Session type: ${session}`), host.output());
      assert.equal(host.stderr.includes(noAbove), warned, host.output());
      await host.stop();
    });
  }
});

test('at GDK_SCALE 2 the host\'s own window is drawn twice as large', { timeout }, async (t) => {
  const sandbox = await Sandbox.create(t);
  const desktop = await PanelDesktop.start(t, sandbox, { panel: 'none' });
  const screen = desktop.sandbox;
  const sizes = [];
  for (const scale of ['', '2']) {
    const host = sandbox.start([], { env: { ...desktop.env, GDK_SCALE: scale } });
    await listeningPort(host);
    const window = await shownWindow(screen, host);
    sizes.push(await windowInfo(screen, window));
    assert.equal(host.stderr.includes('Host windows at scale 2 (desktop: GDK_SCALE 2)'), scale === '2', host.output());
    await host.stop();
  }
  const [plain, scaled] = sizes;
  assert.ok(Math.abs(scaled.width - 2 * plain.width) <= 2 && Math.abs(scaled.height - 2 * plain.height) <= 2,
    `${scaled.width}x${scaled.height} at scale 2, ${plain.width}x${plain.height} at scale 1`);
});
