'use strict';
// The control connection that started a worker hears why it ended: {"workerEnded": port,
// "reason", "signal", "plugin"}, whatever ended it: its web app closing the connection, no web
// app coming, a block that fails the checks, a plug-in that crashes the worker (named by its
// signal, never a clean close), a kill from outside.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { startHost, pluginListsXml, startWorker, workerOnPort, Client } = require('./lib/client');
const session = require('./lib/session');
const { fixtures, describePlugins, encodeBlock, WorkerSession, isState } = require('./lib/audio');

const timeout = 120000;

// The crash fixture cannot be described (it crashes whoever loads it): its entry by hand.
const crashEntry = `<PLUGIN name="nimbrel-crash" descriptiveName="Nimbrel Crash" format="VST" category="Effect"
  manufacturer="Nimbrel Test" version="1.0.0.0" file="${fixtures.crash}" uniqueId="4e624372" isInstrument="0"
  fileTime="0" infoUpdateTime="0" numInputs="2" numOutputs="2" isShell="0" hasARAExtension="0" uid="4e624372"/>`;

// Takes the report for `port` (ports are used again) from those the test's control connections
// keep aside (see lib/client.js).
function ended(control, port, timeoutMs = 20000) {
  return session.waitUntil(() => {
    const index = control.ignored.findIndex((message) => message.workerEnded === port);
    return index < 0 ? undefined : control.ignored.splice(index, 1)[0];
  }, `"workerEnded" for port ${port}`, timeoutMs);
}

test('a worker\'s end is reported to the control connection that started it, with its reason', { timeout }, async (t) => {
  const described = await describePlugins([fixtures.gain]);
  const known = described.replace('</KNOWNPLUGINS>', `${crashEntry}</KNOWNPLUGINS>`);
  const { host, control } = await startHost(t, { settings: { pluginLists: pluginListsXml({ native: known }) } });

  // A worker with its web app connected and `plugin` loaded (or, for the crash, asked for).
  const open = async (plugin, { loaded = true } = {}) => {
    const { port, token } = await startWorker(control, { bufferSize: 128, sampleRate: 48000 });
    const { pid } = await workerOnPort(host, port);
    const connection = await Client.open(port, { t, protocols: ['access_token', token], ignore: isState });
    const worker = new WorkerSession(connection, pid);
    if (loaded) await worker.instantiate(plugin);
    else connection.send({ op: 'instantiatePlugin', pluginIdentifier: plugin });
    return { port, worker };
  };

  await t.test('"closed" when its web app closes the connection', async () => {
    const { port, worker } = await open(fixtures.gain);
    await worker.connection.close();
    assert.deepEqual(await ended(control, port), { workerEnded: port, reason: 'closed', signal: null, plugin: fixtures.gain });
  });

  await t.test('"badBlock" when a block fails the checks', async () => {
    const { port, worker } = await open(fixtures.gain);
    // More samples than the worker's buffer size.
    worker.connection.send(encodeBlock({ blockId: 1, numSamples: 129, inputs: [[new Float32Array(129), new Float32Array(129)]] }));
    assert.deepEqual(await ended(control, port), { workerEnded: port, reason: 'badBlock', signal: null, plugin: fixtures.gain });
  });

  await t.test('"crashed" with the signal when the plug-in crashes it', async () => {
    const { port } = await open(fixtures.crash, { loaded: false });
    assert.deepEqual(await ended(control, port), { workerEnded: port, reason: 'crashed', signal: 'SIGSEGV', plugin: fixtures.crash });
    assert.ok(host.running, 'the host survives');
  });

  await t.test('"killed" when something outside ends it', async () => {
    const { port, worker } = await open(fixtures.gain);
    process.kill(worker.pid, 'SIGKILL');
    assert.deepEqual(await ended(control, port), { workerEnded: port, reason: 'killed', signal: null, plugin: fixtures.gain });
  });

  await t.test('"idle" when no web app connects', async () => {
    const { port } = await startWorker(control, { bufferSize: 128, sampleRate: 48000 });
    assert.deepEqual(await ended(control, port, 30000), { workerEnded: port, reason: 'idle', signal: null, plugin: null });
  });
});
