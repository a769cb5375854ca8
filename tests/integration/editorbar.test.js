'use strict';
// The bar above every plug-in editor: the plug-in's own window sits below it whatever the
// plug-in does with its position (JUCE-built plug-ins move theirs to their parent's origin
// whenever they resize), the editor window is the plug-in's size plus the bar with no strip
// left over, and the window offers minimise and close, not maximise.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { startHost, pluginListsXml } = require('./lib/client');
const { Sandbox } = require('./lib/sandbox');
const { PanelDesktop } = require('./lib/panel');
const { openWorker, describePlugins, fixtures } = require('./lib/audio');
const {
  editorWindows, openEditor, otherProgram, activate, windowInfo, windowImage, windowsInside, windowProperty,
} = require('./lib/windows');
const session = require('./lib/session');

const waitUntil = (check, what, timeoutMs = 10000) => session.waitUntil(check, what, timeoutMs);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const timeout = 180000;
const barHeight = 20;
const background = 0x111111;
// The switch's wide artwork (180 x 20, centred) and the logo (66 x 20, at the left).
const toggleWidth = 180;
const dotWidth = 20;
const logoWidth = 66;

const stereoEncoder = '/usr/lib/vst/iem.at/libStereoEncoder.so';
const threeBandEq = '/usr/lib/vst/3BandEQ-vst.so';
const plugins = {
  'a JUCE-built VST2 plug-in (IEM StereoEncoder)': stereoEncoder,
  'a JUCE-built VST3 plug-in (the test plug-in)': fixtures.vst3,
  'a DPF plug-in (3BandEQ)': threeBandEq,
};

// What is wrong with the editor window's layout, or undefined: every window inside it that can be
// seen lies below the bar (`bar` pixels high), and together they reach its right and bottom edges.
async function layoutFault(sandbox, window, bar = barHeight) {
  const outer = await windowInfo(sandbox, window);
  const inside = (await windowsInside(sandbox, window)).filter((w) => w.width > 0);
  if (outer === undefined || inside.length === 0) return 'no window inside the editor window';
  const above = inside.filter((w) => w.y < outer.y + bar);
  if (above.length > 0) return `over the bar: ${JSON.stringify(above)} in ${JSON.stringify(outer)}`;
  const right = Math.max(...inside.map((w) => w.x + w.width));
  const bottom = Math.max(...inside.map((w) => w.y + w.height));
  if (right !== outer.x + outer.width || bottom !== outer.y + outer.height) {
    return `a strip left over: the plug-in ends at ${right},${bottom} in ${JSON.stringify(outer)}`;
  }
  return undefined;
}

// Waits for the layout to be right, then checks that it stays so a while: a plug-in that moves
// its window after it is shown does so within a few of its idle calls (about 20 ms each).
async function expectBelowTheBar(sandbox, window, when, bar = barHeight) {
  let fault;
  await waitUntil(async () => {
    fault = await layoutFault(sandbox, window, bar);
    return fault === undefined;
  }, `the plug-in below the bar ${when}`).catch(() => assert.fail(`${when}: ${fault}`));
  await sleep(500);
  assert.equal(await layoutFault(sandbox, window, bar), undefined, `${when}, half a second later`);
}

// The bar as the screen shows it: the pixels of the switch and of the logo, and whether the
// rest of the bar is its plain background.
async function barPixels(sandbox, window) {
  const { x, y, width } = await windowInfo(sandbox, window);
  const screen = await windowImage(sandbox, 'root');
  const row = (from, to) => {
    const pixels = [];
    for (let dy = 0; dy < barHeight; ++dy) {
      for (let dx = from; dx < to; ++dx) pixels.push(screen.pixel(x + dx, y + dy));
    }
    return pixels;
  };
  const toggleLeft = Math.floor((width - toggleWidth) / 2);
  const plain = [...row(logoWidth, toggleLeft), ...row(toggleLeft + toggleWidth + dotWidth, width)];
  return {
    toggle: row(toggleLeft, toggleLeft + toggleWidth),
    logo: row(0, logoWidth),
    plain: plain.every((pixel) => pixel === background),
  };
}

const colours = (pixels) => new Set(pixels).size;

