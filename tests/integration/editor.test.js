'use strict';
// Plug-in editor windows on the test display: where they open and what the web app hears
// about it, moves, the close button, and how the host's always-on-top decision shows and hides
// them as the user turns to another program or back. Real editors of Debian's plug-ins and of
// the VST3 test plug-in must draw.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { startHost, pluginListsXml, listeningPort, connectControl } = require('./lib/client');
const { Sandbox } = require('./lib/sandbox');
const { openWorker, describePlugins, fixtures } = require('./lib/audio');
const fs = require('node:fs');
const { Program, runProgram, processesWithEnvironment } = require('./lib/processes');
const { xdotool, withDesktopInput } = require('./lib/desktop');
const {
  editorWindows: windowsOf, theEditorWindow: theWindowOf, openEditor, otherProgram, activate, decisionLines, isOffDecision,
  windowInfo, windowStates, activeWindow, workArea, distinctColours,
} = require('./lib/windows');
const session = require('./lib/session');

const waitUntil = (check, what, timeoutMs = 10000) => session.waitUntil(check, what, timeoutMs);

const timeout = 180000;
const dragonfly = '/usr/lib/lxvst/DragonflyRoomReverb-vst.so';
const threeBandEq = '/usr/lib/vst/3BandEQ-vst.so';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Long enough for a move report to have come: the worker reports a move 300 ms after it, on a
// 50 ms timer, and a busy machine adds to that. Every "nothing within" window of an editor
// watches for such a report.
const moveReportWaitMs = 1000;

const editorWindows = (sandbox, worker) => windowsOf(sandbox, worker.pid);
const theEditorWindow = (sandbox, worker) => theWindowOf(sandbox, worker.pid);

const isViewable = async (sandbox, window) => (await windowInfo(sandbox, window))?.mapState === 'IsViewable';

// The editor's JSON messages within `ms`, and any still on their way then (state messages are
// kept aside by the worker session).
const messagesWithin = (worker, ms) => worker.messagesWithin(ms);

async function closeEditor(sandbox, worker) {
  worker.connection.send({ op: 'closeEditor' });
  await waitUntil(async () => (await editorWindows(sandbox, worker)).length === 0, 'the editor window gone');
}

async function setup(t, files) {
  const known = await describePlugins(files);
  return startHost(t, { settings: { pluginLists: pluginListsXml({ native: known }) } });
}

