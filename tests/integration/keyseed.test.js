'use strict';
// The host's start-up against a real keyring and settings file: the key seed is created
// once and kept, a keyring that cannot be read stops start-up without replacing the seed,
// and a damaged trust store in the settings is reported but not fatal.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { Sandbox } = require('./lib/sandbox');
const { assertHostStarted, assertStartFails } = require('./lib/host');

const timeout = 90000;
const seedText = /^[A-Za-z0-9+/]{43}=$/;
const credentialError = /^unhandled exception: could not read or write credential raised at .+:\d+$/;
const seedSizeError = /^unhandled exception: Wrong seed size raised at .+:\d+$/;
const trustStoreError = 'Failed to load trust store from app settings: Malformed trust store';

function randomSeed() {
  return crypto.randomBytes(32).toString('base64');
}

test('the first start creates a seed record that later starts keep', { timeout }, async (t) => {
  const sandbox = await Sandbox.create(t);
  const first = sandbox.start();
  await assertHostStarted(first);
  const created = await sandbox.readKeySeed();
  assert.match(created, seedText);
  assert.equal(Buffer.from(created, 'base64').length, 32);
  await first.stop();

  const second = sandbox.start();
  await assertHostStarted(second);
  assert.equal(await sandbox.readKeySeed(), created);
  assert.equal((await sandbox.keySeedRecords()).length, 1);
});

// Each case stores `record` (if any), prepares the sandbox, starts the host `starts` times
// and expects it to start or to fail with `fails`; a stored record must stay as it was.
const cases = [
  {
    name: 'a seed of 16 bytes makes every start fail',
    record: crypto.randomBytes(16).toString('base64'),
    starts: 2,
    fails: seedSizeError,
  },
  {
    name: 'characters outside the alphabet inside the seed cut it short',
    record: (() => { const seed = randomSeed(); return `${seed.slice(0, 20)}!${seed.slice(21)}`; })(),
    fails: seedSizeError,
  },
  {
    name: 'junk after a complete seed is ignored',
    record: `${randomSeed()}!!junk`,
  },
  {
    name: 'an unreachable keyring fails start-up',
    record: randomSeed(),
    env: (sandbox) => ({ DBUS_SESSION_BUS_ADDRESS: sandbox.unreachableBusAddress }),
    fails: credentialError,
  },
  {
    name: 'an unreachable keyring with no record does not count as an absent record',
    env: (sandbox) => ({ DBUS_SESSION_BUS_ADDRESS: sandbox.unreachableBusAddress }),
    fails: credentialError,
  },
  {
    name: 'a locked keyring whose unlock prompt is cancelled fails start-up',
    record: randomSeed(),
    prepare: (sandbox) => sandbox.lockKeyring(),
    // The host must ask to unlock the keyring; the user cancels.
    whileStarting: async (sandbox, host) => {
      const title = await sandbox.cancelUnlockPrompt(host);
      assert.match(title, /unlock/i, 'the window cancelled was not an unlock prompt');
      return title;
    },
    fails: credentialError,
    after: (sandbox) => sandbox.unlockKeyring(),
  },
  {
    name: 'a trust store with the wrong root is reported and start-up goes on',
    settings: { trustStore: '<Trust/>' },
    line: trustStoreError,
  },
  {
    name: 'a settings file without keys is fine',
    settings: {},
    noLine: /Failed to load/,
  },
];

for (const c of cases) {
  test(c.name, { timeout }, async (t) => {
    const sandbox = await Sandbox.create(t);
    if (c.record !== undefined) await sandbox.writeKeySeed(c.record);
    if (c.settings) sandbox.writeSettings(c.settings);
    await c.prepare?.(sandbox);

    for (let i = 0; i < (c.starts ?? 1); i++) {
      const host = sandbox.start([], { env: c.env?.(sandbox) ?? {} });
      const seen = await c.whileStarting?.(sandbox, host);
      if (seen) t.diagnostic(`cancelled: ${seen}`);
      if (c.fails) {
        await assertStartFails(host, c.fails);
      } else {
        await assertHostStarted(host);
        if (c.line) await host.waitForLine(c.line, { stream: 'stderr' });
        if (c.noLine) assert.ok(!host.stderr.some((line) => c.noLine.test(line)), host.output());
        await host.stop();
      }
    }

    await c.after?.(sandbox);
    const records = await sandbox.keySeedRecords();
    if (c.record !== undefined) {
      assert.deepEqual(records.map((r) => r.secret), [c.record], 'the stored record should be unchanged');
    } else if (c.fails) {
      assert.deepEqual(records, [], 'a failed start should store nothing');
    }
  });
}
