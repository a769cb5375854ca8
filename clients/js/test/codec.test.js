// The block codec against the frames the worker's own unit test reads (tests/data), its checks
// beyond those, and the reuse of its buffers from block to block.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { BlockCodec, VadeziError } from '../src/index.js';

const table = JSON.parse(readFileSync(new URL('../../../tests/data/wire-format.json', import.meta.url), 'utf8'));
const bytesOf = (/** @type {string} */ hex) => Uint8Array.from(Buffer.from(hex.replace(/\s+/g, ''), 'hex'));

/** Plain arrays of a reply, to compare with the table's. @param {import('../src/index.js').BlockReply} reply */
const plain = (reply) => ({
  blockId: reply.blockId,
  midi: reply.midi.map(({ offset, bytes }) => ({ offset, bytes: [...bytes] })),
  outputs: reply.outputs.map((bus) => bus.map((channel) => [...channel])),
});

/** @param {() => unknown} run @param {string | RegExp} message */
function assertInvalid(run, message) {
  assert.throws(run, (error) => {
    assert.ok(error instanceof VadeziError, `not a VadeziError: ${error}`);
    assert.equal(error.code, 'invalid-block');
    if (typeof message === 'string') assert.equal(error.message, message);
    else assert.match(error.message, message);
    return true;
  });
}

test('the shared frames: requests, replies and the blocks the worker refuses', async (t) => {
  // Limits far below the table's blocks: every case makes the codec grow, and reuses what an
  // earlier, longer frame left in its buffer.
  const codec = new BlockCodec({ maxSamples: 1, maxInputs: 0, maxOutputs: 0, maxMidiEvents: 0, maxAutomations: 0 });

  await t.test('requests', () => {
    for (const c of table.requests) {
      assert.deepEqual(codec.encode(c.block), bytesOf(c.frame), c.name);
      assert.equal(codec.lastBlockId, c.block.blockId, c.name);
    }
  });

  await t.test('replies', () => {
    for (const c of table.replies) {
      assert.deepEqual(plain(codec.decode(bytesOf(c.frame), c.shape)), c.reply, c.name);
      // The same frame arriving as the ArrayBuffer a browser hands over.
      const { buffer } = bytesOf(c.frame);
      assert.deepEqual(plain(codec.decode(buffer, c.shape)), c.reply, `${c.name}, from an ArrayBuffer`);
    }
  });

  await t.test('invalid blocks, with the worker\'s texts', () => {
    for (const c of table.invalid) {
      assertInvalid(() => codec.encode(c.block, { bufferSize: c.bufferSize }), c.error);
    }
  });
});