test('an editor opens where it is asked, reports its moves once and closes', { timeout }, async (t) => {
  const { sandbox, host, control } = await setup(t, [dragonfly, fixtures.gain]);
  const worker = await openWorker(t, host, control);
  await worker.instantiate(dragonfly);
  control.send({ op: 'setAlwaysOnTop', alwaysOnTop: true });

  await t.test('placement: the requested position, or (40, 40) when the title bar would be off every display', async () => {
    for (const { x, y, expected } of [
      { x: 100, y: 100, expected: { x: 100, y: 100 } },
      { x: 300, y: 0, expected: { x: 40, y: 40 } },
      { x: 5000, y: 100, expected: { x: 40, y: 40 } },
    ]) {
      const { moved, window } = await openEditor(sandbox, worker, { x, y });
      assert.deepEqual(moved, { moved: true, ...expected }, `"moved" for ${x}, ${y}`);
      await waitUntil(() => isViewable(sandbox, window), 'the window shown');
      const info = await windowInfo(sandbox, window);
      assert.deepEqual({ x: info.x, y: info.y }, expected, `the window for ${x}, ${y}`);
      // A window shown again asks to be kept above once it is mapped.
      await waitUntil(async () => (await windowStates(sandbox, window)).includes('_NET_WM_STATE_ABOVE'), 'kept above', 2000);
      await closeEditor(sandbox, worker);
    }
    assert.ok(host.stderr.includes('Display rectangles:'), host.output());
  });

  await t.test('without a position the window is centred in the work area', async () => {
    const { moved, window } = await openEditor(sandbox, worker);
    const info = await windowInfo(sandbox, window);
    const area = await workArea(sandbox);
    const centred = { x: Math.floor((area.width - info.width) / 2), y: Math.floor((area.height - info.height) / 2) };
    const placing = () => host.stderr.slice(host.stderr.lastIndexOf('Display rectangles:')).join('\n');
    assert.deepEqual(moved, { moved: true, ...centred }, placing());
    assert.deepEqual({ x: info.x, y: info.y }, centred, placing());
  });

  await t.test('a second "openEditor" makes no second window and no report', async () => {
    worker.connection.send({ op: 'openEditor', x: 10, y: 300 });
    assert.deepEqual(await messagesWithin(worker, moveReportWaitMs), []);
    assert.equal((await editorWindows(sandbox, worker)).length, 1);
  });

  await t.test('moving the window for 2 s gives one "moved", about 300 ms after the last move', async (st) => {
    const window = await theEditorWindow(sandbox, worker);
    let lastMove;
    for (let i = 0, start = Date.now(); Date.now() - start < 2000; ++i) {
      await xdotool(sandbox, ['windowmove', String(window), String(200 + i * 3), String(150 + i * 2)]);
      lastMove = Date.now();
      await sleep(30);
    }
    const report = await worker.connection.nextJson('"moved" after the moves', 5000);
    const delay = Date.now() - lastMove;
    const info = await windowInfo(sandbox, window);
    assert.deepEqual(report, { moved: true, x: info.x, y: info.y }, 'the final position');
    // 300 ms after the last move, checked by a 50 ms timer; the upper bound leaves room for a
    // busy machine.
    st.diagnostic(`"moved" came ${delay} ms after the last move`);
    assert.ok(delay >= 290 && delay <= 700, `"moved" came ${delay} ms after the last move`);
    assert.deepEqual(await messagesWithin(worker, moveReportWaitMs), [], 'nothing after it');
  });

  await t.test('the close button sends "closed" and destroys the window; "openEditor" makes a new one', async () => {
    const window = await theEditorWindow(sandbox, worker);
    // As openbox's own close button does: the window manager asks the window to close.
    assert.equal((await runProgram('wmctrl', ['-i', '-c', String(window)], { env: sandbox.env })).code, 0);
    assert.deepEqual(await worker.connection.nextJson('"closed"', 5000), { closed: true });
    await waitUntil(async () => (await editorWindows(sandbox, worker)).length === 0, 'the window destroyed');
    const reopened = await openEditor(sandbox, worker, { x: 100, y: 100 });
    assert.notEqual(reopened.window, window);
    assert.deepEqual(reopened.moved, { moved: true, x: 100, y: 100 });
  });

  await t.test('"closeEditor" destroys the window without "closed"', async () => {
    await closeEditor(sandbox, worker);
    assert.deepEqual(await messagesWithin(worker, moveReportWaitMs), []);
  });

  await t.test('a plug-in without an editor gets the generic one, where it is asked, moved once', async () => {
    const plain = await openWorker(t, host, control);
    await plain.instantiate(fixtures.gain);
    plain.connection.send({ op: 'openEditor', x: 100, y: 100 });
    assert.deepEqual(await plain.connection.nextJson('"moved" at once'), { moved: true, x: 100, y: 100 });
    const window = await theEditorWindow(sandbox, plain);
    await waitUntil(() => isViewable(sandbox, window), 'the generic editor shown');
    // Shown for the first time, a window that is not resized afterwards must still end where
    // it was asked to be, not where its frame was to be.
    assert.deepEqual(await messagesWithin(plain, moveReportWaitMs), []);
    const { x, y } = await windowInfo(sandbox, window);
    assert.deepEqual({ x, y }, { x: 100, y: 100 });
  });

  // A wrong report that came after its subtest had looked is seen here.
  assert.deepEqual(await messagesWithin(worker, 0), [], 'nothing late');
});

