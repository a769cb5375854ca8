'use strict';
// Waits that say whether a host started or failed to start.

const assert = require('node:assert/strict');
const { listeningPort, connectControl } = require('./client');

// Asserts that the host listens, greets a client and has finished starting up: its start-up
// runs on the message thread, and the foreground update that "setAlwaysOnTop" asks for runs
// there after it. A host that failed meanwhile has exited by then.
async function assertHostStarted(host) {
  const port = await listeningPort(host);
  const control = await connectControl(port);
  const updates = () => host.stdout.filter((line) => line.startsWith('updateProcessGroupForeground:')).length;
  const before = updates();
  control.send({ op: 'setAlwaysOnTop', alwaysOnTop: false });
  await host.until(() => (updates() > before ? true : undefined), 'the foreground update after start-up', 10000);
  control.terminate();
  assert.ok(host.running, `the host should keep running: ${host.output()}`);
}

// Asserts that start-up ended the process with status 1 (not by a signal) and an error line
// matching `pattern`.
async function assertStartFails(host, pattern) {
  const { code, signal } = await host.waitForExit(20000);
  assert.deepEqual({ code, signal }, { code: 1, signal: null }, `start-up should fail with status 1: ${host.output()}`);
  assert.ok(host.stderr.some((line) => pattern.test(line)),
    `stderr should have a line matching ${pattern}: ${host.output()}`);
}

module.exports = { assertHostStarted, assertStartFails };