test('the plug-in\'s window sits below the bar, which shows its switch and logo', { timeout }, async (t) => {
  const known = await describePlugins(Object.values(plugins));
  const { sandbox, host, control } = await startHost(t, { settings: { pluginLists: pluginListsXml({ native: known }) } });
  const other = await otherProgram(t, sandbox);
  control.send({ op: 'setAlwaysOnTop', alwaysOnTop: true });
  // The first editor's bar, which every other must show alike.
  let firstBar;
  for (const [name, file] of Object.entries(plugins)) {
    await t.test(name, async () => {
      const worker = await openWorker(t, host, control);
      await worker.instantiate(file);
      const { window } = await openEditor(sandbox, worker, { x: 60, y: 80 });
      await expectBelowTheBar(sandbox, window, 'at open');

      const bar = await waitUntil(async () => {
        const pixels = await barPixels(sandbox, window).catch(() => undefined);
        return pixels?.plain && colours(pixels.toggle) > 2 && colours(pixels.logo) > 2 ? pixels : undefined;
      }, 'the bar drawn: its switch, its logo and plain background elsewhere').catch(async () => {
        assert.fail(`the bar is not drawn: ${JSON.stringify(await layoutFault(sandbox, window))}`);
      });
      firstBar ??= bar;
      assert.ok(bar.toggle.every((pixel, i) => pixel === firstBar.toggle[i]), 'the switch as in the first editor');
      assert.ok(bar.logo.every((pixel, i) => pixel === firstBar.logo[i]), 'the logo as in the first editor');

      // Hidden while the user works in another program and shown again: the plug-in's editor is
      // opened once more and placed anew.
      await activate(sandbox, other);
      control.send({ op: 'setAlwaysOnTop', alwaysOnTop: false });
      await waitUntil(async () => (await windowInfo(sandbox, window))?.mapState === 'IsUnMapped', 'the editor hidden');
      control.send({ op: 'setAlwaysOnTop', alwaysOnTop: true });
      await waitUntil(async () => (await windowInfo(sandbox, window))?.mapState === 'IsViewable', 'the editor shown again');
      await expectBelowTheBar(sandbox, window, 'shown again');

      // Minimise and close only: the Motif hints (which mutter, KWin and xfwm4 follow) hold no
      // maximise function or button. Openbox ignores that bit by design and draws a maximise
      // button on every window with a title bar, but offers no maximise action for a window
      // that cannot be resized, so its button does nothing.
      const [flags, functions, decorations] = (await windowProperty(sandbox, window, '_MOTIF_WM_HINTS')).split(',').map(Number);
      assert.equal(flags & 3, 3, 'functions and decorations given');
      assert.equal(functions & 0x10, 0, 'no maximise function');
      assert.equal(decorations & 0x40, 0, 'no maximise button');
      const actions = await windowProperty(sandbox, window, '_NET_WM_ALLOWED_ACTIONS');
      assert.doesNotMatch(actions, /MAXIMIZE/);

      const plainWidth = (await windowInfo(sandbox, window)).width;
      worker.connection.send({ op: 'closeEditor' });
      await waitUntil(async () => (await editorWindows(sandbox, worker.pid)).length === 0, 'the editor window gone');

      if (file === stereoEncoder) {
        // At twice the scale the JUCE-built plug-in resizes its own window (and moves it to its
        // parent's origin as it does); the bar is twice as high too.
        const scaled = await openEditor(sandbox, worker, { x: 60, y: 80, scale: 2 });
        await expectBelowTheBar(sandbox, scaled.window, 'at scale 2', 2 * barHeight);
        const { width } = await windowInfo(sandbox, scaled.window);
        assert.ok(Math.abs(width - 2 * plainWidth) <= 2, `the editor drawn at twice its size: ${width} px wide, not ${plainWidth}`);
        worker.connection.send({ op: 'closeEditor' });
        await waitUntil(async () => (await editorWindows(sandbox, worker.pid)).length === 0, 'the scaled editor window gone');
      }
    });
  }
});

test('under Xfce\'s window manager, which follows the Motif hints, an editor window has no maximise button', { timeout }, async (t) => {
  const sandbox = await Sandbox.create(t);
  const desktop = await PanelDesktop.start(t, sandbox, { panel: 'none', windowManager: 'xfwm4' });
  const known = await describePlugins([threeBandEq]);
  const { host, control } = await startHost(sandbox, { settings: { pluginLists: pluginListsXml({ native: known }) }, env: desktop.env });
  control.send({ op: 'setAlwaysOnTop', alwaysOnTop: true });
  const worker = await openWorker(t, host, control);
  await worker.instantiate(threeBandEq);
  const { window } = await openEditor(desktop.sandbox, worker, { x: 60, y: 80 });
  await waitUntil(async () => (await windowInfo(desktop.sandbox, window))?.mapState === 'IsViewable', 'the editor shown');
  // xfwm4 lists the actions of the buttons it draws.
  const actions = await waitUntil(() => windowProperty(desktop.sandbox, window, '_NET_WM_ALLOWED_ACTIONS'), 'the allowed actions set');
  assert.match(actions, /_NET_WM_ACTION_MINIMIZE/);
  assert.match(actions, /_NET_WM_ACTION_CLOSE/);
  assert.doesNotMatch(actions, /MAXIMIZE/);
  await expectBelowTheBar(desktop.sandbox, window, 'under xfwm4');
});
