'use strict';
// The scan's own walk through the plug-in folders: folders that link back to themselves, and
// file names that are not UTF-8, as found on real machines (old archives, copied libraries).

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Sandbox } = require('./lib/sandbox');
const { startHost, connectControl, searchPathsXml } = require('./lib/client');
const { fixtures } = require('./lib/audio');

// Sends `op` and collects the messages up to the plug-in list.
async function scan(control, op, timeoutMs) {
  const progress = [];
  const errors = [];
  control.send({ op });
  for (;;) {
    const message = await control.nextJson(`the reply to ${op}`, timeoutMs);
    if ('progress' in message) progress.push(message.progress);
    else if ('error' in message) errors.push(message.error);
    else if ('plugins' in message) return { progress, errors, plugins: message.plugins };
    else assert.fail(`unexpected message ${JSON.stringify(message)}`);
  }
}

const files = (plugins) => plugins.map((plugin) => plugin.fileOrIdentifier).sort();

test('folders that link back to themselves are walked once, and the host stays responsive', { timeout: 120000 }, async (t) => {
  const sandbox = await Sandbox.create(t);
  const first = path.join(sandbox.dir, 'first');
  const loop = path.join(sandbox.dir, 'loop');
  fs.mkdirSync(first);
  fs.cpSync(fixtures.gain, path.join(first, path.basename(fixtures.gain)));
  // Two links to the folder itself: without care, about 2^40 paths lead to the same file.
  fs.mkdirSync(path.join(loop, 'deeper'), { recursive: true });
  fs.cpSync(fixtures.mono, path.join(loop, 'deeper', path.basename(fixtures.mono)));
  fs.symlinkSync('.', path.join(loop, 'a'));
  fs.symlinkSync('.', path.join(loop, 'b'));
  fs.symlinkSync('..', path.join(loop, 'deeper', 'up'));
  const { host, port, control } = await startHost(sandbox, {
    settings: { searchPaths: searchPathsXml({ vst: [first, loop] }) },
  });

  const listed = await scan(control, 'listPlugins', 30000);
  assert.deepEqual(listed.errors, []);
  // Each file once, under the first path that leads to it.
  assert.deepEqual(files(listed.plugins), [
    path.join(first, path.basename(fixtures.gain)),
    path.join(loop, 'deeper', path.basename(fixtures.mono)),
  ].sort());

  // A scan under way when its connection goes does not hold up the next connection.
  control.send({ op: 'scanPlugins' });
  control.terminate();
  const began = Date.now();
  const next = await connectControl(port, { t });
  assert.ok(Date.now() - began < 5000, `greeted after ${Date.now() - began} ms`);
  const again = await scan(next, 'scanPlugins', 30000);
  assert.equal(again.plugins.length, 2);
  assert.ok(host.running);
});

test('a plug-in file whose name is not UTF-8 is left out with one line that names it', { timeout: 120000 }, async (t) => {
  const sandbox = await Sandbox.create(t);
  const folder = path.join(sandbox.dir, 'vst');
  fs.mkdirSync(folder);
  fs.cpSync(fixtures.gain, path.join(folder, path.basename(fixtures.gain)));
  // "Café.so" in Latin-1, as old archives unpack it.
  const latin1 = Buffer.concat([Buffer.from(`${folder}/Caf`), Buffer.from([0xe9]), Buffer.from('.so')]);
  fs.copyFileSync(fixtures.mono, latin1);
  const { host, control } = await startHost(sandbox, {
    settings: { searchPaths: searchPathsXml({ vst: [folder] }) },
  });

  const scanned = await scan(control, 'scanPlugins', 30000);
  assert.deepEqual(scanned.errors, []);
  assert.deepEqual(files(scanned.plugins), [path.join(folder, path.basename(fixtures.gain))]);
  // Every frame was well-formed UTF-8 (the client refuses others), and so is the log line.
  const decoder = new TextDecoder('utf-8', { fatal: true });
  for (const frame of control.frames) decoder.decode(frame.data);
  const lines = host.stderr.filter((line) => line.includes('its name is not UTF-8'));
  assert.deepEqual(lines, [`scan: Leaving out ${folder}/Caf\\xe9.so: its name is not UTF-8`]);
});
