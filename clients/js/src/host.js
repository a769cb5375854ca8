// The control connection to the host: plug-in lists, look-ups, workers and their groups, the
// always-on-top wish and forwarded keys.
//
// The host answers "resolvePlugin" at once; "startWorker" at once only with an error, else
// once the worker listens; "listPlugins" and "scanPlugins" from the scan they start
// ("progress" messages, then "plugins" or an error). Answers therefore come in another order
// than the requests, and each kind of answer goes to the request waiting for its kind. Two
// queues keep that exact:
// - lists and scans go one at a time, since a second one would end the running scan;
// - "resolvePlugin", "startWorker" and "createGroup" go one at a time: the "port" answer
//   names no request, and workers started together could report their ports in either order.
//   An error then belongs to the one request of this queue that is out; only a scan failing
//   meanwhile (for another reason than being replaced, which cannot happen here) would be taken
//   for its answer.

import { VadeziError } from './errors.js';
import { listen, parseObject, sendJson } from './socket.js';
import { openGroup } from './group.js';

/** The host's control ports, tried in order. */
export const HOST_PORTS = [9002, 9003, 9004, 9005, 9006];

/** The first frame on every control connection; anything else is not a host of this protocol. */
export const HOST_GREETING = '\u{1FAE1} hello fellow nerds (protocol 2)';

/**
 * @typedef {object} PluginDescription  One entry of the plug-in list, as the host sends it.
 * @property {string} name
 * @property {string} descriptiveName
 * @property {string} fileOrIdentifier  What "instantiatePlugin" takes.
 * @property {string} manufacturerName
 * @property {string} pluginFormatName  "VST" or "VST3".
 * @property {string} version
 * @property {boolean} isInstrument
 * @property {number} numInputChannels
 * @property {number} numOutputChannels
 * @property {string} architecture  "native" for the plug-ins a worker can load.
 */

/**
 * @typedef {object} KeyEvent  A key forwarded while a bridge window is in front.
 * @property {boolean} keyDown
 * @property {string} keyDescription  For example "ctrl+z".
 */

/**
 * @typedef {object} WorkerEnded  Why a worker that this connection started has ended.
 * @property {number} workerEnded  its port
 * @property {'closed' | 'idle' | 'crashed' | 'killed' | 'lostChannel' | 'badBlock'} reason
 * @property {string | null} signal  for 'crashed': the signal's name, such as 'SIGSEGV'
 * @property {string | null} plugin  the plug-in it was asked to load, if any
 */

/**
 * @typedef {object} StartedWorker  What connectWorker takes.
 * @property {number} port
 * @property {string} bearerToken
 * @property {number} bufferSize  As asked for: the worker refuses longer blocks.
 * @property {number} sampleRate
 */

/**
 * @typedef {object} HostRequest
 * @property {Record<string, unknown>} message
 * @property {(value: any) => void} resolve
 * @property {(error: VadeziError) => void} reject
 * @property {((name: string) => void) | undefined} [onProgress]
 * @property {ReturnType<typeof setTimeout>} [timer]
 */

/** Requests of which one at a time is sent; the others wait. */
class Lane {
  /** @type {HostRequest[]} */ waiting = [];
  /** @type {HostRequest | null} */ current = null;
}

/**
 * Finds the host on 127.0.0.1 and waits for its greeting.
 * @param {{ WebSocket?: typeof WebSocket, ports?: number[], timeoutMs?: number, requestTimeoutMs?: number }} [options]
 *   `timeoutMs` (default 5000) bounds each port's attempt; `requestTimeoutMs` (default 30000)
 *   each "resolvePlugin", "startWorker" and "createGroup" (lists and scans take as long as they take).
 * @returns {Promise<HostClient>}
 */
export async function connectHost(options = {}) {
  const { ports = HOST_PORTS, timeoutMs = 5000, requestTimeoutMs = 30000 } = options;
  const WebSocketClass = options.WebSocket ?? globalThis.WebSocket;
  if (WebSocketClass === undefined) {
    throw new TypeError('connectHost: there is no WebSocket here; pass one as the WebSocket option (in Node, the ws package\'s)');
  }
  /** @type {string[]} */
  const failures = [];
  for (const port of ports) {
    try {
      return await openHost(WebSocketClass, port, timeoutMs, requestTimeoutMs);
    } catch (error) {
      failures.push(`${port}: ${error instanceof Error ? error.message : String(error)}`);
    }
  }
  throw new VadeziError(`No Nimbrel Vadezi host answered on 127.0.0.1, ports ${ports.join(', ')} ` +
    `(${failures.join('; ') || 'no ports given'}). Is it running?`, { code: 'no-host' });
}

