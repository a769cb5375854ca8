// The page's chain section: a tone through N workers at once, their plug-ins in series or in
// parallel, on the same audio path as a single plug-in (worklet.js, shared rings, a dedicated
// worker: group-worker.js). When the host has groups, each period of 128 samples is one frame
// to the host and one back, for all N; otherwise, or when asked, one message per worker.
// It shows underruns, periods per second and slots without a reply in time, and measures
// how many periods per second the workers serve unpaced, back to back.

import { BlockRing, BLOCK } from './ring.js';

const $ = (id) => document.getElementById(id);

const ringBlocks = 16; // each way: about 40 ms of audio
// More time than a single plug-in's 2 blocks: a period waits for its slowest plug-in.
const prebuffer = 4;

let chain = null;
let tone = [];

// Its own dedicated worker and worklet node, fed by the tone.
class Chain {
  constructor(worker, node, meter, stats) {
    this.worker = worker;
    this.node = node;
    this.peak = new Float32Array(meter, 0, 1);
    this.counters = new Int32Array(meter, 4, 2);
    this.stats = new Int32Array(stats);
    this.rate = { at: performance.now(), periods: 0, perSecond: 0 };
  }

  close() {
    this.worker.onmessage = null;
    this.node.disconnect();
    this.worker.postMessage({ type: 'close' });
  }
}

function show(element, text, state) {
  element.textContent = text;
  if (state !== undefined) element.dataset.state = state;
}

function updateButtons(hostReady) {
  const loaded = chain !== null;
  $('chain-start').disabled = !hostReady || !crossOriginIsolated || $('chain-plugins').selectedOptions.length === 0;
  $('chain-end').disabled = !loaded;
  $('chain-tone').disabled = !loaded || tone.length > 0;
  $('chain-stop').disabled = tone.length === 0;
  $('chain-measure').disabled = !loaded;
}

function stopTone() {
  if (tone.length === 0) return;
  tone[0].stop();
  for (const node of tone) node.disconnect();
  tone = [];
}

function end() {
  stopTone();
  chain?.close();
  chain = null;
}

function draw() {
  if (chain === null) return;
  const peak = chain.peak[0];
  $('chain-level').value = peak;
  show($('chain-underruns'), String(Atomics.load(chain.counters, 0)));
  const periods = Atomics.load(chain.stats, 0);
  const now = performance.now();
  if (now - chain.rate.at >= 1000) {
    chain.rate.perSecond = ((periods - chain.rate.periods) * 1000) / (now - chain.rate.at);
    chain.rate = { at: now, periods, perSecond: chain.rate.perSecond };
  }
  show($('chain-rate'), chain.rate.perSecond.toFixed(0));
  show($('chain-periods'), String(periods));
  show($('chain-missed'), String(Atomics.load(chain.stats, 1)));
}

/**
 * Wires the section to the page: `host()` and `plugins()` are the page's current host and
 * list, `audio()` resolves with its running AudioContext (the worklet module added).
 * Returns what the page calls when its list or host changes.
 */
export function setUpChain({ host, plugins, audio }) {
  const refresh = () => updateButtons(host() !== null);

  async function start() {
    end();
    const chosen = [...$('chain-plugins').selectedOptions].map((option) => option.value);
    const count = Math.max(1, Math.min(128, Math.round(Number($('chain-count').value)) || 1));
    const layout = $('chain-layout').value;
    const perWorker = $('chain-per-worker').checked;
    show($('chain-status'), `Starting ${count} workers…`, 'loading');
    $('chain-measured').textContent = '';
    refresh();
    try {
      const context = await audio();
      const toPlugin = BlockRing.allocate(ringBlocks);
      const fromPlugin = BlockRing.allocate(ringBlocks);
      const meter = new SharedArrayBuffer(12);
      const stats = new SharedArrayBuffer(8);
      const node = new AudioWorkletNode(context, 'vadezi-bridge', {
        numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [2],
        processorOptions: { toPlugin, fromPlugin, meter, prebuffer },
      });
      const worker = new Worker(new URL('group-worker.js', import.meta.url), { type: 'module', name: 'chain' });
      const started = new Chain(worker, node, meter, stats);
      chain = started;
      const mode = await new Promise((resolve, reject) => {
        worker.onmessage = ({ data }) => (data.type === 'loaded' ? resolve(data.mode) : reject(new Error(data.message)));
        worker.onerror = (event) => reject(new Error(event.message || 'the chain worker script failed'));
        worker.postMessage({
          type: 'start', hostPort: host().port, plugins: Array.from({ length: count }, (_, i) => chosen[i % chosen.length]),
          layout, perWorker, sampleRate: context.sampleRate, toPlugin, fromPlugin, stats,
        });
      });
      worker.onmessage = ({ data }) => {
        if (data.type === 'measured') {
          const perSecond = data.periods / data.seconds;
          const element = $('chain-measured');
          element.dataset.periodsPerSecond = perSecond.toFixed(1);
          element.dataset.mode = data.mode;
          element.dataset.incomplete = String(data.incomplete);
          show(element, `Unpaced (${data.mode === 'group' ? 'one frame per period' : 'one message per worker'}): ` +
            `${perSecond.toFixed(0)} periods/s, ${(perSecond / (context.sampleRate / BLOCK)).toFixed(2)}× real time` +
            `${data.incomplete > 0 ? `, and ${data.incomplete} periods with a slot late or busy` : ''}.`, 'measured');
        } else if (data.type === 'failed') {
          show($('chain-status'), `The chain stopped: ${data.message}`, 'failed');
          end();
          refresh();
        }
      };
      node.connect(context.destination);
      show($('chain-status'), `${count} workers ${layout === 'series' ? 'in series' : 'in parallel'}, ` +
        `${mode === 'group' ? 'one frame per period for all' : 'one message per worker'}.`, 'loaded');
      $('chain-status').dataset.mode = mode;
    } catch (error) {
      show($('chain-status'), `The chain did not start: ${error.message}`, 'failed');
      end();
    } finally {
      refresh();
    }
  }

  function playTone() {
    stopTone();
    const context = chain.node.context;
    const oscillator = new OscillatorNode(context, { frequency: 440 });
    const level = new GainNode(context, { gain: 0.25 });
    oscillator.connect(level).connect(chain.node);
    oscillator.start();
    tone = [oscillator, level];
    refresh();
  }

  function measure() {
    $('chain-measured').dataset.state = 'measuring';
    $('chain-measured').textContent = 'Measuring…';
    chain.worker.postMessage({ type: 'measure', seconds: Number($('chain-seconds').value) || 5, perWorker: $('chain-measure-per-worker').checked });
  }

  $('chain-plugins').addEventListener('change', refresh);
  $('chain-start').addEventListener('click', start);
  $('chain-end').addEventListener('click', () => { end(); refresh(); });
  $('chain-tone').addEventListener('click', playTone);
  $('chain-stop').addEventListener('click', () => { stopTone(); refresh(); });
  $('chain-measure').addEventListener('click', measure);
  addEventListener('pagehide', end);
  setInterval(draw, 100);

  return {
    /** Lists the page's plug-ins, keeping what was chosen where it is still listed. */
    showPlugins() {
      const list = $('chain-plugins');
      const chosen = new Set([...list.selectedOptions].map((option) => option.value));
      list.replaceChildren(...plugins().map((plugin) => {
        const option = new Option(plugin.name, plugin.fileOrIdentifier);
        option.selected = chosen.has(plugin.fileOrIdentifier);
        return option;
      }));
      if (list.selectedOptions.length === 0 && list.options.length > 0) list.options[0].selected = true;
      refresh();
    },
  };
}
