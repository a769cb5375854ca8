'use strict';
// Audio blocks through real workers: the VST3 test plug-in's gain automation, sub-blocks,
// MIDI echo, reset and latency reports; the VST2 fixtures' mono buses and MIDI output;
// two of Debian's VST2 plug-ins; the errors of the realtime connection, and the block
// checks that end a worker without a reply (but with a line saying why).

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { startHost, pluginListsXml } = require('./lib/client');
const {
  fixtures, openWorker, encodeBlock, fill, sine, assertSamples, rms, describePlugins,
} = require('./lib/audio');

const timeout = 120000;
const eq = '/usr/lib/vst/3BandEQ-vst.so';
const nekobi = '/usr/lib/vst/Nekobi-vst.so';

const noteOn = (note) => [0x90, note, 100];
const noteOff = (note) => [0x80, note, 0];
const transport = {
  op: 'setTransportState', bpm: 120, beatNumerator: 4, beatDenominator: 4,
  samplePosition: 0, sampleLoopStart: 0, sampleLoopEnd: 0, playing: true, recording: false, looping: false,
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A host whose stored plug-in list holds `files`.
async function hostWithPlugins(t, files) {
  const known = await describePlugins(files);
  return startHost(t, { settings: { pluginLists: pluginListsXml({ native: known }) } });
}

// Gain automation of the VST3 test plug-in: one tick per value.
const gain = (...values) => ({ index: 0, segments: [{ startTick: 0, values }] });

test('the VST3 test plug-in in a worker', { timeout }, async (t) => {
  const { host, control } = await hostWithPlugins(t, [fixtures.vst3]);
  const worker = await openWorker(t, host, control, { bufferSize: 128, sampleRate: 48000 });
  const n = 128;
  const left = sine(n, { frequency: 1000, amplitude: 0.5 });
  const right = sine(n, { frequency: 300, amplitude: 0.8 });

  await t.test('"instantiatePlugin" sends "loaded"; "setTransportState" answers a latency of 0', async () => {
    await worker.instantiate(fixtures.vst3);
    worker.connection.send(transport);
    assert.deepEqual(await worker.connection.nextJson('the transport reply'), { samplesLatency: 0 });
  });

  await t.test('a gain of 0.5 for the whole block halves the main output', async () => {
    const reply = await worker.process({ inputs: [[left, right]], automations: [gain(0.5)], stride: n });
    assertSamples(reply.outputs[0][0], (i) => left[i] * 0.5, 'main left');
    assertSamples(reply.outputs[0][1], (i) => right[i] * 0.5, 'main right');
    assert.deepEqual(reply.midi, []);
    assert.deepEqual(reply.before, []);
  });

  await t.test('the aux output is the input times the gain times 0.5', async () => {
    const reply = await worker.process({ inputs: [[left, right]], automations: [gain(0.5)], stride: n });
    assertSamples(reply.outputs[1][0], (i) => left[i] * 0.25, 'aux left');
    assertSamples(reply.outputs[1][1], (i) => right[i] * 0.25, 'aux right');
  });

  await t.test('with stride 64 the gain changes at sample 64; MIDI keeps its offsets in both sub-blocks', async () => {
    const rampLeft = fill(n, (i) => 0.25 + i / 1024);
    const rampRight = fill(n, (i) => -0.1 - i / 2048);
    const reply = await worker.process({
      inputs: [[rampLeft, rampRight]],
      stride: 64,
      automations: [gain(1.0, 0.5)],
      // Events may come in any order; 74 lies 10 samples into the second sub-block.
      midi: [{ offset: 74, bytes: noteOn(62) }, { offset: 5, bytes: noteOn(60) }, { offset: 127, bytes: noteOff(60) }],
    });
    const factor = (i) => (i < 64 ? 1.0 : 0.5);
    assertSamples(reply.outputs[0][0], (i) => rampLeft[i] * factor(i), 'main left');
    assertSamples(reply.outputs[0][1], (i) => rampRight[i] * factor(i), 'main right');
    assert.deepEqual(reply.midi, [
      { offset: 5, bytes: noteOn(60) }, { offset: 74, bytes: noteOn(62) }, { offset: 127, bytes: noteOff(60) },
    ]);
  });

  await t.test('after "resetPlugin" the next replies hold only their own block\'s MIDI and audio', async () => {
    const before = await worker.process({
      inputs: [[left, right]], automations: [gain(1.0)], midi: [{ offset: 20, bytes: noteOn(60) }],
    });
    assert.deepEqual(before.midi, [{ offset: 20, bytes: noteOn(60) }]);

    // The reset block's 128 echoed note-offs and its audio must not reach the reply.
    worker.connection.send({ op: 'resetPlugin' });
    const reset = await worker.process({
      inputs: [[left, right]], automations: [gain(1.0)], midi: [{ offset: 30, bytes: noteOn(64) }],
    });
    assert.deepEqual(reset.midi, [{ offset: 30, bytes: noteOn(64) }]);
    assertSamples(reset.outputs[0][0], (i) => left[i], 'main left after the reset');
    assertSamples(reset.outputs[0][1], (i) => right[i], 'main right after the reset');
    assert.deepEqual(reset.before, []);

    const next = await worker.process({ inputs: [[left, right]] });
    assert.deepEqual(next.midi, []);
    assertSamples(next.outputs[0][0], (i) => left[i], 'main left of the next block');
  });

  await t.test('a latency change is reported once, ahead of a block reply, and by "setTransportState"', async () => {
    const latency = { index: 1, segments: [{ startTick: 0, values: [0.256] }] };
    await worker.process({ inputs: [[left, right]], automations: [latency] });
    const changed = Date.now();
    // The plug-in's report reaches the worker asynchronously; keep streaming until a block
    // reply comes after it.
    let reported;
    for (const deadline = Date.now() + 10000; reported === undefined && Date.now() < deadline;) {
      const reply = await worker.process({ inputs: [[left, right]] });
      if (reply.before.length > 0) reported = reply.before;
      else await sleep(50);
    }
    assert.deepEqual(reported, [{ samplesLatency: 256 }]);
    // A second notification of the plug-in would reach the worker about as late as the first.
    const firstTook = Date.now() - changed;
    for (const end = Date.now() + Math.max(500, 2 * firstTook); Date.now() < end; await sleep(20)) {
      assert.deepEqual((await worker.process({ inputs: [[left, right]] })).before, [], 'reported only once');
    }

    // The transport reply comes before the next block's reply, and nothing else does.
    worker.connection.send(transport);
    assert.deepEqual((await worker.process({ inputs: [[left, right]] })).before, [{ samplesLatency: 256 }],
      'the transport reply alone');
  });
});

test('the realtime connection answers request errors and keeps the worker', { timeout }, async (t) => {
  const { host, control } = await hostWithPlugins(t, [fixtures.gain]);
  const worker = await openWorker(t, host, control);
  const n = 128;
  const left = sine(n);
  const right = sine(n, { frequency: 440 });

  // Before a plug-in is instantiated, binary frames are ignored, even ones that fail the checks.
  worker.connection.send(encodeBlock({ inputs: [[left, right]] }));
  worker.connection.send(encodeBlock({ inputs: [[[], []]], numSamples: 0, stride: 0 }));
  assert.deepEqual(await worker.connection.collect(1000), []);

  worker.connection.send(transport);
  assert.deepEqual(await worker.connection.nextJson(), { error: 'No plugin instance' });

  for (const pluginIdentifier of ['/nonexistent/plugin.so', fixtures.gain.toUpperCase()]) {
    worker.connection.send({ op: 'instantiatePlugin', pluginIdentifier });
    assert.deepEqual(await worker.connection.nextJson(), { error: 'Plugin not found' }, pluginIdentifier);
  }
  worker.connection.send(encodeBlock({ inputs: [[left, right]] }));
  assert.deepEqual(await worker.connection.collect(500), []);

  await worker.instantiate(fixtures.gain);
  // Bytes after the input audio are ignored.
  const first = await worker.process({ inputs: [[left, right]], trailer: [1, 2, 3, 4, 5] });
  assertSamples(first.outputs[0][0], (i) => left[i] * 0.5, 'left');
  assertSamples(first.outputs[0][1], (i) => right[i] * 0.5, 'right');

  worker.connection.send({ op: 'instantiatePlugin', pluginIdentifier: fixtures.gain });
  assert.deepEqual(await worker.connection.nextJson(), { error: 'Plugin already instantiated' });
  const second = await worker.process({ inputs: [[left, right]] });
  assertSamples(second.outputs[0][0], (i) => left[i] * 0.5, 'left after the refused request');
});

for (const { name, settings } of [
  { name: 'no stored plug-in lists', settings: async () => ({}) },
  {
    name: 'a list for another architecture only',
    settings: async () => ({ pluginLists: pluginListsXml({ arm64: await describePlugins([fixtures.gain]) }) }),
  },
]) {
  test(`"instantiatePlugin" with ${name} answers "Architecture not found"`, { timeout }, async (t) => {
    const { host, control } = await startHost(t, { settings: await settings() });
    const worker = await openWorker(t, host, control);
    worker.connection.send({ op: 'instantiatePlugin', pluginIdentifier: fixtures.gain });
    assert.deepEqual(await worker.connection.nextJson(), { error: 'Architecture not found' });
  });
}

test('a block that fails the checks ends the worker without a reply', { timeout: 240000 }, async (t) => {
  const { host, control } = await hostWithPlugins(t, [fixtures.gain]);
  const signal = (n) => [[sine(n), sine(n, { frequency: 440 })]];
  const valid = encodeBlock({ inputs: signal(128) });
  const cases = [
    { name: 'no samples', block: { inputs: [[[], []]], numSamples: 0, stride: 1 } },
    { name: 'more samples than the buffer size', block: { inputs: signal(256) } },
    { name: 'stride 0', block: { inputs: signal(128), stride: 0 } },
    { name: 'a stride longer than the block', block: { inputs: signal(64), stride: 128 } },
    { name: 'a block that is no multiple of the stride', block: { inputs: signal(100), stride: 64 } },
    { name: 'a frame cut short in its audio', frame: valid.subarray(0, valid.length - 4) },
    { name: 'a MIDI event of 6 bytes', block: { inputs: signal(128), midi: [{ offset: 0, bytes: [0xf0, 1, 2, 3, 4, 0xf7] }] } },
    { name: 'five input buses', block: { inputs: Array.from({ length: 5 }, () => signal(128)[0]) } },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const worker = await openWorker(st, host, control, { bufferSize: 128 });
      await worker.instantiate(fixtures.gain);
      await worker.process({ inputs: signal(128) });

      const mark = host.stdout.length;
      const errorMark = host.stderr.length;
      worker.connection.send(c.frame ?? encodeBlock(c.block));
      await worker.connection.waitForClose();
      assert.deepEqual(worker.connection.queue, [], 'nothing answers the frame');
      await worker.waitForExit();
      // The worker says why it ended.
      await host.until(() => host.stderr.slice(errorMark).find((line) => /^Realtime thread ended: ./.test(line)),
        'the worker did not log why its realtime thread ended', 10000);
      await host.until(() => host.stdout.slice(mark).find((line) => line.endsWith('numSuperprocs = 0')),
        'the host did not drop the worker', 30000);
    });
  }
});

