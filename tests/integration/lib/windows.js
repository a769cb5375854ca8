'use strict';
// What the X server says about a window: its geometry and map state (xwininfo), its EWMH
// state (xprop), its pixels (xwd), and the desktop's active window and work area.

const { Program, runProgram } = require('./processes');
const { waitUntil } = require('./session');

// { x, y, width, height, mapState } with the position of the window's own area on the root
// window; undefined once the window no longer exists.
async function windowInfo(sandbox, window) {
  const result = await runProgram('xwininfo', ['-id', String(window)], { env: sandbox.env });
  if (result.code !== 0) return undefined;
  const value = (label) => Number(result.stdout.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
  return {
    x: value('Absolute upper-left X'),
    y: value('Absolute upper-left Y'),
    width: value('Width'),
    height: value('Height'),
    mapState: result.stdout.match(/Map State:\s+(\w+)/)[1],
  };
}

// The windows of a worker process that carry the application's class: its editor window, not
// the plug-in area inside it nor the nameless windows that hold an embedded interface (JUCE's
// LV2 hosting makes one). (Editors may make windows of their own in the same process, such as
// an about box.)
async function editorWindows(sandbox, pid) {
  const result = await runProgram('xdotool', ['search', '--all', '--pid', String(pid), '--class', '^Nimbrel Vadezi$'],
    { env: sandbox.env });
  const found = result.stdout.split('\n').filter((line) => line.trim() !== '').map(Number);
  const editors = [];
  for (const window of found) {
    const name = await runProgram('xdotool', ['getwindowname', String(window)], { env: sandbox.env });
    const title = name.stdout.trim();
    if (name.code === 0 && title !== '' && title !== 'Plug-in area') editors.push(window);
  }
  return editors;
}

// The one editor window of a worker process, once there is exactly one.
async function theEditorWindow(sandbox, pid) {
  return waitUntil(async () => {
    const found = await editorWindows(sandbox, pid);
    return found.length === 1 ? found[0] : undefined;
  }, 'one editor window', 10000);
}

// Sends "openEditor" on a worker's connection and waits for the "moved" report that comes at
// once and for the window. Resolves with { moved, window }.
async function openEditor(sandbox, worker, { x = null, y = null, scale } = {}) {
  worker.connection.send({ op: 'openEditor', x, y, ...(scale === undefined ? {} : { scale }) });
  const moved = await worker.connection.nextJson('"moved" at once', 15000);
  const window = await theEditorWindow(sandbox, worker.pid);
  return { moved, window };
}

// Another program's window, to turn to; it ends with the test.
async function otherProgram(t, sandbox) {
  const title = `another program ${process.pid}`;
  const program = new Program('xmessage', ['-title', title, '-geometry', '+700+700', title], { env: sandbox.env });
  t.after(() => program.stop());
  const [window] = await waitUntil(async () => {
    const result = await runProgram('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`], { env: sandbox.env });
    const found = result.stdout.split('\n').filter((line) => line.trim() !== '');
    return found.length > 0 ? found : undefined;
  }, 'the other program\'s window', 10000);
  return window;
}

async function activate(sandbox, window) {
  const result = await runProgram('xdotool', ['windowactivate', '--sync', String(window)], { env: sandbox.env });
  if (result.code !== 0) throw new Error(`xdotool windowactivate: ${result.stderr}`);
}

// The host's always-on-top decisions logged from line `from` of its output on; a decision of 0
// has all three signals off.
const decisionLines = (host, from = 0) =>
  host.stdout.slice(from).filter((line) => line.startsWith('updateProcessGroupForeground:'));
const isOffDecision = (line) => /dAlwaysOnTop = 0, dIsAnyForeground = 0, IsAnyProcessWindowForeground = 0/.test(line);

// The atoms of the window's _NET_WM_STATE.
async function windowStates(sandbox, window) {
  const result = await runProgram('xprop', ['-id', String(window), '_NET_WM_STATE'], { env: sandbox.env });
  return [...result.stdout.matchAll(/_NET_WM_STATE_\w+/g)].map((match) => match[0]);
}

async function activeWindow(sandbox) {
  const result = await runProgram('xdotool', ['getactivewindow'], { env: sandbox.env });
  return result.code === 0 ? Number(result.stdout.trim()) : undefined;
}

// Every window inside `window`, however deep, as `xwininfo -tree` lists them, with the part of it
// that its ancestors leave visible: [{ id, x, y, width, height }] on the root window, empty where
// nothing of a window can be seen.
async function windowsInside(sandbox, window) {
  const outer = await windowInfo(sandbox, window);
  const result = await runProgram('xwininfo', ['-tree', '-id', String(window)], { env: sandbox.env });
  if (outer === undefined || result.code !== 0) throw new Error(`xwininfo -tree: ${result.stderr}`);
  const clip = (a, b) => {
    const x = Math.max(a.x, b.x);
    const y = Math.max(a.y, b.y);
    const width = Math.max(0, Math.min(a.x + a.width, b.x + b.width) - x);
    const height = Math.max(0, Math.min(a.y + a.height, b.y + b.height) - y);
    return width > 0 && height > 0 ? { x, y, width, height } : { x, y, width: 0, height: 0 };
  };
  // Nested windows are listed indented further than their parent.
  const open = [{ indent: -1, visible: outer }];
  const found = [];
  for (const [, indent, id, width, height, x, y] of result.stdout.matchAll(
    /^(\s*)(0x[0-9a-f]+) .*\s(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$/gm)) {
    while (open.at(-1).indent >= indent.length) open.pop();
    const own = { x: Number(x), y: Number(y), width: Number(width), height: Number(height) };
    const visible = clip(own, open.at(-1).visible);
    open.push({ indent: indent.length, visible });
    found.push({ id: Number(id), ...visible });
  }
  return found;
}

// The window's property as xprop prints it after "=", or undefined when it is not set.
async function windowProperty(sandbox, window, name) {
  const result = await runProgram('xprop', ['-id', String(window), name], { env: sandbox.env });
  const value = result.stdout.split('=')[1];
  return value === undefined ? undefined : value.trim();
}

// The root window's _NET_WORKAREA: { x, y, width, height } of the first desktop.
async function workArea(sandbox) {
  const result = await runProgram('xprop', ['-root', '_NET_WORKAREA'], { env: sandbox.env });
  const [x, y, width, height] = result.stdout.split('=')[1].split(',').map(Number);
  return { x, y, width, height };
}

// The window's pixels ('root' for the whole screen) as xwd dumps them (a header of big-endian
// 32-bit fields, a colour map, then the pixel rows): { width, height, pixel(x, y) } with pixels
// as 0xRRGGBB.
async function windowImage(sandbox, window) {
  const which = window === 'root' ? ['-root'] : ['-id', String(window)];
  const result = await runProgram('xwd', ['-silent', ...which], { env: sandbox.env, encoding: 'buffer' });
  if (result.code !== 0) throw new Error(`xwd failed: ${result.stderr}`);
  const dump = result.stdout;
  const field = (index) => dump.readUInt32BE(index * 4);
  const [headerSize, height, bitsPerPixel, bytesPerLine, colours, width] =
    [field(0), field(5), field(11), field(12), field(19), field(20)];
  if (bitsPerPixel !== 32 && bitsPerPixel !== 24) throw new Error(`xwd wrote ${bitsPerPixel} bits per pixel`);
  const start = headerSize + colours * 12;
  const bytes = bitsPerPixel / 8;
  return { width, height, pixel: (x, y) => dump.readUIntLE(start + y * bytesPerLine + x * bytes, 3) };
}

// The number of different pixel values in the window's image.
async function distinctColours(sandbox, window) {
  const image = await windowImage(sandbox, window);
  const seen = new Set();
  for (let y = 0; y < image.height; ++y) {
    for (let x = 0; x < image.width; ++x) seen.add(image.pixel(x, y));
  }
  return seen.size;
}

module.exports = {
  editorWindows, theEditorWindow, openEditor, otherProgram, activate, decisionLines, isOffDecision,
  windowInfo, windowStates, activeWindow, workArea, windowImage, distinctColours, windowsInside, windowProperty,
};