/**
 * @param {typeof WebSocket} WebSocketClass @param {number} port @param {number} timeoutMs
 * @param {number} requestTimeoutMs
 * @returns {Promise<HostClient>}
 */
function openHost(WebSocketClass, port, timeoutMs, requestTimeoutMs) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocketClass(`ws://127.0.0.1:${port}/`);
    const timer = setTimeout(() => {
      socket.close();
      reject(new Error(`no greeting within ${timeoutMs} ms`));
    }, timeoutMs);
    const client = new HostClient(socket, port, requestTimeoutMs, (error) => {
      clearTimeout(timer);
      if (error === null) resolve(client);
      else reject(error);
    });
  });
}

/** The control connection to the host. Made by connectHost. */
export class HostClient {
  /** @type {string} */ greeting = '';
  /** @type {number} */ port = 0;
  /** Called for every forwarded key. @type {((event: KeyEvent) => void) | null} */ onKey = null;
  /** Called when a worker this connection started has ended. @type {((ended: WorkerEnded) => void) | null} */
  onWorkerEnded = null;
  /** Called once the connection has closed. @type {((details: { code: number, reason: string }) => void) | null} */
  onClose = null;

  #socket;
  #requestTimeoutMs;
  /** Until the greeting: told whether it came. @type {((error: Error | null) => void) | null} */
  #onGreeting;
  #opened = false;
  #closed = false;
  /** "listPlugins" and "scanPlugins". */ #lists = new Lane();
  /** "resolvePlugin", "startWorker" and "createGroup". */ #requests = new Lane();

