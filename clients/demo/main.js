// The diagnostic page: finds the host, lists the plug-ins (with the scan's progress), loads
// one into a worker of its own and plays a test tone or a short loop through it in real time,
// showing the output level and the worker's stats (load, overruns, latency, scheduling) and,
// once it has ended, why; opens and closes the plug-in's editor, keeps and reloads its state,
// and shows the keys the host forwards. Its chain section (chain.js) plays a tone through many
// plug-ins at once.
//
// Audio takes the path a real web app's must: the Web Audio graph feeds an AudioWorklet
// (worklet.js), which exchanges blocks through SharedArrayBuffer rings (ring.js) with a
// dedicated worker (plugin-worker.js) that owns the realtime WebSocket. The main thread only
// sets this up and draws.
//
// ?port=N looks for the host on that control port only; ?rate=N asks for that sample rate.

import { connectHost } from '../js/src/index.js';
import { BlockRing, BLOCK } from './ring.js';
import { setUpChain } from './chain.js';

const $ = (id) => document.getElementById(id);

const ringBlocks = 16; // each way: about 40 ms of audio
const prebuffer = 2; // blocks back from the plug-in before the worklet starts playing
const listedLines = 20;
const statsInterval = 500; // ms between the worker's stats
const stateKey = (plugin) => `vadezi-demo-state:${plugin.fileOrIdentifier}`;

const query = new URLSearchParams(location.search);
const hostOptions = query.has('port') ? { ports: [Number(query.get('port'))] } : {};
const contextOptions = query.has('rate') ? { sampleRate: Number(query.get('rate')) } : {};

let host = null;
let plugins = [];
let context = null; // made by the first click on "Load", which lets it play
let workletAdded = null; // the worklet module's loading, once per context
let session = null; // the loaded plug-in
let loading = false;
let playing = []; // the source nodes feeding it

function show(element, text, state) {
  element.textContent = text;
  if (state !== undefined) element.dataset.state = state;
}

function listLine(list, text) {
  const item = document.createElement('li');
  const time = document.createElement('time');
  const line = document.createElement('span');
  time.textContent = new Date().toTimeString().slice(0, 8);
  line.textContent = text;
  item.append(time, ' ', line);
  list.prepend(item);
  while (list.children.length > listedLines) list.lastElementChild.remove();
}

function selectedPlugin() {
  return plugins.find((plugin) => plugin.fileOrIdentifier === $('plugins').value);
}

function updateButtons() {
  const loaded = session !== null;
  $('load').disabled = loading || !host || !selectedPlugin() || !crossOriginIsolated;
  $('rescan').disabled = !host;
  for (const id of ['tone', 'loop', 'editor-open', 'editor-close', 'save']) $(id).disabled = !loaded;
  $('stop').disabled = playing.length === 0;
  $('reload').disabled = !loaded || localStorage.getItem(stateKey(session.plugin)) === null;
}

// One loaded plug-in: a worker process of the host, the dedicated worker that talks to it
// and the worklet node that trades blocks with that worker.
class Session {
  static async start(plugin) {
    const { port, bearerToken } = await host.startWorker({ bufferSize: BLOCK, sampleRate: context.sampleRate });
    const toPlugin = BlockRing.allocate(ringBlocks);
    const fromPlugin = BlockRing.allocate(ringBlocks);
    const meter = new SharedArrayBuffer(12); // the peak (float), underruns and quanta (int32)
    const node = new AudioWorkletNode(context, 'vadezi-bridge', {
      numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [2],
      processorOptions: { toPlugin, fromPlugin, meter, prebuffer },
    });
    const worker = new Worker(new URL('plugin-worker.js', import.meta.url), { type: 'module', name: plugin.name });
    const started = new Session(plugin, worker, node, meter);
    try {
      await new Promise((resolve, reject) => {
        worker.onmessage = ({ data }) => {
          if (data.type === 'loaded') resolve();
          else if (data.type === 'failed') reject(new Error(data.message));
          else started.showEvent(data.name, data.detail);
        };
        worker.onerror = (event) => reject(new Error(event.message || 'the plug-in worker script failed'));
        worker.postMessage({
          type: 'start', port, bearerToken, plugin: plugin.fileOrIdentifier, sampleRate: context.sampleRate,
          toPlugin, fromPlugin,
        });
      });
    } catch (error) {
      started.close();
      throw error;
    }
    worker.onmessage = ({ data }) => {
      if (data.type === 'failed') {
        show($('plugin-status'), `${plugin.name} stopped: ${data.message}`, 'failed');
        unload();
      } else {
        started.showEvent(data.name, data.detail);
      }
    };
    node.connect(context.destination);
    started.port = port;
    showWorkerStarted(started);
    started.post({ type: 'setStatsInterval', interval: statsInterval });
    return started;
  }

