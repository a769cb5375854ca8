'use strict';
// How the host's children end when a plug-in hangs on their message thread, and what they
// inherit from the host.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startHost, startWorker, workerOnPort, pluginListsXml } = require('./lib/client');
const { describePlugins, fixtures, openWorker } = require('./lib/audio');
const { isAlive, stopPid } = require('./lib/processes');
const { waitUntil } = require('./lib/session');

const timeout = 120000;
const channelFifo = /^p[0-9a-f]{16}_(in|out)$/;
const editorHang = path.join(path.dirname(fixtures.gain), 'nimbrel-editorhang.so');

// A worker hosting the editor fixture, its message thread stuck in effEditOpen.
async function stuckWorker(t) {
  const known = await describePlugins([editorHang]);
  const started = await startHost(t, { settings: { pluginLists: pluginListsXml({ native: known }) } });
  const worker = await openWorker(t, started.host, started.control);
  // Should it outlive the test, it goes with it.
  t.after(() => stopPid(worker.pid));
  await worker.instantiate(editorHang);
  worker.connection.send({ op: 'openEditor', x: 100, y: 100 });
  await started.host.waitForLine('Nimbrel Editor Hang: effEditOpen', { timeoutMs: 15000 });
  return { ...started, worker };
}

test('a worker whose plug-in hangs in its editor ends all the same', { timeout }, async (t) => {
  await t.test('within a few seconds of its web app closing the connection', async (st) => {
    const { host, worker } = await stuckWorker(st);
    const closed = Date.now();
    worker.connection.terminate();
    await waitUntil(() => (isAlive(worker.pid) ? undefined : true), 'the stuck worker ending', 10000);
    st.diagnostic(`ended ${Date.now() - closed} ms after the connection closed`);
    assert.ok(host.stderr.includes('The worker did not end in time; ending it now'), host.output());
  });

  await t.test('with the host that quits, leaving no orphan behind', async (st) => {
    const { host, worker } = await stuckWorker(st);
    process.kill(host.pid, 'SIGTERM');
    const { code, signal } = await host.waitForExit(15000);
    assert.deepEqual({ code, signal }, { code: 0, signal: null });
    assert.ok(!isAlive(worker.pid), 'the stuck worker outlived its host');
  });
});

test('requests that find 100 waiting for the stuck message thread get an error each', { timeout }, async (t) => {
  const { worker } = await stuckWorker(t);
  const requests = [{ op: 'loadState', encodedState: 'AAAA' }, { op: 'saveState' }, { op: 'openEditor', x: 0, y: 0 }, { op: 'closeEditor' }];
  const sent = 160;
  for (let i = 0; i < sent; i++) worker.connection.send(requests[i % requests.length]);
  // A request the realtime thread answers itself, after every request sent before it.
  worker.connection.send({ op: 'listPlugins' });
  const replies = [];
  for (let reply; (reply = await worker.connection.nextText('the replies')) !== '{"error":"Operation must be handled by host"}';) {
    replies.push(reply);
  }
  assert.deepEqual(replies, Array(sent - 100).fill('{"error":"Worker busy: too many requests are waiting, this one was not taken"}'));
});

// The channel FIFOs that the process holds open: [{ name, closeOnExec }], by name.
function channelFifosOf(pid) {
  const held = [];
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    let name;
    let flags;
    try {
      name = path.basename(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      flags = Number.parseInt(fs.readFileSync(`/proc/${pid}/fdinfo/${fd}`, 'utf8').match(/^flags:\s+(\d+)$/m)[1], 8);
    } catch {
      continue; // closed meanwhile
    }
    if (channelFifo.test(name)) held.push({ name, closeOnExec: (flags & 0o2000000) !== 0 });
  }
  return held.sort((a, b) => a.name.localeCompare(b.name));
}

test('a worker holds the FIFOs of its own channel and of no other, and neither end passes them on', { timeout }, async (t) => {
  const { host, control } = await startHost(t);
  const workers = [];
  for (let i = 0; i < 3; i++) {
    const { port } = await startWorker(control);
    workers.push(await workerOnPort(host, port));
  }
  // Each later one was launched while the channels of those before it were open.
  // (The FIFO an end reads it also holds open for writing, so that its reads can sleep.)
  for (const { pid, pipe } of workers) {
    const fifos = channelFifosOf(pid);
    assert.deepEqual([...new Set(fifos.map((fifo) => fifo.name))].sort(), [`${pipe}_in`, `${pipe}_out`], `worker ${pid}`);
    assert.ok(fifos.every((fifo) => fifo.closeOnExec), `worker ${pid}: ${JSON.stringify(fifos)}`);
  }
  const hostFifos = channelFifosOf(host.pid);
  assert.ok(hostFifos.length >= 6, JSON.stringify(hostFifos));
  assert.deepEqual(hostFifos.filter((fifo) => !fifo.closeOnExec), [], 'the host\'s FIFOs');
});
