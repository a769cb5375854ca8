'use strict';
// A worker that finds every port of its range taken. The test holds every free port of the
// standard range 9020-9049, which workers of any other host on the machine share: the suite's
// runner (run.js) runs this file alone.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { setTimeout: sleep } = require('node:timers/promises');
const { startHost, startWorkerRequest, readPortReply } = require('./lib/client');

const timeout = 120000;

test('a worker that finds every port of 9020 to 9049 taken waits for one to come free, up to 10 s', { timeout }, async (t) => {
  const { host, control } = await startHost(t);
  // Every port of the range this test can take; one already taken elsewhere stays so.
  const listeners = [];
  for (let port = 9020; port <= 9049; port++) {
    const server = net.createServer();
    const taken = await new Promise((resolve) => {
      server.once('error', () => resolve(false));
      server.listen(port, '127.0.0.1', () => resolve(true));
    });
    if (taken) listeners.push({ port, server });
  }
  t.after(() => listeners.forEach(({ server }) => server.close()));
  const close = ({ server }) => new Promise((resolve) => server.close(resolve));

  // Nothing comes free: after 10 s the worker gives up, and no reply comes. Its 10 s begin
  // once it has been asked for.
  const asked = Date.now();
  control.send(startWorkerRequest());
  await host.waitForLine('Realtime thread ended: Failed to listen on any port in range', { timeoutMs: 15000 });
  const waited = Date.now() - asked;
  t.diagnostic(`the worker gave up ${waited} ms after it was asked for`);
  assert.ok(waited >= 10000, `the worker gave up after ${waited} ms`);
  const failedAt = host.stderr.length;

  // A port that comes free while the worker waits is the one it reports.
  control.send(startWorkerRequest());
  await sleep(500);
  const freed = listeners.pop();
  await close(freed);
  const { port } = await readPortReply(control);
  assert.equal(port, freed.port);
  assert.ok(!host.stderr.slice(failedAt).some((line) => line.includes('Failed to listen')));
});
