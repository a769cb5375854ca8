// The dedicated worker that owns one plug-in worker's realtime connection. It takes each
// block the audio worklet pushed, sends it through the plug-in and pushes the reply back,
// off the page's main thread so that page work never delays audio. It relays the plug-in's
// events and the page's editor and state requests.
//
// From the page:  { type: 'start', port, bearerToken, plugin, sampleRate, toPlugin, fromPlugin }
//                 { type: 'notes', on }  { type: 'openEditor' | 'closeEditor' | 'saveState' }
//                 { type: 'loadState', encodedState }  { type: 'setStatsInterval', interval }
//                 { type: 'close' }
// To the page:    { type: 'loaded' }  { type: 'event', name, detail }  { type: 'failed', message, code }

import { connectWorker, BlockCodec } from '../js/src/index.js';
import { BlockRing, BLOCK, WRITE } from './ring.js';

const relayedEvents = ['moved', 'closed', 'state', 'parameter', 'latency', 'error', 'end', 'stats'];

let client = null;
let running = false;
let closing = false;
let arpeggio = null;

// The built-in loop's notes for instruments: a C major arpeggio, one note a beat at 120 bpm,
// each held for half a beat. While they are off, the next block carries their note-offs.
class Arpeggio {
  constructor(sampleRate) {
    const beat = Math.round(sampleRate / 2);
    this.length = 4 * beat;
    this.events = [60, 64, 67, 72].flatMap((note, i) => [
      { at: i * beat, offset: 0, bytes: [0x90, note, 100] },
      { at: i * beat + Math.round(beat / 2), offset: 0, bytes: [0x80, note, 0] },
    ]);
    this.allOff = this.events.filter((event) => event.bytes[0] === 0x80);
    this.position = 0;
    this.on = false;
    this.ending = false;
  }

  set playing(on) {
    this.ending = this.on && !on;
    this.on = on;
    this.position = 0;
  }

  // Fills `midi` with the events of the next block.
  next(midi) {
    midi.length = 0;
    if (this.ending) {
      for (const event of this.allOff) {
        event.offset = 0;
        midi.push(event);
      }
      this.ending = false;
    }
    if (!this.on) return;
    for (const event of this.events) {
      const offset = (event.at - this.position + this.length) % this.length;
      if (offset < BLOCK) {
        event.offset = offset;
        midi.push(event);
      }
    }
    this.position = (this.position + BLOCK) % this.length;
  }
}

async function pump(toPlugin, fromPlugin) {
  const codec = new BlockCodec({ maxSamples: BLOCK, maxMidiEvents: 16 });
  const input = [new Float32Array(BLOCK), new Float32Array(BLOCK)];
  const block = { numSamples: BLOCK, inputs: [input], midi: [] };
  // What the worklet pushed while the plug-in loaded is stale.
  while (toPlugin.pop(input));
  while (running) {
    const seen = Atomics.load(toPlugin.indices, WRITE);
    if (!toPlugin.pop(input)) {
      await toPlugin.waitForPush(seen, 200);
      continue;
    }
    arpeggio.next(block.midi);
    const reply = await client.process(codec, block);
    // A full ring means the worklet has stopped taking blocks (its context is suspended).
    fromPlugin.push(reply.outputs[0]);
  }
}

async function start({ port, bearerToken, plugin, sampleRate, toPlugin, fromPlugin }) {
  arpeggio = new Arpeggio(sampleRate);
  client = await connectWorker({ port, bearerToken });
  for (const name of relayedEvents) {
    client.addEventListener(name, (event) => postMessage({ type: 'event', name, detail: event.detail }));
  }
  await client.instantiate(plugin);
  running = true;
  postMessage({ type: 'loaded' });
  await pump(new BlockRing(toPlugin), new BlockRing(fromPlugin));
}

function fail(error) {
  if (closing) return; // closing the connection rejects the block on its way
  running = false;
  postMessage({ type: 'failed', message: error.message, code: error.code ?? 'unknown' });
}

onmessage = ({ data }) => {
  switch (data.type) {
    case 'start':
      start(data).catch(fail);
      break;
    case 'notes':
      arpeggio.playing = data.on;
      break;
    case 'openEditor':
      client.openEditor();
      break;
    case 'closeEditor':
      client.closeEditor();
      break;
    case 'saveState':
      client.saveState();
      break;
    case 'loadState':
      client.loadState(data.encodedState);
      break;
    case 'setStatsInterval':
      client.setStatsInterval(data.interval);
      break;
    case 'close':
      running = false;
      closing = true;
      client?.close();
      close();
      break;
  }
};
