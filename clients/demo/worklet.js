// The audio thread's side: each render quantum goes into the ring towards the plug-in worker,
// and the plug-in's output of an earlier quantum comes out of the ring back from it. The
// worklet never waits: a block that has not come back in time is played as silence and
// counted as an underrun.

import { BlockRing, BLOCK } from './ring.js';

const meterWindow = 16; // quanta per published peak: about 40 ms

class BridgeProcessor extends AudioWorkletProcessor {
  constructor({ processorOptions }) {
    super();
    const { toPlugin, fromPlugin, meter, prebuffer } = processorOptions;
    this.toPlugin = new BlockRing(toPlugin);
    this.fromPlugin = new BlockRing(fromPlugin);
    // meter: the output's peak over the last window; counters: underruns, quanta played.
    this.peak = new Float32Array(meter, 0, 1);
    this.counters = new Int32Array(meter, 4, 2);
    this.prebuffer = prebuffer;
    this.playing = false;
    this.windowPeak = 0;
    this.quanta = 0;
  }

  process(inputs, outputs) {
    const output = outputs[0];
    if (output[0].length !== BLOCK) return false; // a render quantum of another size: not ours
    this.toPlugin.push(inputs[0]);

    // Playing starts once `prebuffer` blocks are back, which leaves that much time for each
    // round trip; from then on every quantum takes one block.
    this.playing ||= this.fromPlugin.size >= this.prebuffer;
    if (!this.playing || !this.fromPlugin.pop(output)) {
      for (const channel of output) channel.fill(0);
      if (this.playing) Atomics.add(this.counters, 0, 1);
    }
    Atomics.add(this.counters, 1, 1);

    for (const channel of output) {
      for (let i = 0; i < channel.length; i++) this.windowPeak = Math.max(this.windowPeak, Math.abs(channel[i]));
    }
    if (++this.quanta % meterWindow === 0) {
      this.peak[0] = this.windowPeak;
      this.windowPeak = 0;
    }
    return true;
  }
}

registerProcessor('vadezi-bridge', BridgeProcessor);