test('VST2 fixtures: mono buses, and MIDI output longer than 5 bytes is dropped', { timeout }, async (t) => {
  const { host, control } = await hostWithPlugins(t, [fixtures.mono, fixtures.sysex]);

  await t.test('nimbrel-mono: a mono input gets (L + R) / 2; a mono output, half its signal on both sides', async (st) => {
    const worker = await openWorker(st, host, control);
    await worker.instantiate(fixtures.mono);
    const left = sine(128, { amplitude: 0.6 });
    const right = sine(128, { frequency: 250, amplitude: 0.3 });
    const reply = await worker.process({ inputs: [[left, right]], numOutputs: 1 });
    // (L + R) / 2, times 0.5 in the plug-in, times 0.5 onto each side.
    assertSamples(reply.outputs[0][0], (i) => (left[i] + right[i]) / 8, 'left');
    assertSamples(reply.outputs[0][1], (i) => (left[i] + right[i]) / 8, 'right');
  });

  await t.test('nimbrel-sysex: its 20-byte sysex is left out, its note-on at 10 of each sub-block kept', async (st) => {
    const worker = await openWorker(st, host, control, { bufferSize: 256 });
    await worker.instantiate(fixtures.sysex);
    const whole = await worker.process({ numSamples: 256, numOutputs: 2 });
    assert.deepEqual(whole.midi, [{ offset: 10, bytes: noteOn(60) }]);
    assert.ok(whole.outputs[0].every((channel) => channel.every((v) => v === 0)), 'silence');

    // A changing automation of a parameter the plug-in lacks still splits the block.
    const split = await worker.process({
      numSamples: 256, stride: 128, automations: [{ index: 99, segments: [{ startTick: 0, values: [0, 1] }] }],
    });
    assert.deepEqual(split.midi, [{ offset: 10, bytes: noteOn(60) }, { offset: 138, bytes: noteOn(60) }]);
  });
});

