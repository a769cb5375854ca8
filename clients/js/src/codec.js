// The binary frames of a worker's realtime connection, little-endian throughout.
//
// Request: u32 blockId; MIDI events, each i32 sampleOffset, u8 length and that many bytes;
// i32 -1; u32 number of automations; u32 stride (samples per automation tick); each
// automation: u32 parameter index, segments of i32 startTick, u32 count and count f32
// values, then i32 -1; u32 numInputs; u32 numOutputs; u32 numSamples; then per input bus
// its left and its right channel, numSamples f32 each.
//
// Reply: u32 blockId; MIDI events as above; i32 -1; per output bus its left and its right
// channel, numSamples f32 each.

import { VadeziError } from './errors.js';

/** What one block frame may hold; the worker refuses a frame beyond these. */
export const BLOCK_LIMITS = Object.freeze({
  buses: 4,
  samples: 4096,
  midiEvents: 2048,
  midiEventBytes: 5,
  automations: 256,
  ticks: 4096,
});

// The worker's own texts for a block it refuses (and ends on).
const refused = Object.freeze({
  tooManyMidiEvents: 'too many midi events',
  midiEventTooLong: 'midi event too long',
  tooManyAutomations: 'too many parameter automations',
  automationTooLong: 'parameter automation too long',
  tooManyIos: 'too many ios',
  tooManySamples: 'too many samples per channel',
  samplesOutOfRange: 'block.numSamplesPerChannel must be between 1 and bufferSize',
  strideOutOfRange: 'block.parameterSampleStride must be between 1 and block.numSamplesPerChannel',
  strideNotDivisor: 'block.numSamplesPerChannel must be divisible by block.parameterSampleStride',
});

const marker = -1;

/**
 * @typedef {object} MidiEvent
 * @property {number} offset  Sample offset within the block, 0 to numSamples - 1.
 * @property {ArrayLike<number>} bytes  1 to 5 bytes: the worker refuses longer events, and
 *   ends on them, so send sysex some other way.
 */

/**
 * @typedef {object} AutomationSegment
 * @property {number} startTick  The tick of the first value (from 0).
 * @property {ArrayLike<number>} values  One value from 0 to 1 per tick.
 */

/**
 * @typedef {object} Automation  Values of one parameter, one per tick of `stride` samples.
 *   The worker fills the ticks between segments: a tick before the first segment takes 0,
 *   a tick after a segment keeps its last value. A tick may lie past the block's last one
 *   (up to tick 4095); such values are unused.
 * @property {number} index  The parameter's index.
 * @property {AutomationSegment[]} segments
 */

/**
 * @typedef {object} Block  One audio block to process.
 * @property {number} [blockId]  Echoed in the reply; the codec counts up when absent.
 * @property {number} numSamples  1 to the worker's buffer size.
 * @property {number} [stride]  Samples per automation tick; divides numSamples (default numSamples).
 * @property {ArrayLike<number>[][]} [inputs]  Per input bus, [left, right], each at least
 *   numSamples long.
 * @property {number} [numInputs]  Default inputs.length.
 * @property {number} [numOutputs]  Default 2 buses.
 * @property {MidiEvent[]} [midi]
 * @property {Automation[]} [automations]
 */

/**
 * @typedef {object} BlockReply  A decoded reply. It and its arrays belong to the codec and
 * are overwritten by a later decode: copy what you keep.
 * @property {number} blockId
 * @property {{ offset: number, bytes: number[] }[]} midi
 * @property {Float32Array[][]} outputs  Per output bus, [left, right], numSamples long.
 */

/**
 * @typedef {object} BlockShape  What a reply frame does not say itself.
 * @property {number} numSamples
 * @property {number} [numOutputs]  Default 2.
 */

/** @type {readonly never[]} */
const none = Object.freeze([]);

/** @param {string} text @returns {never} */
function invalid(text) {
  throw new VadeziError(text, { code: 'invalid-block' });
}

/** @param {number} length */
function endsEarly(length) {
  return new VadeziError(`The worker's reply ends early (${length} bytes)`, { code: 'worker-error' });
}

/** @param {unknown} value @returns {value is number} */
function isWhole(value) {
  return Number.isInteger(value) && /** @type {number} */ (value) >= 0;
}

/** @param {unknown} value @param {number} below @returns {value is number} */
function isWholeBelow(value, below) {
  return isWhole(value) && value < below;
}

