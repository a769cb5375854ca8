'use strict';
// What the other tests rely on from their harness: a process a test started ends with the
// test's sandbox even when its parent was killed first, and a closed sandbox starts nothing.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Sandbox } = require('./lib/sandbox');
const { waitUntil } = require('./lib/session');
const { isAlive, parentOf } = require('./lib/processes');
const { startHost, childPids, scannerRole, searchPathsXml } = require('./lib/client');
const { fixtures } = require('./lib/audio');

test('a scanner child whose host was killed ends with the sandbox, which then starts nothing', { timeout: 60000 }, async (t) => {
  const desktop = Number(process.env.VADEZI_TEST_DESKTOP_PID);
  assert.ok(desktop > 0, 'the tests run inside scripts/test-desktop');
  const sandbox = await Sandbox.create(t);
  // The hanging fixture keeps its scanner child busy for seconds.
  const folder = path.join(sandbox.dir, 'vst');
  fs.mkdirSync(folder);
  fs.copyFileSync(fixtures.hang, path.join(folder, path.basename(fixtures.hang)));
  const { host, control } = await startHost(sandbox, { settings: { searchPaths: searchPathsXml({ vst: [folder] }) } });
  control.send({ op: 'scanPlugins' });
  const [scanner] = await waitUntil(() => {
    const found = childPids(host, scannerRole);
    return found.length > 0 ? found : undefined;
  }, 'no scanner child', 15000);

  process.kill(host.pid, 'SIGKILL');
  await host.waitForExit();
  // The orphan became the test desktop's child, not init's.
  await waitUntil(() => parentOf(scanner) !== host.pid, 'the scanner child kept its dead parent', 5000);
  assert.ok(isAlive(scanner), 'the scanner child outlives its host a while');
  assert.equal(parentOf(scanner), desktop);

  await sandbox.close();
  assert.ok(!isAlive(scanner), 'the scanner child ended with the sandbox');
  assert.throws(() => sandbox.start(), /has been closed/);
});
