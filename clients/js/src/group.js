// A group of workers that takes one binary frame per period for all of them, and brings back all
// their replies in one frame: one WebSocket message each way per period, however many plug-ins
// play. Each worker still runs its plug-in in its own process and keeps its own connection for
// everything but blocks.
//
// Group request: u32 period; u32 count; count entries of u32 slot, u32 length and a worker's
// block frame (BlockCodec's). Group reply: u32 period; u32 count; per request entry, in its
// order, u32 slot, u32 status, u32 length and the worker's reply frame (empty unless ok).
// Little-endian throughout.
//
// A host that has no groups refuses "createGroup" as an unknown operation; the group then sends
// each slot's block through its worker's own connection instead, all at once, with the same
// statuses, so that a page works with both.

import { VadeziError } from './errors.js';
import { BlockCodec } from './codec.js';
import { listen, parseObject } from './socket.js';

/** @typedef {import('./codec.js').Block} Block */
/** @typedef {import('./codec.js').BlockReply} BlockReply */
/** @typedef {import('./worker.js').WorkerClient} WorkerClient */

/**
 * What the host's group took of a slot's block, by the number the reply frame carries:
 * - 'ok': the worker's reply is there;
 * - 'late': no reply within the group's time-out (the reply is dropped when it comes);
 * - 'busy': the worker was still busy with an earlier block, so this one was not sent;
 * - 'ended': the worker has ended;
 * - 'tooLarge': the block frame is larger than a slot holds (1 MiB);
 * - 'noPlugin': the worker has not loaded a plug-in yet.
 * @typedef {'ok' | 'late' | 'busy' | 'ended' | 'tooLarge' | 'noPlugin'} GroupStatus
 */

/** @type {readonly GroupStatus[]} */
export const GROUP_STATUSES = Object.freeze(['ok', 'late', 'busy', 'ended', 'tooLarge', 'noPlugin']);

/** What the host accepts of a group. */
export const GROUP_LIMITS = Object.freeze({
  members: 128,
  slotBytes: 1 << 20,
  minTimeoutMs: 0.1,
  maxTimeoutMs: 1000,
  defaultTimeoutMs: 20,
});

/**
 * @typedef {object} GroupMember  A worker of this web app, connected and with its plug-in loaded.
 * @property {WorkerClient} worker
 * @property {string} bearerToken  Its startWorker reply's.
 */

/**
 * @typedef {object} GroupOptions
 * @property {number} [timeout]  Ms the group waits for a slot's reply, 0.1 to 1000 (default 20).
 * @property {boolean} [perWorker]  Send one message per worker even when the host has groups.
 * @property {ConstructorParameters<typeof BlockCodec>[0]} [limits]  Each slot's BlockCodec
 *   limits (default: its worker's buffer size, one input bus, two output buses).
 * @property {typeof WebSocket} [WebSocket]  For the group's connection (in Node, the ws package's).
 * @property {number} [timeoutMs]  Bounds the group connection's opening (default 5000).
 */

/**
 * @typedef {object} GroupBlock  One slot's block of a period.
 * @property {number} slot  The member's index in createGroup's list.
 * @property {Block} block
 */

/**
 * @typedef {object} SlotResult  What one slot's block came to. The group reuses these objects,
 *   and `reply` is its slot codec's: both are overwritten by the next period.
 * @property {number} slot
 * @property {GroupStatus} status
 * @property {BlockReply | null} reply  When the status is 'ok'.
 */

/** @typedef {{ slot: number, frame: Uint8Array }} GroupRequestEntry */
/** @typedef {{ slot: number, status: GroupStatus, frame: Uint8Array }} GroupReplyEntry */
/** @typedef {{ period: number, entries: GroupReplyEntry[] }} GroupReply */

/** The worker's text for a block sent before its plug-in has loaded. */
const noPluginInstance = 'No plugin instance';

/** The host's answer to an operation it does not know. */
const unknownOperation = /^Not a ClientOp\b/;

/** @param {string} text */
function badReply(text) {
  return new VadeziError(`The group's reply ${text}`, { code: 'host-error' });
}

/**
 * Group frames, written into a buffer allocated once (grown only for a larger frame) and read
 * into objects reused from frame to frame.
 */
export class GroupCodec {
  /** @type {Uint8Array<ArrayBuffer>} */ #request = new Uint8Array(4096);
  #requestView = new DataView(this.#request.buffer);
  /** @type {Uint8Array<ArrayBuffer>} */ #frame = this.#request.subarray(0, 0);
  /** @type {GroupReply} */ #reply = { period: 0, entries: [] };
  /** @type {GroupReplyEntry[]} */ #entryPool = [];