/**
 * The binary block format, written into and read from buffers allocated once for the largest
 * block given here (and grown only for a larger one), so that steady streaming allocates
 * nothing but a view of each frame that arrives. Rejects, before sending, what the worker
 * would reject, with the worker's own texts.
 */
export class BlockCodec {
  /** The blockId of the last block encoded. */
  lastBlockId = 0;
  #nextBlockId = 1;

  /** @type {Uint8Array<ArrayBuffer>} */ #request;
  /** @type {DataView} */ #requestView;
  /** The last frame handed out, reused while frames keep their length. @type {Uint8Array<ArrayBuffer>} */
  #frame;

  /** @type {Float32Array} */ #outputs;
  /** Replies by shape, their outputs views of #outputs. @type {Map<number, BlockReply>} */
  #replies = new Map();
  /** @type {{ offset: number, bytes: number[] }[]} */ #midiPool = [];

  /** @param {{ maxSamples: number, maxInputs?: number, maxOutputs?: number, maxMidiEvents?: number, maxAutomations?: number }} limits */
  constructor(limits) {
    const { maxSamples, maxInputs = 1, maxOutputs = 2, maxMidiEvents = 64, maxAutomations = 8 } = limits;
    for (const [name, value] of Object.entries({ maxSamples, maxInputs, maxOutputs, maxMidiEvents, maxAutomations })) {
      if (!isWhole(value)) throw new RangeError(`BlockCodec: ${name} must be a whole number, not ${value}`);
    }
    const midiBytes = maxMidiEvents * (5 + BLOCK_LIMITS.midiEventBytes);
    // One segment per automation, one tick per sample at most.
    const automationBytes = maxAutomations * (4 + 8 + 4 * maxSamples + 4);
    this.#request = new Uint8Array(4 + midiBytes + 4 + 8 + automationBytes + 12 + 8 * maxInputs * maxSamples);
    this.#requestView = new DataView(this.#request.buffer);
    this.#frame = this.#request.subarray(0, 0);
    this.#outputs = new Float32Array(2 * maxOutputs * maxSamples);
  }

  /**
   * Checks the block as the worker would and writes its frame.
   * @param {Block} block
   * @param {{ bufferSize?: number }} [worker]  The worker's buffer size, which bounds numSamples
   *   (default the frame's limit, 4096).
   * @returns {Uint8Array<ArrayBuffer>} a view of the codec's own buffer, valid until the next encode
   */
  encode(block, worker) {
    const length = this.#check(block, worker?.bufferSize ?? BLOCK_LIMITS.samples);
    if (length > this.#request.length) {
      this.#request = new Uint8Array(Math.max(length, 2 * this.#request.length));
      this.#requestView = new DataView(this.#request.buffer);
    }
    const view = this.#requestView;
    const blockId = block.blockId ?? this.#nextBlockId;
    const midi = block.midi ?? none;
    const automations = block.automations ?? none;
    const inputs = block.inputs ?? none;
    const numSamples = block.numSamples;
    const numInputs = block.numInputs ?? inputs.length;
    // Indexed loops and no closures: encoding a block allocates nothing.
    view.setUint32(0, blockId, true);
    let pos = 4;
    for (let e = 0; e < midi.length; e++) {
      const { offset, bytes } = midi[e];
      view.setInt32(pos, offset, true);
      view.setUint8(pos + 4, bytes.length);
      pos += 5;
      for (let i = 0; i < bytes.length; i++) view.setUint8(pos++, bytes[i]);
    }
    view.setInt32(pos, marker, true);
    view.setUint32(pos + 4, automations.length, true);
    view.setUint32(pos + 8, block.stride ?? numSamples, true);
    pos += 12;
    for (let a = 0; a < automations.length; a++) {
      const { index, segments } = automations[a];
      view.setUint32(pos, index, true);
      pos += 4;
      for (let s = 0; s < segments.length; s++) {
        const { startTick, values } = segments[s];
        view.setInt32(pos, startTick, true);
        view.setUint32(pos + 4, values.length, true);
        pos += 8;
        for (let i = 0; i < values.length; i++, pos += 4) view.setFloat32(pos, values[i], true);
      }
      view.setInt32(pos, marker, true);
      pos += 4;
    }
    view.setUint32(pos, numInputs, true);
    view.setUint32(pos + 4, block.numOutputs ?? 2, true);
    view.setUint32(pos + 8, numSamples, true);
    pos += 12;
    for (let bus = 0; bus < numInputs; bus++) {
      for (let channel = 0; channel < 2; channel++) {
        const samples = inputs[bus][channel];
        for (let i = 0; i < numSamples; i++, pos += 4) view.setFloat32(pos, samples[i], true);
      }
    }

    this.lastBlockId = blockId;
    this.#nextBlockId = (blockId + 1) >>> 0;
    if (this.#frame.buffer !== this.#request.buffer || this.#frame.length !== length) {
      this.#frame = this.#request.subarray(0, length);
    }
    return this.#frame;
  }

