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

// Asserts that start-up ended the process unsuccessfully with an error line matching `pattern`.
async function assertStartFails(host, pattern) {
  const exit = await host.waitForExit(20000);
  assert.ok(exit.code !== 0, `start-up should fail: ${host.output()}`);
  assert.ok(host.stderr.some((line) => pattern.test(line)),
    `stderr should have a line matching ${pattern}: ${host.output()}`);
}

module.exports = { assertHostStarted, assertStartFails, settleMs };