  /**
   * @param {number} period
   * @param {ArrayLike<GroupRequestEntry>} entries
   * @returns {Uint8Array<ArrayBuffer>} a view of the codec's own buffer, valid until the next encode
   */
  encode(period, entries) {
    let length = 8;
    for (let i = 0; i < entries.length; i++) length += 8 + entries[i].frame.length;
    if (length > this.#request.length) {
      this.#request = new Uint8Array(Math.max(length, 2 * this.#request.length));
      this.#requestView = new DataView(this.#request.buffer);
    }
    const view = this.#requestView;
    view.setUint32(0, period, true);
    view.setUint32(4, entries.length, true);
    let pos = 8;
    for (let i = 0; i < entries.length; i++) {
      const { slot, frame } = entries[i];
      view.setUint32(pos, slot, true);
      view.setUint32(pos + 4, frame.length, true);
      this.#request.set(frame, pos + 8);
      pos += 8 + frame.length;
    }
    if (this.#frame.buffer !== this.#request.buffer || this.#frame.length !== length) {
      this.#frame = this.#request.subarray(0, length);
    }
    return this.#frame;
  }

  /**
   * @param {ArrayBuffer | Uint8Array} frame
   * @returns {GroupReply} the codec's own, its entries' frames views of `frame`
   */
  decode(frame) {
    const bytes = frame instanceof Uint8Array ? frame : new Uint8Array(frame);
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const n = bytes.byteLength;
    if (n < 8) throw badReply(`ends early (${n} bytes)`);
    const reply = this.#reply;
    reply.period = view.getUint32(0, true);
    const count = view.getUint32(4, true);
    let pos = 8;
    reply.entries.length = 0;
    for (let i = 0; i < count; i++) {
      if (pos + 12 > n) throw badReply(`ends early (${n} bytes)`);
      const status = GROUP_STATUSES[view.getUint32(pos + 4, true)];
      if (status === undefined) throw badReply(`has an unknown status ${view.getUint32(pos + 4, true)}`);
      const length = view.getUint32(pos + 8, true);
      if (pos + 12 + length > n) throw badReply(`ends early (${n} bytes)`);
      if (i === this.#entryPool.length) this.#entryPool.push({ slot: 0, status: 'ok', frame: bytes });
      const entry = this.#entryPool[i];
      entry.slot = view.getUint32(pos, true);
      entry.status = status;
      entry.frame = bytes.subarray(pos + 12, pos + 12 + length);
      reply.entries.push(entry);
      pos += 12 + length;
    }
    if (pos !== n) throw badReply(`has ${n - pos} bytes after its last entry`);
    return reply;
  }
}

/**
 * Forms a group of `members` through the host's "createGroup" and connects to it, or, when
 * the host has no groups (or `perWorker` asks for it), makes one that sends each block
 * through its worker's own connection. Used by HostClient.createGroup.
 * @param {GroupMember[]} members
 * @param {GroupOptions} options
 * @param {(request: { members: { port: number, bearerToken: string }[], timeout?: number }) => Promise<{ group: number, bearerToken: string }>} ask
 *   sends "createGroup" and resolves with its answer
 * @returns {Promise<WorkerGroup>}
 */
export async function openGroup(members, options, ask) {
  const { timeout, perWorker = false } = options;
  if (!perWorker) {
    try {
      const created = await ask({
        members: members.map(({ worker, bearerToken }) => ({ port: worker.port, bearerToken })),
        ...(timeout === undefined ? {} : { timeout }),
      });
      const socket = await openSocket(created.group, created.bearerToken, options);
      return new WorkerGroup(members, options, socket);
    } catch (error) {
      if (!(error instanceof VadeziError && error.code === 'host-error' && unknownOperation.test(error.message))) throw error;
    }
  }
  return new WorkerGroup(members, options, null);
}

/**
 * @param {number} port @param {string} bearerToken @param {GroupOptions} options
 * @returns {Promise<WebSocket>}
 */
function openSocket(port, bearerToken, options) {
  const { timeoutMs = 5000 } = options;
  const WebSocketClass = options.WebSocket ?? globalThis.WebSocket;
  if (WebSocketClass === undefined) {
    return Promise.reject(new TypeError('createGroup: there is no WebSocket here; pass one as the WebSocket option (in Node, the ws package\'s)'));
  }
  return new Promise((resolve, reject) => {
    const socket = new WebSocketClass(`ws://127.0.0.1:${port}/`, ['access_token', bearerToken]);
    socket.binaryType = 'arraybuffer';
    const timer = setTimeout(() => {
      socket.close();
      reject(new VadeziError(`The group on port ${port} did not accept the connection within ${timeoutMs} ms`, { code: 'timeout' }));
    }, timeoutMs);
    const opened = () => {
      clearTimeout(timer);
      socket.removeEventListener('open', opened);
      socket.removeEventListener('close', refused);
      resolve(socket);
    };
    const refused = (/** @type {Event} */ event) => {
      clearTimeout(timer);
      reject(new VadeziError(`The group on port ${port} refused the connection (code ${/** @type {CloseEvent} */ (event).code})`,
        { code: 'refused' }));
    };
    socket.addEventListener('open', opened);
    socket.addEventListener('close', refused);
    socket.addEventListener('error', () => {});
  });
}

/**
 * A period in flight: the entries sent and what the caller awaits.
 * @typedef {object} Period
 * @property {number} period
 * @property {ArrayLike<GroupBlock>} blocks
 * @property {(results: SlotResult[]) => void} resolve
 * @property {(error: unknown) => void} reject
 */

/**
 * Workers whose blocks go out together, one period at a time. Made by HostClient.createGroup.
 * `mode` tells whether the host's group carries them ('group') or each worker's own connection
 * ('perWorker').
 */
export class WorkerGroup {
  /** @type {'group' | 'perWorker'} */ mode;
  /** @type {readonly WorkerClient[]} */ workers;
  /** Ms a slot's reply is waited for. */ timeout;