  constructor(plugin, worker, node, meter) {
    this.plugin = plugin;
    this.worker = worker;
    this.node = node;
    this.peak = new Float32Array(meter, 0, 1);
    this.counters = new Int32Array(meter, 4, 2);
  }

  post(message) {
    this.worker.postMessage(message);
  }

  showEvent(name, detail) {
    const events = $('events');
    switch (name) {
      case 'moved':
        return listLine(events, `editor moved to ${detail.x}, ${detail.y}`);
      case 'closed':
        return listLine(events, 'editor closed by its close button');
      case 'state':
        localStorage.setItem(stateKey(this.plugin), detail.encodedState);
        show($('state-info'), `Kept a state of ${detail.encodedState.length} characters ` +
          `(${detail.periodic ? 'sent by the worker' : 'asked for'}, ${new Date().toTimeString().slice(0, 8)}).`, 'kept');
        updateButtons();
        return listLine(events, `state${detail.periodic ? ' (periodic)' : ''}`);
      case 'parameter':
        return listLine(events, `parameter ${detail.index} "${detail.name}" touched`);
      case 'latency':
        return listLine(events, `latency ${detail.samplesLatency} samples`);
      case 'error':
        return listLine(events, `error: ${detail.message}`);
      case 'end':
        return listLine(events, 'the worker ended');
      case 'stats':
        return showStats(detail);
      default:
        return listLine(events, name);
    }
  }

  close() {
    this.worker.onmessage = null;
    this.node.disconnect();
    this.post({ type: 'close' });
  }
}

async function connect() {
  show($('isolation'), crossOriginIsolated
    ? 'Cross-origin isolated: the worklet and the worker share their audio buffers.'
    : 'Not cross-origin isolated, so no shared audio buffers: serve this page with COOP and COEP headers (scripts/demo).');
  try {
    host = await connectHost(hostOptions);
  } catch (error) {
    const reasons = {
      'no-host': 'No host answers on 127.0.0.1: start Nimbrel Vadezi (scripts/run).',
      refused: `The host refused this page's origin, ${location.origin}.`,
    };
    show($('status'), reasons[error.code] ?? `Could not connect: ${error.message}`, 'failed');
    $('status').dataset.code = error.code ?? 'unknown';
    return;
  }
  show($('status'), `Connected to the host on port ${host.port}: ${host.greeting}`, 'connected');
  host.onKey = ({ keyDown, keyDescription }) => listLine($('keys'), `${keyDescription} ${keyDown ? 'down' : 'up'}`);
  host.onWorkerEnded = showWorkerEnded;
  // Editors float above other programs while this page is in front.
  const reportFocus = () => host.setAlwaysOnTop(document.hasFocus());
  addEventListener('focus', reportFocus);
  addEventListener('blur', reportFocus);
  reportFocus();
  await showPlugins(false);
}

// Shows the stored list or, with `scan`, a new scan's. A scan reports each file it reaches;
// the last list's length, when there is one, gives the bar its end.
async function showPlugins(scan) {
  const expected = plugins.length;
  let reached = 0;
  const onProgress = (name) => {
    $('scan').hidden = false;
    const bar = $('scan-progress');
    if (expected > 0) {
      bar.max = expected;
      bar.value = Math.min(++reached, expected);
    } else {
      bar.removeAttribute('value');
    }
    $('scan-name').textContent = name;
  };
  show($('plugin-status'), scan ? 'Scanning…' : 'Reading the plug-in list…', 'listing');
  try {
    plugins = await (scan ? host.scanPlugins({ onProgress }) : host.listPlugins({ onProgress }));
  } catch (error) {
    show($('plugin-status'), `No plug-in list: ${error.message}`, 'failed');
    return;
  } finally {
    $('scan').hidden = true;
  }
  const list = $('plugins');
  list.replaceChildren(...plugins.map((plugin) => new Option(
    `${plugin.name} — ${plugin.manufacturerName} (${plugin.pluginFormatName}${plugin.isInstrument ? ', instrument' : ''})`,
    plugin.fileOrIdentifier)));
  show($('plugin-status'), `${plugins.length} plug-ins.`, 'listed');
  updateButtons();
  chain.showPlugins();
}

function unload() {
  stop();
  session?.close();
  session = null;
  updateButtons();
}

// The page's AudioContext, running, with the worklet module added.
async function audio() {
  context ??= new AudioContext({ latencyHint: 'interactive', ...contextOptions });
  workletAdded ??= context.audioWorklet.addModule(new URL('worklet.js', import.meta.url));
  await workletAdded;
  await context.resume();
  return context;
}