test('Debian\'s 3 Band EQ and Nekobi, each in a worker of the same client', { timeout }, async (t) => {
  const { host, control } = await hostWithPlugins(t, [eq, nekobi]);
  const effect = await openWorker(t, host, control);
  const synth = await openWorker(t, host, control);
  await effect.instantiate(eq);
  await synth.instantiate(nekobi);
  const n = 128;
  const finite = (reply) => reply.outputs.every((bus) => bus.every((channel) => channel.every(Number.isFinite)));

  // A sine through the EQ at its default settings comes out at about the same level.
  for (let block = 0; block < 8; block++) {
    const left = sine(n, { frequency: 1000, phase: block * n });
    const right = sine(n, { frequency: 300, phase: block * n });
    const reply = await effect.process({ inputs: [[left, right]] });
    assert.ok(finite(reply), `EQ block ${block} is finite`);
    if (block < 4) continue;
    for (const [channel, input] of [[0, left], [1, right]]) {
      const ratio = rms(reply.outputs[0][channel]) / rms(input);
      assert.ok(ratio > 0.5 && ratio < 2, `EQ block ${block} channel ${channel}: level ratio ${ratio}`);
    }
  }

  // Nekobi has one mono output: both sides carry the same signal.
  const play = async (midi = []) => {
    const reply = await synth.process({ numSamples: n, numOutputs: 1, midi });
    assert.ok(finite(reply));
    assert.deepEqual(reply.outputs[0][1], reply.outputs[0][0]);
    return rms(reply.outputs[0][0]);
  };
  assert.ok(await play() < 1e-6, 'silent before a note');
  assert.ok(await play([{ offset: 0, bytes: noteOn(48) }]) > 0.005, 'the note sounds');
  for (let block = 0; block < 4; block++) assert.ok(await play() > 0.005, `the held note sounds in block ${block}`);

  // The reset's note-offs and reset silence the held note from the next block's first sample on.
  synth.connection.send({ op: 'resetPlugin' });
  assert.ok(await play() < 1e-4, 'silent after "resetPlugin"');
  assert.ok(await play([{ offset: 0, bytes: noteOn(50) }]) > 0.005, 'a new note sounds');
  assert.ok(await play() > 0.005, 'the next block is not reset again');
});
