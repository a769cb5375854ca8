'use strict';
// What the X server says about a window: its geometry and map state (xwininfo), its EWMH
// state (xprop), its pixels (xwd), and the desktop's active window and work area.

const { runProgram } = require('./processes');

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

// The windows of a worker process that carry the application's class: its editor window.
// (Editors may make windows of their own in the same process, such as an about box.)
async function editorWindows(sandbox, pid) {
  const result = await runProgram('xdotool', ['search', '--all', '--pid', String(pid), '--class', '^Nimbrel Vadezi$'],
    { env: sandbox.env });
  return result.stdout.split('\n').filter((line) => line.trim() !== '').map(Number);
}

// The atoms of the window's _NET_WM_STATE.
async function windowStates(sandbox, window) {
  const result = await runProgram('xprop', ['-id', String(window), '_NET_WM_STATE'], { env: sandbox.env });
  return [...result.stdout.matchAll(/_NET_WM_STATE_\w+/g)].map((match) => match[0]);
}

async function activeWindow(sandbox) {
  const result = await runProgram('xdotool', ['getactivewindow'], { env: sandbox.env });
  return result.code === 0 ? Number(result.stdout.trim()) : undefined;
}

// The root window's _NET_WORKAREA: { x, y, width, height } of the first desktop.
async function workArea(sandbox) {
  const result = await runProgram('xprop', ['-root', '_NET_WORKAREA'], { env: sandbox.env });
  const [x, y, width, height] = result.stdout.split('=')[1].split(',').map(Number);
  return { x, y, width, height };
}

// The number of different pixel values in the window's image, read from xwd's dump (a header
// of big-endian 32-bit fields, a colour map, then the pixel rows).
async function distinctColours(sandbox, window) {
  const result = await runProgram('xwd', ['-silent', '-id', String(window)], { env: sandbox.env, encoding: 'buffer' });
  if (result.code !== 0) throw new Error(`xwd failed: ${result.stderr}`);
  const dump = result.stdout;
  const field = (index) => dump.readUInt32BE(index * 4);
  const [headerSize, height, bitsPerPixel, bytesPerLine, colours, width] =
    [field(0), field(5), field(11), field(12), field(19), field(20)];
  if (bitsPerPixel !== 32) throw new Error(`xwd wrote ${bitsPerPixel} bits per pixel`);
  const start = headerSize + colours * 12;
  const seen = new Set();
  for (let row = 0; row < height; ++row) {
    for (let column = 0; column < width; ++column) {
      seen.add(dump.readUInt32LE(start + row * bytesPerLine + column * 4) & 0xffffff);
    }
  }
  return seen.size;
}

module.exports = { editorWindows, windowInfo, windowStates, activeWindow, workArea, distinctColours };
