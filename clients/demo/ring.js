// A single-producer, single-consumer ring of stereo blocks in a SharedArrayBuffer, through
// which the audio worklet and the realtime worker exchange audio without locks or
// allocations. One side only pushes, the other only pops. The consumer can sleep on
// `indices[WRITE]` with Atomics.waitAsync: every push notifies it.

export const BLOCK = 128; // samples per channel: one Web Audio render quantum
export const CHANNELS = 2;
export const WRITE = 0; // indices: blocks pushed so far (66 days of 48 kHz audio fit in it)
export const READ = 1; // and blocks popped so far

export class BlockRing {
  /** Memory for a ring of `capacity` blocks. */
  static allocate(capacity) {
    return new SharedArrayBuffer(8 + capacity * CHANNELS * BLOCK * 4);
  }

  /** @param {SharedArrayBuffer} buffer made by allocate() */
  constructor(buffer) {
    this.indices = new Int32Array(buffer, 0, 2);
    this.samples = new Float32Array(buffer, 8);
    this.capacity = this.samples.length / (CHANNELS * BLOCK);
  }

  /** Blocks waiting to be popped. */
  get size() {
    return Atomics.load(this.indices, WRITE) - Atomics.load(this.indices, READ);
  }

  /**
   * Copies one block in; false when the ring is full.
   * @param {Float32Array[]} channels left and right (a missing right repeats the left), at
   *   least BLOCK long; a missing input pushes silence
   */
  push(channels) {
    const write = Atomics.load(this.indices, WRITE);
    if (write - Atomics.load(this.indices, READ) >= this.capacity) return false;
    const start = (write % this.capacity) * CHANNELS * BLOCK;
    for (let c = 0; c < CHANNELS; c++) {
      const source = channels[c] ?? channels[0];
      const slot = this.samples.subarray(start + c * BLOCK, start + (c + 1) * BLOCK);
      if (source) slot.set(source.length === BLOCK ? source : source.subarray(0, BLOCK));
      else slot.fill(0);
    }
    Atomics.store(this.indices, WRITE, write + 1);
    Atomics.notify(this.indices, WRITE);
    return true;
  }

  /** Copies the oldest block out into `channels` (left, right); false when the ring is empty. */
  pop(channels) {
    const read = Atomics.load(this.indices, READ);
    if (Atomics.load(this.indices, WRITE) === read) return false;
    const start = (read % this.capacity) * CHANNELS * BLOCK;
    for (let c = 0; c < CHANNELS; c++) {
      channels[c]?.set(this.samples.subarray(start + c * BLOCK, start + (c + 1) * BLOCK));
    }
    Atomics.store(this.indices, READ, read + 1);
    return true;
  }

  /** Resolves once a block may have been pushed since `seen` (a value of indices[WRITE]). */
  async waitForPush(seen, timeoutMs) {
    const wait = Atomics.waitAsync(this.indices, WRITE, seen, timeoutMs);
    if (wait.async) await wait.value;
  }
}
