'use strict';
// Windows on the test display, found and operated with xdotool.

const fs = require('node:fs');
const path = require('node:path');
const { setTimeout: sleep } = require('node:timers/promises');
const { runProgram, isAlive } = require('./processes');
const { waitUntil } = require('./session');

// Test files run in parallel but share one pointer and one keyboard focus: a test that clicks
// or types holds this lock meanwhile, so that no other test moves the pointer or the focus
// under it. The lock lives in the desktop's own folder; a holder that died leaves it free.
async function withDesktopInput(use) {
  const lock = path.join(path.dirname(process.env.XAUTHORITY ?? '/tmp/none'), 'input.lock');
  for (;;) {
    try {
      fs.mkdirSync(lock);
      fs.writeFileSync(path.join(lock, 'pid'), String(process.pid));
      break;
    } catch (error) {
      if (error.code !== 'EEXIST') throw error;
      let holder;
      try {
        holder = Number(fs.readFileSync(path.join(lock, 'pid'), 'utf8'));
      } catch {
        holder = undefined; // being taken or given up right now
      }
      if (holder && !isAlive(holder)) fs.rmSync(lock, { recursive: true, force: true });
      await sleep(50);
    }
  }
  try {
    return await use();
  } finally {
    fs.rmSync(lock, { recursive: true, force: true });
  }
}

// Runs xdotool; a search that finds nothing (status 1) is no error.
async function xdotool(sandbox, args) {
  const result = await runProgram('xdotool', args, { env: sandbox.env });
  if (result.code !== 0 && !(args[0] === 'search' && result.code === 1)) {
    throw new Error(`xdotool ${args.join(' ')}: status ${result.code} ${result.stderr}`);
  }
  return result.stdout.split('\n').filter((line) => line.trim() !== '');
}

// Turns to `window` as a user would and presses `key` there. xdotool's --sync waits until the
// window manager names the window active, which can come before the X server has moved the
// keyboard focus to it: a key pressed in between goes to the window that had the focus, and
// only its release reaches `window`.
async function pressKeyIn(sandbox, window, key) {
  await xdotool(sandbox, ['windowactivate', '--sync', String(window)]);
  await waitUntil(async () => (await xdotool(sandbox, ['getwindowfocus']))[0] === String(window),
    `the keyboard focus in window ${window}`, 5000);
  await xdotool(sandbox, ['key', '--clearmodifiers', key]);
}

// The windows of the process whose title is exactly `title`. (xdotool's own name search also
// matches the window class, which all windows of a process share.)
async function windowsNamed(sandbox, pid, title, { visible = false } = {}) {
  const found = await xdotool(sandbox, ['search', ...(visible ? ['--onlyvisible'] : []), '--pid', String(pid), '--name', '.']);
  const named = [];
  for (const window of found) {
    const [name = ''] = await xdotool(sandbox, ['getwindowname', window]);
    if (name === title) named.push(window);
  }
  return named;
}

async function geometry(sandbox, window) {
  const shell = (await xdotool(sandbox, ['getwindowgeometry', '--shell', window])).join('\n');
  const value = (name) => Number(shell.match(new RegExp(`^${name}=(-?\\d+)$`, 'm'))[1]);
  return { x: value('X'), y: value('Y'), width: value('WIDTH'), height: value('HEIGHT') };
}

module.exports = { xdotool, windowsNamed, geometry, withDesktopInput, pressKeyIn };
