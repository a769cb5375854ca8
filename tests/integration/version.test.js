'use strict';
// "--version": the version and the build's deployment settings, printed before anything
// starts, so it leaves no trace in the user's home folder or keyring.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Sandbox } = require('./lib/sandbox');
const { allowedOrigins } = require('./lib/client');

const projectVersion = fs.readFileSync(path.resolve(__dirname, '..', '..', 'CMakeLists.txt'), 'utf8')
  .match(/^project\(\S+ VERSION (\S+)/m)[1];

test('--version prints the version, the update feed and the origins, and starts nothing', { timeout: 30000 }, async (t) => {
  const sandbox = await Sandbox.create(t);
  // The sandbox's keyring keeps its own files in the home folder.
  const homeFiles = () => fs.readdirSync(sandbox.home, { recursive: true }).sort();
  const before = homeFiles();
  const program = sandbox.start(['--version']);
  const exit = await program.waitForExit(5000);
  assert.deepEqual(exit, { code: 0, signal: null }, program.output());
  // A development build allows the development origin too.
  assert.deepEqual(program.stdout, [
    `nimbrel-vadezi ${projectVersion}`,
    'appcast: https://updates.nimbrel.example/vadezi/win64/appcast.xml',
    ...allowedOrigins.map((origin) => `allowed origin: ${origin}`),
  ]);
  assert.deepEqual(program.stderr, []);
  assert.deepEqual(homeFiles(), before, 'nothing is added to the home folder');
  assert.equal(await sandbox.readKeySeed(), null, 'no key seed is stored');
});
