// A worker's realtime connection. The worker handles its messages one at a time, in order, and
// answers control requests at once, except "instantiatePlugin", whose "loaded" (or error)
// comes once the plug-in has loaded. Until then the client sends nothing else, so an error
// belongs to the oldest request waiting for its answer.
//
// A "samplesLatency" message is either the answer to "setTransportState" or a latency report,
// which the worker sends just before the reply of the block that saw the change. The worker
// answers in order, so it is the answer once every block sent before the request has had its
// reply.

import { VadeziError } from './errors.js';
import { listen, parseObject, sendJson } from './socket.js';

/** @typedef {import('./codec.js').Block} Block */
/** @typedef {import('./codec.js').BlockReply} BlockReply */
/** @typedef {import('./codec.js').BlockCodec} BlockCodec */

/**
 * @typedef {object} Transport
 * @property {number} bpm
 * @property {number} beatNumerator
 * @property {number} beatDenominator
 * @property {number} samplePosition
 * @property {number} sampleLoopStart
 * @property {number} sampleLoopEnd
 * @property {boolean} playing
 * @property {boolean} recording
 * @property {boolean} looping
 */

/**
 * @typedef {object} WorkerRequest
 * @property {'instantiate' | 'transport'} kind
 * @property {(value: any) => void} resolve
 * @property {(error: VadeziError) => void} reject
 * @property {number} blocksSent  Blocks sent before the request.
 * @property {ReturnType<typeof setTimeout>} timer
 */

/**
 * @typedef {object} QueuedBlock
 * @property {BlockCodec} codec
 * @property {Block} block
 * @property {(reply: BlockReply) => void} resolve
 * @property {(error: unknown) => void} reject
 * @property {number} [blockId]  Once sent: the id its reply must carry.
 */

/**
 * @typedef {object} WorkerScheduling  How the worker's audio thread is scheduled.
 * @property {'SCHED_FIFO' | 'SCHED_RR' | 'normal'} policy
 * @property {number} priority  0 for 'normal'
 * @property {'direct' | 'realtimeKit' | 'none'} source
 * @property {string | null} reason  for 'normal': what each way to realtime scheduling answered
 */

/**
 * @typedef {object} WorkerStats  One stats interval of the worker (see setStatsInterval).
 * @property {number} blocks  audio blocks processed in the interval
 * @property {number} meanLoad  the plug-in's time per block over the block's duration, on average
 * @property {number} maxLoad  the same, for the interval's slowest block
 * @property {number} overruns  blocks that took longer than their duration
 * @property {number} latency  the plug-in's latency in samples
 * @property {WorkerScheduling} scheduling
 */

/** The worker's text for a request that needs a plug-in. */
const noPluginInstance = 'No plugin instance';
/** The worker's text for a stats interval it does not take. */
const statsIntervalOutOfRange = 'interval must be 0 (no stats) or between 100 and 10000 milliseconds';

/**
 * Connects to a worker the host started.
 * @param {{ port: number, bearerToken: string, bufferSize?: number, WebSocket?: typeof WebSocket, timeoutMs?: number, requestTimeoutMs?: number }} options
 *   `bufferSize` (as given to startWorker) lets process() refuse longer blocks before the worker
 *   does; `timeoutMs` (default 5000) bounds the connection's opening, `requestTimeoutMs`
 *   (default 60000) "instantiate" and "setTransport".
 * @returns {Promise<WorkerClient>}
 */
export function connectWorker(options) {
  const { port, bearerToken, bufferSize, timeoutMs = 5000, requestTimeoutMs = 60000 } = options;
  const WebSocketClass = options.WebSocket ?? globalThis.WebSocket;
  if (WebSocketClass === undefined) {
    return Promise.reject(new TypeError('connectWorker: there is no WebSocket here; pass one as the WebSocket option (in Node, the ws package\'s)'));
  }
  return new Promise((resolve, reject) => {
    const socket = new WebSocketClass(`ws://127.0.0.1:${port}/`, ['access_token', bearerToken]);
    const timer = setTimeout(() => {
      socket.close();
      reject(new VadeziError(`The worker on port ${port} did not accept the connection within ${timeoutMs} ms`, { code: 'timeout' }));
    }, timeoutMs);
    const worker = new WorkerClient(socket, { port, bufferSize, requestTimeoutMs }, (error) => {
      clearTimeout(timer);
      if (error === null) resolve(worker);
      else reject(error);
    });
  });
}

/**
 * A worker's realtime connection: one plug-in, its editor, its state, its audio blocks.
 * Events (addEventListener), each a CustomEvent with `detail`: 'moved' {x, y}, 'closed' (the
 * user closed the editor), 'state' {encodedState, periodic}, 'parameter' {index, name} (the
 * user began changing it), 'latency' {samplesLatency}, 'error' {message}, 'end' {code, reason}
 * (the connection has closed, and with it the worker), 'stats' (a WorkerStats, while asked for
 * with setStatsInterval). Made by connectWorker.
 */
export class WorkerClient extends EventTarget {
  /** @type {number} */ port;
  /** The longest block the worker takes (4096 when not given to connectWorker). @type {number} */ bufferSize;

