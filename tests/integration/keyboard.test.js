'use strict';
// Physical keys reach the web app while a bridge window is in front: xdotool's key events
// reach the host through XInput2 as raw events, and the host forwards them to its control
// connections. The keyboard switch in an editor's bar turns forwarding off for every window.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { startHost, pluginListsXml } = require('./lib/client');
const { openWorker, describePlugins, fixtures } = require('./lib/audio');
const { xdotool, withDesktopInput } = require('./lib/desktop');
const { openEditor, otherProgram, activate, decisionLines, windowInfo, windowImage } = require('./lib/windows');
const session = require('./lib/session');
const { Program } = require('./lib/processes');

const keyboardGrab = path.resolve(__dirname, '..', '..', 'build', 'tests', 'desktop', 'vadezi-test-keyboard-grab');

const waitUntil = (check, what, timeoutMs = 10000) => session.waitUntil(check, what, timeoutMs);
const timeout = 180000;

// A request the host answers at once on a control connection.
const sentinel = { request: { op: 'closeEditor' }, reply: '{"error":"Operation must be handled by a worker"}' };

// Text frames a control connection received within `ms` (the host forwards a key as it reads
// it), and before the reply to a request sent then, which shows that the host still serves.
async function keysWithin(control, ms) {
  const keys = (await control.collect(ms)).map((frame) => frame.text);
  control.send(sentinel.request);
  for (let text; (text = await control.nextText('the reply to the sentinel', 10000)) !== sentinel.reply;) keys.push(text);
  return keys;
}

const keyText = (down, description) => `{"keyDown":${down},"keyDescription":"${description}"}`;

// Activates a bridge window and waits until the host has seen it in front.
async function bringToFront(sandbox, host, window) {
  await activate(sandbox, window);
  await waitUntil(() => decisionLines(host).at(-1)?.includes('IsAnyProcessWindowForeground = 1'),
    'the host seeing its window in front');
}

async function setup(t) {
  const known = await describePlugins([fixtures.vst3]);
  const started = await startHost(t, { settings: { pluginLists: pluginListsXml({ native: known }) } });
  const { host, control } = started;
  control.send({ op: 'setAlwaysOnTop', alwaysOnTop: true });
  const worker = await openWorker(t, host, control);
  await worker.instantiate(fixtures.vst3);
  const { window } = await openEditor(started.sandbox, worker, { x: 80, y: 80 });
  return { ...started, worker, window };
}

test('keys typed into a bridge window reach the web app, and only those', { timeout }, async (t) => {
  const { sandbox, host, control, window } = await setup(t);
  const other = await otherProgram(t, sandbox);

  await withDesktopInput(async () => {
    await t.test('ctrl+z in an editor window: a press and a release, as the web app reads them', async () => {
      await bringToFront(sandbox, host, window);
      await xdotool(sandbox, ['key', 'ctrl+z']);
      assert.deepEqual(await keysWithin(control, 600), [keyText(true, 'ctrl+z'), keyText(false, 'ctrl+z')]);
    });

    await t.test('keys typed into another program are not forwarded, not even right after the switch', async () => {
      // No pause after the switch: the editors stay on top for a while after it, keys must not.
      for (let round = 0; round < 3; round++) {
        await bringToFront(sandbox, host, window);
        // One xdotool run, so that the first key follows the switch as closely as a user's.
        await xdotool(sandbox, ['windowactivate', '--sync', String(other), 'type', '--delay', '10', 'secret']);
        await xdotool(sandbox, ['key', 'shift+a']);
        assert.deepEqual(await keysWithin(control, 600), [], `round ${round}`);
      }
      // The connection is alive and keys flow again once the editor is in front.
      await bringToFront(sandbox, host, window);
      await xdotool(sandbox, ['key', 'q']);
      assert.deepEqual(await keysWithin(control, 600), [keyText(true, 'q'), keyText(false, 'q')]);
    });

    await t.test('a key held while the user turns away is released then, and its physical release is ignored', async () => {
      await bringToFront(sandbox, host, window);
      await xdotool(sandbox, ['keydown', 'z']);
      assert.deepEqual(await keysWithin(control, 300), [keyText(true, 'z')]);
      await activate(sandbox, other);
      assert.deepEqual(await control.nextText('the release at the switch', 3000), keyText(false, 'z'));
      await xdotool(sandbox, ['keyup', 'z']);
      assert.deepEqual(await keysWithin(control, 400), []);
    });
  });
});

test('keys typed while another program holds the keyboard are not forwarded', { timeout }, async (t) => {
  // A screen locker or a password dialog grabs the keyboard without becoming the active
  // window: the raw key events the host reads must stop while the grab holds.
  const { sandbox, host, control, window } = await setup(t);
  await withDesktopInput(async () => {
    await bringToFront(sandbox, host, window);
    const grab = new Program(keyboardGrab, [], { env: sandbox.env });
    t.after(() => grab.stop());
    await grab.waitForLine('grabbed', { stream: 'stdout' });
    await xdotool(sandbox, ['type', '--delay', '10', 'secret']);
    assert.deepEqual(await keysWithin(control, 600), []);
    await grab.stop();
    await bringToFront(sandbox, host, window);
    await xdotool(sandbox, ['key', 'q']);
    assert.deepEqual(await keysWithin(control, 600), [keyText(true, 'q'), keyText(false, 'q')]);
  });
});

test('the keyboard switch in one editor turns forwarding off for every window', { timeout }, async (t) => {
  const { sandbox, host, control, worker, window } = await setup(t);
  const second = await openWorker(t, host, control);
  await second.instantiate(fixtures.vst3);
  const { window: secondWindow } = await openEditor(sandbox, second, { x: 600, y: 80 });
  // The pixels of an editor's bar, the top 20 rows of its window, as one text.
  const barOf = async (id) => {
    const image = await windowImage(sandbox, id);
    const rows = [];
    for (let y = 0; y < 20; ++y) {
      for (let x = 0; x < image.width; ++x) rows.push(image.pixel(x, y));
    }
    return rows.join(',');
  };

  await withDesktopInput(async () => {
    const before = await barOf(secondWindow);
    // The switch sits in the middle of the 20-pixel bar at the window's top.
    const { width } = await windowInfo(sandbox, window);
    await bringToFront(sandbox, host, window);
    await xdotool(sandbox, ['mousemove', '--window', String(window), String(Math.floor(width / 2)), '10', 'click', '1']);
    await host.waitForLine('setKeyboardEnabled: 0', { stream: 'stderr' });
    // The other editor shows the switch off too: its image changes.
    await waitUntil(async () => (await barOf(secondWindow)) !== before, 'the second editor redrawn');

    await bringToFront(sandbox, host, window);
    await xdotool(sandbox, ['key', 'ctrl+z']);
    assert.deepEqual(await keysWithin(control, 600), []);
    assert.ok(worker.pid !== second.pid);
  });
});

test('a host with a key held down still ends at once', { timeout }, async (t) => {
  const { sandbox, host, window } = await setup(t);
  await withDesktopInput(async () => {
    await bringToFront(sandbox, host, window);
    await xdotool(sandbox, ['keydown', 'x']);
    try {
      process.kill(host.pid, 'SIGTERM');
      const { code, signal } = await host.waitForExit(10000);
      assert.deepEqual({ code, signal }, { code: 0, signal: null });
    } finally {
      await xdotool(sandbox, ['keyup', 'x']);
    }
  });
});
