// The worker's 'stats' events against the samples the protocol's unit test reads
// (tests/data/worker-stats.json), and the intervals the library refuses before sending.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { VadeziError, WorkerClient } from '../src/index.js';

const table = JSON.parse(readFileSync(new URL('../../../tests/data/worker-stats.json', import.meta.url), 'utf8'));

/** A socket that has opened and holds on to what the client sends. */
class FakeSocket extends EventTarget {
  /** @type {string[]} */ sent = [];
  /** @param {string} data */
  send(data) { this.sent.push(data); }
  close() {}
  /** @param {string} text */
  receive(text) { this.dispatchEvent(new MessageEvent('message', { data: text })); }
}

/** A client whose plug-in has loaded. */
async function loadedWorker() {
  const socket = new FakeSocket();
  const worker = new WorkerClient(/** @type {any} */ (socket), { port: 9020, requestTimeoutMs: 1000 }, () => {});
  socket.dispatchEvent(new Event('open'));
  const loaded = worker.instantiate('/p/a.so');
  socket.receive('{"event":"loaded"}');
  await loaded;
  return { socket, worker };
}

test('each shared sample arrives as a stats event with the worker\'s figures', async () => {
  const { socket, worker } = await loadedWorker();
  /** @type {unknown[]} */
  const seen = [];
  worker.addEventListener('stats', (event) => seen.push(/** @type {CustomEvent} */ (event).detail));
  for (const sample of table.messages) socket.receive(JSON.stringify(sample.message));
  assert.deepEqual(seen, table.messages.map((/** @type {any} */ sample) => sample.message.stats));
});

test('setStatsInterval sends 0 and 100 to 10000, and refuses anything else unsent', async () => {
  const { socket, worker } = await loadedWorker();
  for (const interval of [0, 100, 10000]) worker.setStatsInterval(interval);
  for (const interval of [-1, 99, 10001, 150.5, NaN]) {
    assert.throws(() => worker.setStatsInterval(interval), (/** @type {unknown} */ error) => {
      assert.ok(error instanceof VadeziError);
      assert.equal(error.code, 'worker-error');
      assert.equal(error.message, 'interval must be 0 (no stats) or between 100 and 10000 milliseconds');
      return true;
    }, String(interval));
  }
  assert.deepEqual(socket.sent.slice(1).map((text) => JSON.parse(text)), [0, 100, 10000].map((interval) => ({ op: 'setStatsInterval', interval })));
});
