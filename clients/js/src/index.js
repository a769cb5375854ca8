// Nimbrel Vadezi's client library: the web app's side of the bridge between a browser audio
// workstation and the machine's native VST plug-ins. ES modules, no dependencies; in Node,
// pass a WebSocket class (for example the ws package's, with an allowed Origin header).
//
//   import { connectHost, connectWorker, BlockCodec } from './index.js';
//   const host = await connectHost();
//   const plugins = await host.listPlugins();
//   const started = await host.startWorker({ bufferSize: 128, sampleRate: 48000 });
//   const worker = await connectWorker(started);
//   await worker.instantiate(plugins[0].fileOrIdentifier);
//   const codec = new BlockCodec({ maxSamples: 128 });
//   const reply = await worker.process(codec, { numSamples: 128, inputs: [[left, right]] });
//   const group = await host.createGroup([{ worker, bearerToken: started.bearerToken }]);
//   const [result] = await group.process([{ slot: 0, block: { numSamples: 128, inputs: [[left, right]] } }]);

export { VadeziError } from './errors.js';
export { HOST_PORTS, HOST_GREETING, connectHost, HostClient } from './host.js';
export { connectWorker, WorkerClient } from './worker.js';
export { BLOCK_LIMITS, BlockCodec } from './codec.js';
export { GROUP_LIMITS, GROUP_STATUSES, GroupCodec, WorkerGroup } from './group.js';

/** @typedef {import('./errors.js').ErrorCode} ErrorCode */
/** @typedef {import('./host.js').PluginDescription} PluginDescription */
/** @typedef {import('./host.js').KeyEvent} KeyEvent */
/** @typedef {import('./host.js').StartedWorker} StartedWorker */
/** @typedef {import('./worker.js').Transport} Transport */
/** @typedef {import('./worker.js').WorkerStats} WorkerStats */
/** @typedef {import('./worker.js').WorkerScheduling} WorkerScheduling */
/** @typedef {import('./codec.js').MidiEvent} MidiEvent */
/** @typedef {import('./codec.js').Automation} Automation */
/** @typedef {import('./codec.js').AutomationSegment} AutomationSegment */
/** @typedef {import('./codec.js').Block} Block */
/** @typedef {import('./codec.js').BlockShape} BlockShape */
/** @typedef {import('./codec.js').BlockReply} BlockReply */
/** @typedef {import('./group.js').GroupStatus} GroupStatus */
/** @typedef {import('./group.js').GroupMember} GroupMember */
/** @typedef {import('./group.js').GroupOptions} GroupOptions */
/** @typedef {import('./group.js').GroupBlock} GroupBlock */
/** @typedef {import('./group.js').SlotResult} SlotResult */
/** @typedef {import('./group.js').GroupRequestEntry} GroupRequestEntry */
/** @typedef {import('./group.js').GroupReply} GroupReply */
