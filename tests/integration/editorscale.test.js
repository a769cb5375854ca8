'use strict';
// Plug-in editors at the desktop's scale: the X resource Xft.dpi (as xrdb sets it on the root
// window) over 96, or GDK_SCALE in the host's environment, which its workers inherit, makes the
// VST3 test plug-in's editor window, bar included, that many times its size at scale 1, and the
// plug-in is told the scale. "openEditor" may give a scale of its own; positions stay in the
// desktop's coordinates divided by the scale.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { pluginListsXml, listeningPort, connectControl } = require('./lib/client');
const { Sandbox } = require('./lib/sandbox');
const { openWorker, describePlugins, fixtures } = require('./lib/audio');
const { runProgram } = require('./lib/processes');
const { xdotool } = require('./lib/desktop');
const { editorWindows, windowInfo, windowsInside, workArea } = require('./lib/windows');
const session = require('./lib/session');

const waitUntil = (check, what, timeoutMs = 10000) => session.waitUntil(check, what, timeoutMs);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const timeout = 180000;
const barHeight = 20;
const pluginScaleLine = /^NimbrelTestPlugin editor scale (\S+)$/;

// The root window's X resources (RESOURCE_MANAGER, where xrdb keeps them), read and written with
// xprop: the text, or undefined when there are none.
async function resources(env) {
  const { stdout } = await runProgram('xprop', ['-root', 'RESOURCE_MANAGER'], { env });
  const printed = stdout.match(/^RESOURCE_MANAGER\(STRING\) = "(.*)"\s*$/s);
  if (printed === null) return undefined;
  const escapes = { n: '\n', t: '\t', '"': '"', '\\': '\\' };
  return printed[1].replace(/\\([0-7]{3}|[nt"\\])/g,
    (_, code) => escapes[code] ?? String.fromCharCode(parseInt(code, 8)));
}

async function setResources(env, text) {
  const args = text === undefined ? ['-root', '-remove', 'RESOURCE_MANAGER']
    : ['-root', '-f', 'RESOURCE_MANAGER', '8s', '-set', 'RESOURCE_MANAGER', text];
  const result = await runProgram('xprop', args, { env });
  assert.equal(result.code, 0, `xprop ${args.join(' ')}: ${result.stderr}`);
}

// The display's resources as they were before the test, put back when it ends.
async function keepResources(t, env) {
  const before = await resources(env);
  t.after(() => setResources(env, before));
}

// A host whose environment holds `env` besides the sandbox's, with the test plug-in known, and
// a worker of it with the plug-in loaded. Editors are shown at once.
async function startWorker(t, env) {
  const known = await describePlugins([fixtures.vst3]);
  const sandbox = await Sandbox.create(t);
  sandbox.writeSettings({ pluginLists: pluginListsXml({ native: known }) });
  const host = sandbox.start([], { env });
  const control = await connectControl(await listeningPort(host));
  control.send({ op: 'setAlwaysOnTop', alwaysOnTop: true });
  const worker = await openWorker(t, host, control);
  await worker.instantiate(fixtures.vst3);
  return { sandbox, host, worker };
}

// Opens the editor at (x, y) with the request's extra members and waits for its window to be
// shown and to stay put at a steady size: { moved, window, x, y, width, height, bar, workerLog, pluginScale }
// with the window's place and size on the X server, the height of the strip above the plug-in
// area, the worker's "Editor scale" line and the last scale the plug-in was given (1 when it was
// given none).
async function openScaled(sandbox, host, worker, request = {}) {
  const from = host.stderr.length;
  worker.connection.send({ op: 'openEditor', x: 60, y: 80, ...request });
  const moved = await worker.connection.nextJson('"moved" at once', 15000);
  const [window] = await waitUntil(async () => {
    const found = await editorWindows(sandbox, worker.pid);
    return found.length === 1 ? found : undefined;
  }, 'one editor window');
  let last;
  const info = await waitUntil(async () => {
    const now = await windowInfo(sandbox, window);
    // The window manager may pass a window that it shows through other places first.
    const settled = now?.mapState === 'IsViewable' && last !== undefined &&
      ['x', 'y', 'width', 'height'].every((key) => now[key] === last[key]);
    last = now;
    if (!settled) await sleep(250);
    return settled ? now : undefined;
  }, 'the editor shown, staying put at a steady size');
  const inside = (await windowsInside(sandbox, window)).filter((w) => w.width > 0);
  const since = host.stderr.slice(from);
  const scales = since.map((line) => line.match(pluginScaleLine)?.[1]).filter((s) => s !== undefined);
  return {
    moved,
    window,
    ...info,
    bar: Math.min(...inside.map((w) => w.y)) - info.y,
    workerLog: since.filter((line) => line.startsWith('Editor scale ')),
    pluginScale: Number(scales.at(-1) ?? 1),
  };
}

async function closeEditor(sandbox, worker) {
  worker.connection.send({ op: 'closeEditor' });
  await waitUntil(async () => (await editorWindows(sandbox, worker.pid)).length === 0, 'the editor window gone');
}

const near = (actual, expected, what) =>
  assert.ok(Math.abs(actual - expected) <= 2, `${what}: ${actual}, expected about ${expected}`);

test('Xft.dpi 192 opens editors at twice their size; "openEditor" may give another scale', { timeout }, async (t) => {
  // Whatever the outer environment holds, this host's GDK_SCALE counts as unset.
  const { sandbox, host, worker } = await startWorker(t, { GDK_SCALE: '' });
  await keepResources(t, sandbox.env);
  await setResources(sandbox.env, undefined);

  const plain = await openScaled(sandbox, host, worker);
  assert.deepEqual(plain.moved, { moved: true, x: 60, y: 80 });
  assert.deepEqual({ x: plain.x, y: plain.y, bar: plain.bar }, { x: 60, y: 80, bar: barHeight });
  assert.deepEqual(plain.workerLog, ['Editor scale 1 (default)']);
  assert.equal(plain.pluginScale, 1);
  await closeEditor(sandbox, worker);

  await setResources(sandbox.env, 'Xft.antialias:\t1\nXft.dpi:\t192\n');

  await t.test('at the desktop\'s scale the window is twice as wide and high, the bar 40 px', async () => {
    const scaled = await openScaled(sandbox, host, worker);
    assert.deepEqual(scaled.workerLog, ['Editor scale 2 (desktop: Xft.dpi 192)']);
    assert.equal(scaled.pluginScale, 2, host.output());
    near(scaled.width, 2 * plain.width, 'width');
    near(scaled.height, 2 * plain.height, 'height');
    assert.equal(scaled.bar, 2 * barHeight);
    // Positions are the desktop's pixels over the scale, both ways.
    assert.deepEqual(scaled.moved, { moved: true, x: 60, y: 80 });
    assert.deepEqual({ x: scaled.x, y: scaled.y }, { x: 120, y: 160 });
    await xdotool(sandbox, ['windowmove', String(scaled.window), '300', '240']);
    const report = await worker.connection.nextJson('"moved" after the move', 5000);
    const moved = await windowInfo(sandbox, scaled.window);
    // Half a pixel of the scaled coordinates may round either way.
    assert.ok(report.moved && Math.abs(2 * report.x - moved.x) <= 1 && Math.abs(2 * report.y - moved.y) <= 1,
      `${JSON.stringify(report)} for the window at ${moved.x}, ${moved.y}`);
    await closeEditor(sandbox, worker);
  });

  await t.test('"scale": 1 opens it at its own size', async () => {
    const one = await openScaled(sandbox, host, worker, { scale: 1 });
    assert.deepEqual(one.workerLog, ['Editor scale 1 (openEditor)']);
    assert.equal(one.pluginScale, 1);
    assert.deepEqual({ width: one.width, height: one.height, bar: one.bar },
      { width: plain.width, height: plain.height, bar: barHeight });
    assert.deepEqual({ x: one.x, y: one.y }, { x: 60, y: 80 });
    await closeEditor(sandbox, worker);
  });

  await t.test('a scale outside 1 to 4, or no number, gets an error and no window', async () => {
    for (const scale of [5, 0.5, 'x', true]) {
      worker.connection.send({ op: 'openEditor', x: 60, y: 80, scale });
      const error = typeof scale === 'number' ? 'scale must be between 1 and 4' : 'Not a double';
      assert.deepEqual(await worker.messagesWithin(500), [{ error }], `for ${JSON.stringify(scale)}`);
      assert.deepEqual(await editorWindows(sandbox, worker.pid), []);
    }
  });
});

test('GDK_SCALE in the host\'s environment comes before Xft.dpi', { timeout }, async (t) => {
  const { sandbox, host, worker } = await startWorker(t, { GDK_SCALE: '2' });
  await keepResources(t, sandbox.env);
  await setResources(sandbox.env, 'Xft.dpi:\t288\n');

  // Without a position, centred in the work area as at scale 1.
  const doubled = await openScaled(sandbox, host, worker, { x: null, y: null });
  assert.deepEqual(doubled.workerLog, ['Editor scale 2 (desktop: GDK_SCALE 2)']);
  assert.equal(doubled.pluginScale, 2, host.output());
  assert.equal(doubled.bar, 2 * barHeight);
  const area = await workArea(sandbox);
  near(doubled.x, (area.width - doubled.width) / 2, 'x');
  near(doubled.y, (area.height - doubled.height) / 2, 'y');
  assert.deepEqual(doubled.moved, { moved: true, x: Math.round(doubled.x / 2), y: Math.round(doubled.y / 2) });
  await closeEditor(sandbox, worker);

  // The size at scale 1, from the same worker.
  const plain = await openScaled(sandbox, host, worker, { scale: 1 });
  assert.equal(plain.pluginScale, 1);
  near(doubled.width, 2 * plain.width, 'width');
  near(doubled.height, 2 * plain.height, 'height');
});