test('the codec refuses what the worker would misread or drop silently', () => {
  const codec = new BlockCodec({ maxSamples: 128 });
  const ones = new Float32Array(128).fill(1);
  const note = { offset: 0, bytes: [0x90, 60, 100] };
  const automation = (/** @type {number} */ startTick) => ({ index: 0, segments: [{ startTick, values: [0.5] }] });
  /** @type {{ name: string, block: import('../src/index.js').Block, error: string | RegExp }[]} */
  const cases = [
    { name: '2049 MIDI events', block: { numSamples: 128, midi: Array(2049).fill(note) }, error: 'too many midi events' },
    { name: '257 automations', block: { numSamples: 128, automations: Array(257).fill(automation(0)) }, error: 'too many parameter automations' },
    // -1 would read as the end of the MIDI list, and the rest of the frame as garbage.
    { name: 'a negative MIDI offset', block: { numSamples: 128, midi: [{ offset: -1, bytes: [0xf8] }] }, error: /^block\.midi\[0\]\.offset must be a whole number/ },
    { name: 'a MIDI offset past the block', block: { numSamples: 128, midi: [note, { offset: 128, bytes: [0xf8] }] }, error: /^block\.midi\[1\]\.offset is 128, past the block's last sample \(127\)$/ },
    { name: 'an empty MIDI event', block: { numSamples: 128, midi: [{ offset: 0, bytes: [] }] }, error: 'block.midi[0].bytes is empty' },
    { name: 'a MIDI byte above 255', block: { numSamples: 128, midi: [{ offset: 0, bytes: [0x90, 256, 1] }] }, error: /^block\.midi\[0\]\.bytes\[1\] must be a byte/ },
    { name: 'a negative start tick', block: { numSamples: 128, automations: [automation(-1)] }, error: /^block\.automations\[0\]\.segments\[0\]\.startTick must be a whole number/ },
    { name: 'a fractional sample count', block: { numSamples: 127.5 }, error: /^block\.numSamples must be a whole number/ },
    { name: 'a blockId of 2^32', block: { numSamples: 128, blockId: 2 ** 32 }, error: /^block\.blockId must be a whole number below 2\^32/ },
    { name: 'fewer input buses than numInputs', block: { numSamples: 128, numInputs: 2, inputs: [[ones, ones]] }, error: 'block.numInputs is 2, but block.inputs has 1 buses' },
    { name: 'a channel shorter than the block', block: { numSamples: 128, inputs: [[ones, ones.subarray(0, 64)]] }, error: 'block.inputs[0][1] has 64 samples, fewer than block.numSamples (128)' },
    // The worker's order: the parser's limits, then the sample count against the buffer size.
    { name: 'too many ios before too many samples', block: { numSamples: 8192, numOutputs: 5 }, error: 'too many ios' },
  ];
  for (const c of cases) assertInvalid(() => codec.encode(c.block, { bufferSize: 128 }), c.error);

  // What the worker accepts at the edges.
  const edges = [
    { numSamples: 128, midi: [{ offset: 127, bytes: [0xf0, 0x7d, 1, 2, 0xf7] }] },
    { numSamples: 1, automations: [{ index: 2 ** 32 - 1, segments: [{ startTick: 4095, values: [1] }, { startTick: 9999, values: [] }] }] },
    { numSamples: 128, stride: 1, midi: Array(2048).fill(note) },
  ];
  for (const block of edges) assert.doesNotThrow(() => codec.encode(block, { bufferSize: 128 }));
});

test('steady streaming reuses the codec\'s frame, reply and output arrays', () => {
  const codec = new BlockCodec({ maxSamples: 4, maxOutputs: 1 });
  const block = { numSamples: 4, numOutputs: 1, inputs: [[[1, 2, 3, 4], [5, 6, 7, 8]]] };
  const first = codec.encode(block);
  const second = codec.encode(block);
  assert.equal(second, first, 'the same view for a frame of the same length');
  assert.equal(codec.lastBlockId, 2, 'block ids count up when not given');

  const reply = (/** @type {number} */ blockId, /** @type {number[]} */ left, midi = '') =>
    bytesOf(`${Buffer.from(Uint32Array.of(blockId).buffer).toString('hex')} ${midi} ffffffff ` +
      Buffer.from(Float32Array.from([...left, 0, 0, 0, 0]).buffer).toString('hex'));
  const a = codec.decode(reply(1, [1, 2, 3, 4], '05000000 03 903c64 06000000 03 803c00'), block);
  const { outputs } = a;
  const [left] = outputs[0];
  const event = a.midi[0];
  assert.deepEqual(plain(a), {
    blockId: 1, midi: [{ offset: 5, bytes: [0x90, 60, 100] }, { offset: 6, bytes: [0x80, 60, 0] }], outputs: [[[1, 2, 3, 4], [0, 0, 0, 0]]],
  });

  const b = codec.decode(reply(2, [5, 6, 7, 8], '07000000 01 f8'), block);
  assert.equal(b, a);
  assert.equal(b.outputs, outputs);
  assert.equal(b.outputs[0][0], left);
  assert.equal(b.midi[0], event);
  assert.deepEqual(plain(b), { blockId: 2, midi: [{ offset: 7, bytes: [0xf8] }], outputs: [[[5, 6, 7, 8], [0, 0, 0, 0]]] });

  // A longer block than the limits grows the buffers once; the frame stays right.
  const long = { blockId: 9, numSamples: 8, numOutputs: 0, inputs: [[new Float32Array(8).fill(0.5), new Float32Array(8)]] };
  assert.equal(codec.encode(long).length, 4 + 4 + 8 + 12 + 64);
  assert.deepEqual(codec.encode(long).subarray(28, 32), bytesOf('0000003f'));
});

test('a reply that does not fit its block is a worker error', () => {
  const codec = new BlockCodec({ maxSamples: 4 });
  const cases = [
    { frame: '07000000', error: /ends early \(4 bytes\)/ },
    { frame: '07000000 05000000 03 90', error: /ends early/ },
    { frame: '07000000 ffffffff 0000803f', error: /holds 4 bytes of audio, not the 64 of 2 stereo output buses of 4 samples/ },
  ];
  for (const c of cases) {
    assert.throws(() => codec.decode(bytesOf(c.frame), { numSamples: 4 }),
      (error) => error instanceof VadeziError && error.code === 'worker-error' && c.error.test(error.message));
  }
});