  /** @type {WebSocket | null} */ #socket;
  /** Each slot's codec: its frame stays valid while the period's other slots are encoded. @type {BlockCodec[]} */
  #codecs;
  #groupCodec = new GroupCodec();
  /** @type {GroupRequestEntry[]} */ #entries = [];
  /** @type {SlotResult[]} */ #results = [];
  /** @type {SlotResult[]} */ #resultPool = [];
  #processing = false;
  #period = 0;
  /** @type {Period | null} */ #inFlight = null;
  /** @type {VadeziError | null} */ #ended = null;
  /** @type {Promise<void>} */ #closed;
  /** Per slot, while its worker's own connection still has a late block out. @type {boolean[]} */
  #outstanding;

  /**
   * @param {GroupMember[]} members @param {GroupOptions} options
   * @param {WebSocket | null} socket  The group's connection, or null to use the workers' own.
   */
  constructor(members, options, socket) {
    this.mode = socket === null ? 'perWorker' : 'group';
    this.workers = Object.freeze(members.map((member) => member.worker));
    this.timeout = options.timeout ?? GROUP_LIMITS.defaultTimeoutMs;
    this.#socket = socket;
    this.#codecs = this.workers.map((worker) => new BlockCodec(options.limits ?? { maxSamples: worker.bufferSize }));
    this.#outstanding = this.workers.map(() => false);
    this.#closed = socket === null ? Promise.resolve()
      : new Promise((resolve) => socket.addEventListener('close', () => resolve(undefined)));
    if (socket !== null) {
      listen(socket, {
        open: () => {},
        message: (data) => this.#receive(data),
        close: (details) => this.#shutDown(new VadeziError(`The group connection closed (code ${details.code})`, { code: 'closed' })),
      });
    }
  }