  /**
   * Takes a socket that is still opening; `onGreeting` learns whether the host greeted.
   * @param {WebSocket} socket @param {number} port @param {number} requestTimeoutMs
   * @param {(error: Error | null) => void} onGreeting
   */
  constructor(socket, port, requestTimeoutMs, onGreeting) {
    this.#socket = socket;
    this.port = port;
    this.#requestTimeoutMs = requestTimeoutMs;
    this.#onGreeting = onGreeting;
    listen(socket, {
      open: () => { this.#opened = true; },
      message: (data) => this.#receive(data),
      close: (details) => this.#ended(details),
    });
  }

  /**
   * The plug-in list; the host first scans files that are new or changed since the stored list.
   * @param {{ onProgress?: (name: string) => void }} [options]  Told each file the scan takes.
   * @returns {Promise<PluginDescription[]>}
   */
  listPlugins(options) {
    return this.#send(this.#lists, { op: 'listPlugins' }, options?.onProgress);
  }

  /** Forgets the stored list and scans again. @param {{ onProgress?: (name: string) => void }} [options] @returns {Promise<PluginDescription[]>} */
  scanPlugins(options) {
    return this.#send(this.#lists, { op: 'scanPlugins' }, options?.onProgress);
  }

  /**
   * The plug-in a project names, by its identifier or else by name and manufacturer; rejects
   * with the host's "Plugin could not be resolved" when there is none.
   * @param {{ identifier: string, name?: string, manufacturer?: string }} query
   * @returns {Promise<{ pluginIdentifier: string, architecture: string }>}
   */
  async resolvePlugin(query) {
    const { identifier, name = '', manufacturer = '' } = query;
    /** @type {{ identifier: string, architecture: string }} */
    const found = await this.#send(this.#requests, { op: 'resolvePlugin', identifier, name, manufacturer });
    return { pluginIdentifier: found.identifier, architecture: found.architecture };
  }

  /**
   * Starts a worker process; connect to it with connectWorker({ ...started, WebSocket }).
   * @param {{ bufferSize: number, sampleRate: number, architecture?: string }} settings
   * @returns {Promise<StartedWorker>}
   */
  async startWorker(settings) {
    const { bufferSize, sampleRate, architecture = 'native' } = settings;
    /** @type {{ port: number, bearerToken: string }} */
    const started = await this.#send(this.#requests, { op: 'startWorker', bufferSize, sampleRate, architecture });
    return { port: started.port, bearerToken: started.bearerToken, bufferSize, sampleRate };
  }

  /**
   * Groups workers of this web app so that one frame per period carries all their blocks
   * (WorkerGroup.process); slot i is `members[i]`. A host without groups, or `perWorker`, gives
   * a group that sends each block through its worker's own connection instead (mode
   * 'perWorker'). Rejects with the host's error ('host-error') for members it refuses.
   * @param {import('./group.js').GroupMember[]} members  1 to 128, each in one group at a time.
   * @param {import('./group.js').GroupOptions} [options]
   * @returns {Promise<import('./group.js').WorkerGroup>}
   */
  createGroup(members, options = {}) {
    return openGroup(members, options, (request) => this.#send(this.#requests, { op: 'createGroup', ...request }));
  }

  /** The web app's wish that plug-in windows stay on top (while it is in front). No answer. @param {boolean} alwaysOnTop */
  setAlwaysOnTop(alwaysOnTop) {
    if (this.#closed) throw closedError();
    sendJson(this.#socket, { op: 'setAlwaysOnTop', alwaysOnTop: Boolean(alwaysOnTop) });
  }

  /** Closes the connection; what is pending rejects with 'closed'. Workers keep running. */
  close() {
    this.#shutDown(closedError());
  }

  /**
   * @param {Lane} lane @param {Record<string, unknown>} message
   * @param {((name: string) => void) | undefined} [onProgress]
   * @returns {Promise<any>}
   */
  #send(lane, message, onProgress) {
    if (this.#closed) return Promise.reject(closedError());
    return new Promise((resolve, reject) => {
      lane.waiting.push({ message, resolve, reject, onProgress });
      this.#sendNext(lane);
    });
  }

  /** @param {Lane} lane */
  #sendNext(lane) {
    const next = lane.current === null ? lane.waiting.shift() : undefined;
    if (next === undefined) return;
    lane.current = next;
    sendJson(this.#socket, next.message);
    if (lane === this.#requests) {
      next.timer = setTimeout(() => this.#shutDown(new VadeziError(
        `The host did not answer "${next.message.op}" within ${this.#requestTimeoutMs} ms`, { code: 'timeout' })),
      this.#requestTimeoutMs);
    }
  }

  /** The lane's current request is answered. @param {Lane} lane @param {(request: HostRequest) => void} settle */
  #answer(lane, settle) {
    const request = lane.current;
    if (request === null) return;
    clearTimeout(request.timer);
    lane.current = null;
    this.#sendNext(lane);
    settle(request);
  }

  /** @param {unknown} data */
  #receive(data) {
    if (this.#onGreeting !== null) {
      const onGreeting = this.#onGreeting;
      this.#onGreeting = null;
      if (data === HOST_GREETING) {
        this.greeting = data;
        onGreeting(null);
      } else {
        this.#shutDown(closedError());
        onGreeting(new Error(`greeted with ${JSON.stringify(String(data)).slice(0, 80)}, not as a host of protocol 2`));
      }
      return;
    }
    const message = parseObject(data);
    if (message === null) return;
    if ('keyDown' in message) {
      this.onKey?.(/** @type {KeyEvent} */ (message));
    } else if ('workerEnded' in message) {
      this.onWorkerEnded?.(/** @type {WorkerEnded} */ (message));
    } else if ('progress' in message) {
      this.#lists.current?.onProgress?.(String(message.progress));
    } else if ('plugins' in message) {
      this.#answer(this.#lists, (request) => request.resolve(message.plugins));
    } else if ('found' in message || 'port' in message || 'group' in message) {
      this.#answer(this.#requests, (request) => request.resolve(message));
    } else if ('error' in message) {
      const error = new VadeziError(String(message.error), { code: 'host-error' });
      this.#answer(this.#requests.current !== null ? this.#requests : this.#lists, (request) => request.reject(error));
    }
  }

  /** @param {VadeziError} error */
  #shutDown(error) {
    if (!this.#closed) {
      this.#closed = true;
      this.#socket.close();
    }
    for (const lane of [this.#lists, this.#requests]) {
      const pending = lane.current === null ? lane.waiting : [lane.current, ...lane.waiting];
      lane.current = null;
      lane.waiting = [];
      for (const request of pending) {
        clearTimeout(request.timer);
        request.reject(error);
      }
    }
  }

  /** @param {{ code: number, reason: string }} details */
  #ended(details) {
    const onGreeting = this.#onGreeting;
    this.#onGreeting = null;
    this.#shutDown(new VadeziError(`The connection to the host closed (code ${details.code})`, { code: 'closed' }));
    if (onGreeting !== null) {
      onGreeting(new Error(this.#opened ? `closed before its greeting (code ${details.code})` : 'nothing accepted the connection'));
    }
    else this.onClose?.(details);
  }
}

function closedError() {
  return new VadeziError('The connection to the host is closed', { code: 'closed' });
}