  /**
   * Reads a reply frame into the codec's reply for its shape: the same object, arrays and MIDI
   * events for every reply of that shape.
   * @param {ArrayBuffer|Uint8Array} frame
   * @param {BlockShape} shape  The numSamples and numOutputs of the block sent.
   * @returns {BlockReply}
   */
  decode(frame, shape) {
    const { numSamples, numOutputs = 2 } = shape;
    const view = frame instanceof Uint8Array
      ? new DataView(frame.buffer, frame.byteOffset, frame.byteLength)
      : new DataView(frame);
    const n = view.byteLength;
    if (n < 8) throw endsEarly(n);

    const reply = this.#replyFor(numSamples, numOutputs);
    reply.blockId = view.getUint32(0, true);
    let pos = 4;
    let events = 0;
    for (;;) {
      if (pos + 4 > n) throw endsEarly(n);
      const offset = view.getInt32(pos, true);
      pos += 4;
      if (offset === marker) break;
      if (pos + 1 > n) throw endsEarly(n);
      const length = view.getUint8(pos++);
      if (pos + length > n) throw endsEarly(n);
      if (events === this.#midiPool.length) this.#midiPool.push({ offset: 0, bytes: [] });
      const event = this.#midiPool[events++];
      event.offset = offset;
      event.bytes.length = length;
      for (let i = 0; i < length; i++) event.bytes[i] = view.getUint8(pos++);
    }
    reply.midi.length = events;
    for (let i = 0; i < events; i++) reply.midi[i] = this.#midiPool[i];

    const expected = 8 * numOutputs * numSamples;
    if (n - pos !== expected) {
      throw new VadeziError(`The worker's reply holds ${n - pos} bytes of audio, not the ${expected} of ` +
        `${numOutputs} stereo output buses of ${numSamples} samples`, { code: 'worker-error' });
    }
    for (let bus = 0; bus < numOutputs; bus++) {
      for (let channel = 0; channel < 2; channel++) {
        const samples = reply.outputs[bus][channel];
        for (let i = 0; i < numSamples; i++, pos += 4) samples[i] = view.getFloat32(pos, true);
      }
    }
    return reply;
  }

  /** @param {number} numSamples @param {number} numOutputs @returns {BlockReply} */
  #replyFor(numSamples, numOutputs) {
    if (!isWholeBelow(numSamples, BLOCK_LIMITS.samples + 1) || !isWholeBelow(numOutputs, BLOCK_LIMITS.buses + 1)) {
      throw new RangeError(`BlockCodec.decode: no reply has ${numOutputs} output buses of ${numSamples} samples`);
    }
    const key = numOutputs * (BLOCK_LIMITS.samples + 1) + numSamples;
    const known = this.#replies.get(key);
    if (known !== undefined) return known;

    const needed = 2 * numOutputs * numSamples;
    if (needed > this.#outputs.length) {
      this.#outputs = new Float32Array(needed);
      this.#replies.clear();
    }
    // A stream of ever new shapes must not keep every one of them.
    if (this.#replies.size >= 16) this.#replies.clear();
    /** @type {Float32Array[][]} */
    const outputs = [];
    for (let bus = 0; bus < numOutputs; bus++) {
      const start = 2 * bus * numSamples;
      outputs.push([
        this.#outputs.subarray(start, start + numSamples),
        this.#outputs.subarray(start + numSamples, start + 2 * numSamples),
      ]);
    }
    const reply = { blockId: 0, midi: [], outputs };
    this.#replies.set(key, reply);
    return reply;
  }

  /**
   * The worker's checks, in the order it makes them, then the codec's own (whole numbers,
   * MIDI within the block, input samples present). Returns the frame's length.
   * @param {Block} block
   * @param {number} bufferSize
   * @returns {number}
   */
  #check(block, bufferSize) {
    const { numSamples } = block;
    if (!isWhole(numSamples)) invalid(`block.numSamples must be a whole number, not ${numSamples}`);
    if (block.blockId !== undefined && !isWholeBelow(block.blockId, 2 ** 32)) {
      invalid(`block.blockId must be a whole number below 2^32, not ${block.blockId}`);
    }
    let length = 4;

    const midi = block.midi ?? none;
    for (let e = 0; e < midi.length; e++) {
      if (e === BLOCK_LIMITS.midiEvents) invalid(refused.tooManyMidiEvents);
      const { offset, bytes } = midi[e];
      if (!isWholeBelow(offset, 2 ** 31)) invalid(`block.midi[${e}].offset must be a whole number, not ${offset}`);
      if (bytes.length > BLOCK_LIMITS.midiEventBytes) invalid(refused.midiEventTooLong);
      if (bytes.length === 0) invalid(`block.midi[${e}].bytes is empty`);
      for (let i = 0; i < bytes.length; i++) {
        if (!isWholeBelow(bytes[i], 256)) invalid(`block.midi[${e}].bytes[${i}] must be a byte, not ${bytes[i]}`);
      }
      length += 5 + bytes.length;
    }
    length += 4;

    const automations = block.automations ?? none;
    if (automations.length > BLOCK_LIMITS.automations) invalid(refused.tooManyAutomations);
    const stride = block.stride ?? numSamples;
    if (!isWhole(stride)) invalid(`block.stride must be a whole number, not ${stride}`);
    length += 8;
    for (let a = 0; a < automations.length; a++) {
      const { index, segments } = automations[a];
      if (!isWholeBelow(index, 2 ** 32)) invalid(`block.automations[${a}].index must be a whole number below 2^32, not ${index}`);
      length += 8;
      for (let s = 0; s < segments.length; s++) {
        const { startTick, values } = segments[s];
        if (!isWholeBelow(startTick, 2 ** 31)) {
          invalid(`block.automations[${a}].segments[${s}].startTick must be a whole number, not ${startTick}`);
        }
        // The worker skips an empty segment wherever it starts.
        if (values.length > 0 && startTick + values.length > BLOCK_LIMITS.ticks) invalid(refused.automationTooLong);
        length += 8 + 4 * values.length;
      }
    }

    const inputs = block.inputs ?? none;
    const { numInputs = inputs.length, numOutputs = 2 } = block;
    if (!isWhole(numInputs)) invalid(`block.numInputs must be a whole number, not ${numInputs}`);
    if (!isWhole(numOutputs)) invalid(`block.numOutputs must be a whole number, not ${numOutputs}`);
    if (numInputs > BLOCK_LIMITS.buses || numOutputs > BLOCK_LIMITS.buses) invalid(refused.tooManyIos);
    if (numSamples > BLOCK_LIMITS.samples) invalid(refused.tooManySamples);
    length += 12 + 8 * numInputs * numSamples;

    // What the worker checks once the frame has been read.
    if (numSamples < 1 || numSamples > bufferSize) invalid(refused.samplesOutOfRange);
    if (stride < 1 || stride > numSamples) invalid(refused.strideOutOfRange);
    if (numSamples % stride !== 0) invalid(refused.strideNotDivisor);

    // The worker would drop such an event without a word.
    for (let e = 0; e < midi.length; e++) {
      if (midi[e].offset >= numSamples) {
        invalid(`block.midi[${e}].offset is ${midi[e].offset}, past the block's last sample (${numSamples - 1})`);
      }
    }
    if (inputs.length < numInputs) invalid(`block.numInputs is ${numInputs}, but block.inputs has ${inputs.length} buses`);
    for (let bus = 0; bus < numInputs; bus++) {
      if (inputs[bus].length !== 2) invalid(`block.inputs[${bus}] must be [left, right]`);
      for (let channel = 0; channel < 2; channel++) {
        const samples = inputs[bus][channel].length;
        if (samples < numSamples) {
          invalid(`block.inputs[${bus}][${channel}] has ${samples} samples, fewer than block.numSamples (${numSamples})`);
        }
      }
    }
    return length;
  }
}