test('editors float above other programs exactly while the web app or a bridge window is in front', { timeout }, async (t) => {
  const { sandbox, host, control } = await setup(t, [dragonfly]);
  const worker = await openWorker(t, host, control);
  await worker.instantiate(dragonfly);
  const other = await otherProgram(t, sandbox);

  await withDesktopInput(async () => {
    const { window } = await openEditor(sandbox, worker, { x: 100, y: 100 });

    await t.test('with no request and another program in front the editor is hidden', async () => {
      await activate(sandbox, other);
      await waitUntil(async () => (await windowInfo(sandbox, window))?.mapState === 'IsUnMapped', 'the editor hidden');
    });

    await t.test('"setAlwaysOnTop" true shows it, kept above', async () => {
      control.send({ op: 'setAlwaysOnTop', alwaysOnTop: true });
      await waitUntil(() => isViewable(sandbox, window), 'the editor shown', 2000);
      await waitUntil(async () => (await windowStates(sandbox, window)).includes('_NET_WM_STATE_ABOVE'), 'kept above', 2000);
      const info = await windowInfo(sandbox, window);
      assert.deepEqual({ x: info.x, y: info.y }, { x: 100, y: 100 }, 'where it was');
    });

    await t.test('false then true within 300 ms never hides it', async () => {
      await activate(sandbox, other);
      // The editor was in front; its signal holds the decision on for five more ticks.
      await waitUntil(() => decisionLines(host, 0).at(-1)?.includes('IsAnyProcessWindowForeground = 0'),
        'the own-window signal off', 2000);
      const from = host.stdout.length;
      control.send({ op: 'setAlwaysOnTop', alwaysOnTop: false });
      await sleep(150);
      control.send({ op: 'setAlwaysOnTop', alwaysOnTop: true });
      // A wrong decision of 0 would come 350 ms after the "false" and hide the editor a tick later.
      for (let end = Date.now() + 800; Date.now() < end; await sleep(20)) {
        assert.ok(await isViewable(sandbox, window), 'the editor stayed');
      }
      assert.deepEqual(decisionLines(host, from).filter(isOffDecision), []);
    });

    await t.test('false hides it about 350 ms later', async (st) => {
      const from = host.stdout.length;
      const sent = Date.now();
      control.send({ op: 'setAlwaysOnTop', alwaysOnTop: false });
      await waitUntil(() => decisionLines(host, from).some(isOffDecision), 'a decision of 0', 3000);
      const delay = Date.now() - sent;
      st.diagnostic(`the decision of 0 came ${delay} ms after the request`);
      assert.ok(delay >= 300 && delay <= 900, `the decision of 0 came ${delay} ms after the request`);
      await waitUntil(async () => (await windowInfo(sandbox, window))?.mapState === 'IsUnMapped', 'the editor hidden', 2000);
      assert.deepEqual(await messagesWithin(worker, moveReportWaitMs), [], 'hiding is no move');
    });

    await t.test('a bridge window in front turns the decision on at the next tick; another program turns it off about 250 ms later', async (st) => {
      control.send({ op: 'setAlwaysOnTop', alwaysOnTop: true });
      await waitUntil(() => isViewable(sandbox, window), 'the editor shown', 2000);
      await activate(sandbox, window);
      control.send({ op: 'setAlwaysOnTop', alwaysOnTop: false });
      // The bridge window keeps the decision on when the web app's request runs out.
      await waitUntil(() => decisionLines(host, 0).at(-1)?.includes('IsAnyProcessWindowForeground = 1'), 'the own window seen', 2000);
      // The request runs out after seven ticks (350 ms); a wrong hide would follow within a tick.
      await sleep(600);
      assert.ok(await isViewable(sandbox, window), 'the editor stays while it is in front');

      const from = host.stdout.length;
      const switched = Date.now();
      await activate(sandbox, other);
      await waitUntil(() => decisionLines(host, from).some(isOffDecision), 'a decision of 0', 3000);
      const delay = Date.now() - switched;
      st.diagnostic(`the decision of 0 came ${delay} ms after the switch`);
      assert.ok(delay >= 200 && delay <= 800, `the decision of 0 came ${delay} ms after the switch`);
      await waitUntil(async () => (await windowInfo(sandbox, window))?.mapState === 'IsUnMapped', 'the editor hidden', 2000);
      assert.equal(await activeWindow(sandbox), Number(other));
    });
  });
  // A wrong report that came after its subtest had looked is seen here.
  assert.deepEqual(await messagesWithin(worker, moveReportWaitMs), [], 'nothing late');
});

// Slows the test desktop's window manager down until the returned function is called: strace
// holds each of its reads and writes for a few milliseconds. A window that it takes back when
// it is shown again then passes through its in-between places (where it was put while hidden,
// the new frame's first place) slowly enough for the worker to see them, as on a busy desktop.
// Other test files share the desktop: keep the slow spells short.
async function slowWindowManager() {
  const [wm] = processesWithEnvironment(`VADEZI_DESKTOP_DIR=${process.env.VADEZI_DESKTOP_DIR}`)
    .filter((pid) => fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'openbox');
  assert.ok(wm, 'the test desktop\'s openbox');
  const calls = 'poll,recvmsg,writev,read,write';
  const tracer = new Program('strace', ['-o', '/dev/null', '-e', `trace=${calls}`, '-e', `inject=${calls}:delay_enter=3000`, '-p', String(wm)]);
  try {
    await tracer.waitForLine(/attached/, { stream: 'stderr' });
  } catch (error) {
    await tracer.stop();
    throw error;
  }
  return () => tracer.stop();
}

