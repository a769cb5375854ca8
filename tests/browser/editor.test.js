'use strict';
// A plug-in editor opened and closed from the diagnostic page: the window appears on the test
// display where the page's "moved" line says, keys typed into it show up on the page, and
// "Close editor" takes it away.

const assert = require('node:assert/strict');
const { startedWorkersOf } = require('../integration/lib/client');
const { xdotool, withDesktopInput } = require('../integration/lib/desktop');
const { editorWindows, theEditorWindow, windowInfo, activate, decisionLines } = require('../integration/lib/windows');
const { waitUntil } = require('../integration/lib/session');
const { browserSuite, hostWithPlugins, openDemo, loadInDemo, waitForLine, plugins } = require('./lib/browser');

const timeout = 120000;
const shared = browserSuite();
const { test } = shared;

test('the demo opens Dragonfly Room Reverb\'s editor, shows its position and the keys typed into it, and closes it', { timeout }, async (t) => {
  const { sandbox, host, port } = await hostWithPlugins(t, [plugins.dragonfly]);
  const page = await openDemo(t, shared, { port });
  await loadInDemo(page, plugins.dragonfly);
  const started = startedWorkersOf(host);
  assert.equal(started.length, 1, 'the page started one worker');
  const { pid } = started[0];

  await page.click('#editor-open');
  const window = await theEditorWindow(sandbox, pid);
  const moved = await waitForLine(page, '#events', /^editor moved to -?\d+, -?\d+$/);
  const info = await windowInfo(sandbox, window);
  assert.equal(moved, `editor moved to ${info.x}, ${info.y}`);

  await withDesktopInput(async () => {
    await activate(sandbox, window);
    await waitUntil(() => decisionLines(host).at(-1)?.includes('IsAnyProcessWindowForeground = 1'),
      'the host seeing its window in front', 10000);
    await xdotool(sandbox, ['key', 'ctrl+z']);
  });
  await waitForLine(page, '#keys', /^ctrl\+z down$/);
  await waitForLine(page, '#keys', /^ctrl\+z up$/);

  await page.click('#editor-close');
  await waitUntil(async () => (await editorWindows(sandbox, pid)).length === 0, 'the editor window gone', 10000);
  assert.deepEqual(page.problems, []);
});
