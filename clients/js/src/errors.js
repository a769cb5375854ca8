/**
 * What went wrong, as VadeziError's `code`:
 * - 'no-host': no host answered on any of the ports tried;
 * - 'refused': a worker did not accept the connection (a wrong token, or the worker has ended);
 * - 'closed': the connection closed, or was closed, before the answer came;
 * - 'timeout': no answer in time; the connection is closed then, since a late answer could
 *   no longer be told apart from the answer to the next request;
 * - 'host-error': the host answered a request with an error;
 * - 'worker-error': the worker answered with an error, or the request needs a plug-in that
 *   has not loaded;
 * - 'invalid-block': a block the worker would refuse (which would end the worker), found
 *   before sending it.
 * @typedef {'no-host' | 'refused' | 'closed' | 'timeout' | 'host-error' | 'worker-error' | 'invalid-block' | 'unknown'} ErrorCode
 */

/** An error of the bridge, with a message a web developer can act on. */
export class VadeziError extends Error {
  /** @param {string} message @param {{ code: ErrorCode, cause?: unknown }} details */
  constructor(message, { code, cause } = { code: 'unknown' }) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = 'VadeziError';
    /** @type {ErrorCode} */
    this.code = code;
  }
}