test('an editor moved by the user, then hidden and shown again, reports only the user\'s move', { timeout }, async (t) => {
  const { sandbox, host, control } = await setup(t, [dragonfly]);
  const worker = await openWorker(t, host, control);
  await worker.instantiate(dragonfly);
  const other = await otherProgram(t, sandbox);
  control.send({ op: 'setAlwaysOnTop', alwaysOnTop: true });

  await withDesktopInput(async () => {
    const { window } = await openEditor(sandbox, worker, { x: 100, y: 100 });
    await waitUntil(() => isViewable(sandbox, window), 'the editor shown');
    // The in-between places are seen in some runs, not in all.
    for (let run = 0; run < 6; ++run) {
      // The user's move, seen on the X server before the report is awaited. A window manager
      // busy with the window it has just shown may leave a move request unanswered, as a
      // window can miss a drag's start for a user; the request is then made once more. No
      // report is asked for a move that did not happen, so this hides nothing of the bridge.
      const before = await windowInfo(sandbox, window);
      for (let attempt = 0; ; ++attempt) {
        await xdotool(sandbox, ['windowmove', String(window), String(500 + 20 * run), String(300 - 10 * run)]);
        const done = await waitUntil(async () => {
          const now = await windowInfo(sandbox, window);
          return now.x !== before.x || now.y !== before.y;
        }, 'the window moved', 3000).catch(() => false);
        if (done) break;
        assert.ok(attempt === 0, `run ${run}: the window manager moved the window for neither request`);
        t.diagnostic(`run ${run}: the window manager did not move the window; asking again`);
      }
      // The report comes from the worker's message thread, which shares two cores with the rest
      // of the suite and with Dragonfly's drawing in software OpenGL: it may take seconds.
      const report = await worker.connection.nextJson('"moved" after the move', 15000);
      const moved = await windowInfo(sandbox, window);
      assert.deepEqual(report, { moved: true, x: moved.x, y: moved.y }, `run ${run}: the window's own area`);

      await activate(sandbox, other);
      const fast = await slowWindowManager();
      try {
        control.send({ op: 'setAlwaysOnTop', alwaysOnTop: false });
        await waitUntil(async () => (await windowInfo(sandbox, window))?.mapState === 'IsUnMapped', 'the editor hidden', 5000);
        control.send({ op: 'setAlwaysOnTop', alwaysOnTop: true });
        await waitUntil(() => isViewable(sandbox, window), 'the editor shown again', 5000);
      } finally {
        await fast();
      }
      assert.deepEqual(await messagesWithin(worker, moveReportWaitMs), [], `run ${run}: hiding and showing is no move`);
      const shown = await windowInfo(sandbox, window);
      assert.deepEqual({ x: shown.x, y: shown.y }, { x: moved.x, y: moved.y }, `run ${run}: shown where it was`);
    }
  });
});

test('real editors open and draw', { timeout }, async (t) => {
  const known = await describePlugins([dragonfly, threeBandEq, fixtures.vst3]);
  const { sandbox, host, control } = await startHost(t, { settings: { pluginLists: pluginListsXml({ native: known }) } });
  control.send({ op: 'setAlwaysOnTop', alwaysOnTop: true });
  for (const plugin of [dragonfly, threeBandEq, fixtures.vst3]) {
    await t.test(plugin, async () => {
      const worker = await openWorker(t, host, control);
      await worker.instantiate(plugin);
      const { window } = await openEditor(sandbox, worker, { x: 60, y: 80 });
      await waitUntil(() => isViewable(sandbox, window), 'the editor shown');
      // Editors may draw a frame or two after they are shown, and the window may be hidden a
      // moment while the host's always-on-top decision settles (xwd then fails).
      const colours = await waitUntil(async () => {
        const count = await distinctColours(sandbox, window).catch(() => 0);
        return count >= 16 ? count : undefined;
      }, 'an editor image of at least 16 colours');
      assert.ok(colours >= 16);
      await closeEditor(sandbox, worker);
    });
  }
});

test('without a display "openEditor" is refused with a line, keys are not read, and the worker plays on', { timeout }, async (t) => {
  const sandbox = await Sandbox.create(t);
  sandbox.writeSettings({ pluginLists: pluginListsXml({ native: await describePlugins([fixtures.gain]) }) });
  const host = sandbox.start([], { env: { DISPLAY: '' } });
  const control = await connectControl(await listeningPort(host), { t });
  const worker = await openWorker(t, host, control);
  await worker.instantiate(fixtures.gain);
  worker.connection.send({ op: 'openEditor', x: 100, y: 100 });
  await host.waitForLine('Cannot open the plug-in\'s editor: there is no display');
  assert.ok(host.stderr.includes('No display: keys are not forwarded'), host.output());
  assert.deepEqual(await messagesWithin(worker, moveReportWaitMs), []);
  const reply = await worker.process({ inputs: [[[0.5], [0.5]]], numSamples: 1, stride: 1 });
  assert.equal(reply.outputs[0].length, 2);
});