  #socket;
  #requestTimeoutMs;
  /** What the codec checks blocks against. @type {{ bufferSize: number }} */ #worker;
  /** Until the connection opens or fails. @type {((error: VadeziError | null) => void) | null} */
  #onOpen;
  #ended = false;
  #loaded = false;
  #instantiating = false;
  /** Requests waiting for their answers, oldest first. @type {WorkerRequest[]} */
  #requests = [];
  /** @type {QueuedBlock[]} */ #blocks = [];
  /** @type {QueuedBlock | null} */ #blockInFlight = null;
  #blocksSent = 0;
  #blocksAnswered = 0;

  /**
   * Takes a socket that is still opening; `onOpen` learns whether it opened.
   * @param {WebSocket} socket
   * @param {{ port: number, bufferSize?: number, requestTimeoutMs: number }} settings
   * @param {(error: VadeziError | null) => void} onOpen
   */
  constructor(socket, settings, onOpen) {
    super();
    this.#socket = socket;
    this.port = settings.port;
    this.bufferSize = settings.bufferSize ?? 4096;
    this.#worker = { bufferSize: this.bufferSize };
    this.#requestTimeoutMs = settings.requestTimeoutMs;
    this.#onOpen = onOpen;
    socket.binaryType = 'arraybuffer';
    listen(socket, {
      open: () => {
        const opened = this.#onOpen;
        this.#onOpen = null;
        opened?.(null);
      },
      message: (data) => (typeof data === 'string' ? this.#receiveText(data) : this.#receiveBlock(data)),
      close: (details) => this.#end(details),
    });
  }

  /**
   * Loads the plug-in; resolves on "loaded". The other requests need the plug-in: until then
   * they are refused with 'worker-error' "No plugin instance".
   * @param {string} pluginIdentifier  A plug-in list entry's fileOrIdentifier.
   * @returns {Promise<void>}
   */
  instantiate(pluginIdentifier) {
    if (this.#loaded || this.#instantiating) {
      return Promise.reject(new VadeziError('Plugin already instantiated', { code: 'worker-error' }));
    }
    this.#instantiating = true;
    return this.#request('instantiate', { op: 'instantiatePlugin', pluginIdentifier });
  }

  /**
   * Sets the play position, tempo and loop; resolves with the plug-in's latency.
   * @param {Transport} transport
   * @returns {Promise<{ samplesLatency: number }>}
   */
  setTransport(transport) {
    const { bpm, beatNumerator, beatDenominator, samplePosition, sampleLoopStart, sampleLoopEnd, playing, recording, looping } = transport;
    return this.#request('transport', {
      op: 'setTransportState', bpm, beatNumerator, beatDenominator, samplePosition, sampleLoopStart, sampleLoopEnd,
      playing, recording, looping,
    });
  }

  /**
   * Opens the plug-in's editor window, at a screen position if given, and at a scale of 1 to 4
   * if given (otherwise the desktop's).
   * @param {{ x: number, y: number }} [position]
   * @param {{ scale?: number }} [options]
   */
  openEditor(position, options = {}) {
    this.#tell({
      op: 'openEditor', x: position?.x ?? null, y: position?.y ?? null,
      ...(options.scale === undefined ? {} : { scale: options.scale }),
    });
  }

  closeEditor() {
    this.#tell({ op: 'closeEditor' });
  }

  /** Asks for the state; it arrives as a 'state' event (only when it changed). */
  saveState() {
    this.#tell({ op: 'saveState' });
  }

  /** Loads a state from a 'state' event. @param {string} encodedState */
  loadState(encodedState) {
    this.#tell({ op: 'loadState', encodedState });
  }

  /** Ends held notes and clears the plug-in's tails before the next block. */
  reset() {
    this.#tell({ op: 'resetPlugin' });
  }

  /**
   * Encodes, sends and awaits the reply of one block. Blocks go one at a time: a block given
   * while another is on its way is encoded and sent after that one's reply.
   * @param {BlockCodec} codec
   * @param {Block} block
   * @returns {Promise<BlockReply>} the codec's reply, overwritten by its next decode
   */
  process(codec, block) {
    return new Promise((resolve, reject) => {
      this.#blocks.push({ codec, block, resolve, reject });
      this.#sendBlocks();
    });
  }

  /**
   * Asks for a 'stats' event every `interval` milliseconds (100 to 10000), or for none with 0.
   * Another interval throws a 'worker-error' with the worker's text, before it is sent.
   * @param {number} interval
   */
  setStatsInterval(interval) {
    if (!(Number.isInteger(interval) && (interval === 0 || (interval >= 100 && interval <= 10000)))) {
      throw new VadeziError(statsIntervalOutOfRange, { code: 'worker-error' });
    }
    this.#tell({ op: 'setStatsInterval', interval });
  }

  /** Closes the connection, which ends the worker; what is pending rejects with 'closed'. */
  close() {
    this.#shutDown(new VadeziError('The worker connection was closed', { code: 'closed' }));
  }

  /**
   * @param {'instantiate' | 'transport'} kind @param {Record<string, unknown>} message
   * @returns {Promise<any>}
   */
  #request(kind, message) {
    const refusal = this.#refusal(kind === 'instantiate');
    if (refusal !== null) return Promise.reject(refusal);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => this.#shutDown(new VadeziError(
        `The worker did not answer "${message.op}" within ${this.#requestTimeoutMs} ms`, { code: 'timeout' })),
      this.#requestTimeoutMs);
      this.#requests.push({ kind, resolve, reject, blocksSent: this.#blocksSent, timer });
      sendJson(this.#socket, message);
    });
  }

  /** A request that has no answer. @param {Record<string, unknown>} message */
  #tell(message) {
    const refusal = this.#refusal(false);
    if (refusal !== null) throw refusal;
    sendJson(this.#socket, message);
  }

  /** Why a request cannot go now, or null. @param {boolean} instantiating @returns {VadeziError | null} */
  #refusal(instantiating) {
    if (this.#ended) return new VadeziError('The worker connection is closed', { code: 'closed' });
    if (!instantiating && !this.#loaded) return new VadeziError(noPluginInstance, { code: 'worker-error' });
    return null;
  }

  #sendBlocks() {
    while (this.#blockInFlight === null && this.#blocks.length > 0) {
      const next = /** @type {QueuedBlock} */ (this.#blocks.shift());
      const refusal = this.#refusal(false);
      if (refusal !== null) {
        next.reject(refusal);
        continue;
      }
      let frame;
      try {
        frame = next.codec.encode(next.block, this.#worker);
      } catch (error) {
        next.reject(error);
        continue;
      }
      next.blockId = next.codec.lastBlockId;
      this.#blockInFlight = next;
      this.#blocksSent++;
      this.#socket.send(frame);
    }
  }

  /** @param {unknown} data */
  #receiveBlock(data) {
    this.#blocksAnswered++;
    const answered = this.#blockInFlight;
    if (answered === null) return;
    this.#blockInFlight = null;
    try {
      const reply = answered.codec.decode(/** @type {ArrayBuffer} */ (data), answered.block);
      if (reply.blockId !== answered.blockId) {
        throw new VadeziError(`The worker answered block ${reply.blockId}, not ${answered.blockId}`, { code: 'worker-error' });
      }
      answered.resolve(reply);
    } catch (error) {
      answered.reject(error);
    }
    this.#sendBlocks();
  }

  /** @param {string} text */
  #receiveText(text) {
    const message = parseObject(text);
    if (message === null) return;
    if (message.event === 'loaded') {
      if (this.#requests[0]?.kind !== 'instantiate') return;
      this.#instantiating = false;
      this.#loaded = true;
      this.#answer().resolve(undefined);
    } else if ('error' in message) {
      const error = String(message.error);
      if (this.#requests.length === 0) {
        this.#emit('error', { message: error });
        return;
      }
      if (this.#requests[0].kind === 'instantiate') this.#instantiating = false;
      this.#answer().reject(new VadeziError(error, { code: 'worker-error' }));
    } else if ('samplesLatency' in message) {
      const oldest = this.#requests[0];
      if (oldest?.kind === 'transport' && this.#blocksAnswered >= oldest.blocksSent) {
        this.#answer().resolve({ samplesLatency: message.samplesLatency });
      } else {
        this.#emit('latency', { samplesLatency: message.samplesLatency });
      }
    } else if ('moved' in message) {
      this.#emit('moved', { x: message.x, y: message.y });
    } else if ('closed' in message) {
      this.#emit('closed', {});
    } else if ('encodedState' in message) {
      this.#emit('state', { encodedState: message.encodedState, periodic: message.periodic ?? false });
    } else if ('index' in message && 'name' in message) {
      this.#emit('parameter', { index: message.index, name: message.name });
    } else if ('stats' in message) {
      this.#emit('stats', /** @type {WorkerStats} */ (message.stats));
    }
  }

  /** Takes the oldest request off the list. */
  #answer() {
    const request = /** @type {WorkerRequest} */ (this.#requests.shift());
    clearTimeout(request.timer);
    return request;
  }

  /** @param {string} type @param {object} detail */
  #emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }

  /** @param {VadeziError} error */
  #shutDown(error) {
    if (!this.#ended) {
      this.#ended = true;
      this.#socket.close();
    }
    for (const request of this.#requests.splice(0)) {
      clearTimeout(request.timer);
      request.reject(error);
    }
    const blocks = this.#blocks.splice(0);
    if (this.#blockInFlight !== null) blocks.unshift(this.#blockInFlight);
    this.#blockInFlight = null;
    for (const block of blocks) block.reject(error);
  }

  /** @param {{ code: number, reason: string }} details */
  #end(details) {
    const onOpen = this.#onOpen;
    this.#onOpen = null;
    if (onOpen !== null) {
      this.#ended = true;
      onOpen(new VadeziError(`The worker on port ${this.port} refused the connection: a wrong token, or the worker ` +
        `has ended (code ${details.code})`, { code: 'refused' }));
      return;
    }
    this.#shutDown(new VadeziError(`The worker connection closed (code ${details.code})`, { code: 'closed' }));
    this.#emit('end', details);
  }
}
