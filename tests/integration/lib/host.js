'use strict';
// Waits that say whether a host started or failed to start.

const assert = require('node:assert/strict');
const { listeningPort, connectControl } = require('./client');

// How long a started host must keep running to count as started.
const settleMs = 1500;

// Asserts that the host listens, greets a client and is still running a while later.
async function assertHostStarted(host) {
  const port = await listeningPort(host);
  const control = await connectControl(port);
  control.terminate();
  assert.ok(await host.stillRunningAfter(settleMs), `the host should keep running: ${host.output()}`);
}

// Asserts that start-up ended the process with status 1 (not by a signal) and an error line
// matching `pattern`.
async function assertStartFails(host, pattern) {
  const { code, signal } = await host.waitForExit(20000);
  assert.deepEqual({ code, signal }, { code: 1, signal: null }, `start-up should fail with status 1: ${host.output()}`);
  assert.ok(host.stderr.some((line) => pattern.test(line)),
    `stderr should have a line matching ${pattern}: ${host.output()}`);
}

module.exports = { assertHostStarted, assertStartFails, settleMs };