async function load() {
  const plugin = selectedPlugin();
  unload();
  show($('plugin-status'), `Loading ${plugin.name}…`, 'loading');
  loading = true;
  updateButtons();
  try {
    await audio();
    session = await Session.start(plugin);
  } catch (error) {
    show($('plugin-status'), `${plugin.name} did not load: ${error.message}`, 'failed');
    return;
  } finally {
    loading = false;
    updateButtons();
  }
  show($('plugin-status'), `${plugin.name} is loaded (${context.sampleRate} Hz, blocks of ${BLOCK}).`, 'loaded');
}

// The built-in loop: one bar at 120 bpm, a kick on every beat and a hi-hat between them.
function loopBuffer() {
  const rate = context.sampleRate;
  const beat = Math.round(rate / 2);
  const buffer = new AudioBuffer({ length: 4 * beat, numberOfChannels: 2, sampleRate: rate });
  for (let channel = 0; channel < 2; channel++) {
    const samples = buffer.getChannelData(channel);
    for (let i = 0; i < samples.length; i++) {
      const kick = (i % beat) / rate; // seconds since the beat
      const hat = ((i + beat / 2) % beat) / rate; // since the off-beat
      // The kick's pitch falls from 150 Hz to 50 Hz; this is its phase.
      const phase = 2 * Math.PI * (50 * kick + (100 / 30) * (1 - Math.exp(-30 * kick)));
      samples[i] = 0.6 * Math.exp(-12 * kick) * Math.sin(phase) + 0.12 * Math.exp(-60 * hat) * (2 * Math.random() - 1);
    }
  }
  return buffer;
}

function play(kind) {
  stop();
  if (kind === 'tone') {
    const tone = new OscillatorNode(context, { frequency: 440 });
    const level = new GainNode(context, { gain: 0.25 });
    tone.connect(level).connect(session.node);
    playing = [tone, level];
  } else {
    const loop = new AudioBufferSourceNode(context, { buffer: loopBuffer(), loop: true });
    loop.connect(session.node);
    playing = [loop];
    session.post({ type: 'notes', on: true });
  }
  playing[0].start();
  updateButtons();
}

function stop() {
  if (playing.length === 0) return;
  playing[0].stop();
  for (const node of playing) node.disconnect();
  playing = [];
  session?.post({ type: 'notes', on: false });
  updateButtons();
}

// The worker section: the loaded worker's stats, and why the last worker ended.

function showWorkerStarted(started) {
  show($('worker-info'), `${started.plugin.name} in the worker on port ${started.port}; stats every ${statsInterval} ms.`);
  $('worker-stats').hidden = true;
}

const percent = (load) => `${(100 * load).toFixed(1)} %`;

function showStats({ blocks, meanLoad, maxLoad, overruns, latency, scheduling }) {
  $('worker-stats').hidden = false;
  show($('stats-load'), blocks === 0 ? 'no blocks' : `mean ${percent(meanLoad)}, max ${percent(maxLoad)} of each block's time (${blocks} blocks)`);
  show($('stats-overruns'), String(overruns), overruns > 0 ? 'overruns' : 'none');
  show($('stats-latency'), `${latency} samples`);
  const { policy, priority, source, reason } = scheduling;
  show($('stats-scheduling'), policy === 'normal'
    ? `normal priority: ${reason}`
    : `${policy} priority ${priority} (${source === 'realtimeKit' ? 'through RealtimeKit' : source})`, policy === 'normal' ? 'normal' : 'realtime');
}

function showWorkerEnded({ workerEnded, reason, signal, plugin }) {
  const text = `The worker on port ${workerEnded} ended: ${reason}${signal ? ` (${signal})` : ''}${plugin ? `, hosting ${plugin}` : ''}.`;
  show($('worker-ended'), text, reason);
  listLine($('events'), text);
}

function drawLevel() {
  const peak = session ? session.peak[0] : 0;
  $('level').value = peak;
  show($('level-text'), peak < 1e-5 ? 'silent' : `peak ${(20 * Math.log10(peak)).toFixed(1)} dBFS`);
  show($('underruns'), String(session ? Atomics.load(session.counters, 0) : 0));
}

const chain = setUpChain({ host: () => host, plugins: () => plugins, audio });

$('plugins').addEventListener('change', updateButtons);
$('load').addEventListener('click', load);
$('rescan').addEventListener('click', () => showPlugins(true));
$('tone').addEventListener('click', () => play('tone'));
$('loop').addEventListener('click', () => play('loop'));
$('stop').addEventListener('click', stop);
$('editor-open').addEventListener('click', () => session.post({ type: 'openEditor' }));
$('editor-close').addEventListener('click', () => session.post({ type: 'closeEditor' }));
$('save').addEventListener('click', () => session.post({ type: 'saveState' }));
$('reload').addEventListener('click', () => {
  session.post({ type: 'loadState', encodedState: localStorage.getItem(stateKey(session.plugin)) });
  listLine($('events'), 'state sent back');
});
addEventListener('pagehide', () => {
  session?.close();
  host?.close();
});
setInterval(drawLevel, 100);
connect();