  /**
   * Sends one period's blocks and resolves, once every slot has its reply or status, with one
   * result per block in `blocks`' order. One period at a time: call again once it resolves.
   * Rejects with 'invalid-block' before sending anything when a block is one its worker would
   * refuse, and with 'closed' once the group's connection has closed.
   * @param {ArrayLike<GroupBlock>} blocks
   * @returns {Promise<SlotResult[]>} the group's own array, overwritten by the next period
   */
  process(blocks) {
    if (this.#ended !== null) return Promise.reject(this.#ended);
    if (this.#processing) return Promise.reject(new Error('WorkerGroup.process: the previous period has not come back yet'));
    // The host refuses such a frame whole.
    if (blocks.length > this.workers.length) {
      return Promise.reject(new VadeziError(`A period holds at most ${this.workers.length} blocks, as many as the group has slots, not ${blocks.length}`,
        { code: 'invalid-block' }));
    }
    this.#processing = true;
    this.#period = (this.#period + 1) >>> 0;
    const done = this.#socket === null ? this.#processEach(blocks) : this.#processGroup(blocks);
    return done.finally(() => { this.#processing = false; });
  }

  /**
   * Closes the group's connection; the workers keep theirs. Resolves once it has closed, after
   * which the host lets the workers join another group.
   * @returns {Promise<void>}
   */
  close() {
    this.#shutDown(new VadeziError('The group was closed', { code: 'closed' }));
    return this.#closed;
  }

  /** @param {ArrayLike<GroupBlock>} blocks @returns {Promise<SlotResult[]>} */
  #processGroup(blocks) {
    const entries = this.#entries;
    entries.length = blocks.length;
    try {
      for (let i = 0; i < blocks.length; i++) {
        const { slot, block } = blocks[i];
        const codec = this.#codecFor(slot);
        entries[i] ??= { slot: 0, frame: new Uint8Array(0) };
        entries[i].slot = slot;
        entries[i].frame = codec.encode(block, this.workers[slot]);
      }
    } catch (error) {
      return Promise.reject(error);
    }
    const socket = /** @type {WebSocket} */ (this.#socket);
    return new Promise((resolve, reject) => {
      this.#inFlight = { period: this.#period, blocks, resolve, reject };
      socket.send(this.#groupCodec.encode(this.#period, entries));
    });
  }

  /** @param {unknown} data */
  #receive(data) {
    const waiting = this.#inFlight;
    if (waiting === null) return;
    this.#inFlight = null;
    try {
      if (typeof data === 'string') {
        const error = parseObject(data)?.error;
        throw new VadeziError(`The group refused the period: ${error ?? data}`, { code: 'host-error' });
      }
      const reply = this.#groupCodec.decode(/** @type {ArrayBuffer} */ (data));
      if (reply.period !== waiting.period) throw badReply(`is for period ${reply.period}, not ${waiting.period}`);
      const { blocks } = waiting;
      if (reply.entries.length !== blocks.length) throw badReply(`has ${reply.entries.length} entries, not ${blocks.length}`);
      const results = this.#resultsFor(blocks.length);
      for (let i = 0; i < blocks.length; i++) {
        const entry = reply.entries[i];
        const { slot, block } = blocks[i];
        if (entry.slot !== slot) throw badReply(`names slot ${entry.slot} where slot ${slot} was sent`);
        const result = results[i];
        result.slot = slot;
        result.status = entry.status;
        result.reply = entry.status === 'ok' ? this.#decode(slot, entry.frame, block) : null;
      }
      waiting.resolve(results);
    } catch (error) {
      waiting.reject(error);
    }
  }

  /** @param {ArrayLike<GroupBlock>} blocks @returns {Promise<SlotResult[]>} */
  async #processEach(blocks) {
    const results = this.#resultsFor(blocks.length);
    /** @type {Promise<void>[]} */
    const sent = [];
    /** @type {unknown} */
    let failure = null;
    // Replies that come after the time-out belong to no period, as the host's group drops them.
    let current = true;
    for (let i = 0; i < blocks.length; i++) this.#codecFor(blocks[i].slot);
    for (let i = 0; i < blocks.length; i++) {
      const { slot, block } = blocks[i];
      const result = results[i];
      result.slot = slot;
      result.reply = null;
      // As in the host's group: a worker still busy with an earlier block (a late one, or this
      // period's other block for the same slot) is not sent another.
      if (this.#outstanding[slot]) {
        result.status = 'busy';
        continue;
      }
      const codec = this.#codecs[slot];
      this.#outstanding[slot] = true;
      result.status = 'late';
      sent.push(this.workers[slot].process(codec, block).then((reply) => {
        if (!current) return;
        result.status = 'ok';
        result.reply = reply;
      }, (error) => {
        if (!(error instanceof VadeziError)) throw error;
        if (error.code === 'closed') result.status = 'ended';
        else if (error.code === 'worker-error' && error.message === noPluginInstance) result.status = 'noPlugin';
        else throw error;
      }).catch((error) => {
        failure ??= error;
      }).finally(() => {
        this.#outstanding[slot] = false;
      }));
    }
    /** @type {ReturnType<typeof setTimeout> | undefined} */
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(resolve, this.timeout); });
    await Promise.race([Promise.all(sent), late]);
    clearTimeout(timer);
    current = false;
    if (failure !== null) throw failure;
    return results;
  }

  /** @param {number} slot */
  #codecFor(slot) {
    const codec = this.#codecs[slot];
    if (codec === undefined) {
      throw new VadeziError(`The group has slots 0 to ${this.#codecs.length - 1}, not ${slot}`, { code: 'invalid-block' });
    }
    return codec;
  }

  /** @param {number} slot @param {Uint8Array} frame @param {Block} block */
  #decode(slot, frame, block) {
    const codec = this.#codecs[slot];
    const reply = codec.decode(frame, block);
    if (reply.blockId !== codec.lastBlockId) {
      throw new VadeziError(`The worker of slot ${slot} answered block ${reply.blockId}, not ${codec.lastBlockId}`, { code: 'worker-error' });
    }
    return reply;
  }

  /** @param {number} count */
  #resultsFor(count) {
    while (this.#resultPool.length < count) this.#resultPool.push({ slot: 0, status: 'ok', reply: null });
    this.#results.length = 0;
    for (let i = 0; i < count; i++) this.#results.push(this.#resultPool[i]);
    return this.#results;
  }

  /** @param {VadeziError} error */
  #shutDown(error) {
    if (this.#ended !== null) return;
    this.#ended = error;
    this.#socket?.close();
    const waiting = this.#inFlight;
    this.#inFlight = null;
    waiting?.reject(error);
  }
}
