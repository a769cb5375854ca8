'use strict';
// The executable's roles as seen from outside: one host per user, child-role command lines
// that fall back to being the host when their coordinator is gone, and the tray icon.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { Sandbox } = require('./lib/sandbox');
const { assertHostStarted } = require('./lib/host');
const { xdotool, withDesktopInput } = require('./lib/desktop');
const { openTrayMenu, openMenus, chooseTrayItem } = require('./lib/tray');

const timeout = 60000;

test('a second start exits at once with status 0 and leaves the first host running', { timeout }, async (t) => {
  const sandbox = await Sandbox.create(t);
  const first = sandbox.start();
  await assertHostStarted(first);

  const began = Date.now();
  const second = sandbox.start();
  const exit = await second.waitForExit(10000);
  assert.deepEqual(exit, { code: 0, signal: null }, second.output());
  assert.ok(Date.now() - began < 5000, `the second start took ${Date.now() - began} ms`);

  assert.ok(await first.stillRunningAfter(1000), first.output());
  assert.equal((await sandbox.keySeedRecords()).length, 1);
});

for (const role of ['nimbrelbridgeworker', 'nimbrelbridgepluginhostscanner']) {
  test(`--${role} with no coordinator starts a host`, { timeout }, async (t) => {
    const sandbox = await Sandbox.create(t);
    const host = sandbox.start([`--${role}:nonexistentpipe`]);
    await assertHostStarted(host);
    assert.match(await sandbox.readKeySeed(), /^[A-Za-z0-9+/]{43}=$/);
  });
}

test('the tray menu opens on either button; dismissed it changes nothing, Quit ends the host', { timeout }, async (t) => {
  const sandbox = await Sandbox.create(t);
  const host = sandbox.start();
  await assertHostStarted(host);

  await withDesktopInput(async () => {
    await openTrayMenu(sandbox, host, { button: 1, t });
    await xdotool(sandbox, ['mousemove', '10', '10', 'click', '1']);
  });
  assert.ok(await host.stillRunningAfter(1000), host.output());
  assert.deepEqual(await openMenus(sandbox, host), [], 'a click elsewhere closes the menu');

  await chooseTrayItem(sandbox, host, 'Quit', { button: 3, t });
  assert.deepEqual(await host.waitForExit(10000), { code: 0, signal: null }, host.output());
});
