// Small helpers for the WebSocket API that browsers and the ws package share.

/** @param {WebSocket} socket @param {object} message */
export function sendJson(socket, message) {
  socket.send(JSON.stringify(message));
}

/**
 * A text frame's JSON object, or null for anything else.
 * @param {unknown} data
 * @returns {Record<string, unknown> | null}
 */
export function parseObject(data) {
  if (typeof data !== 'string') return null;
  try {
    const value = JSON.parse(data);
    return typeof value === 'object' && value !== null && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

/** @param {Event} event @returns {{ code: number, reason: string }} */
export function closeDetails(event) {
  const { code = 1006, reason = '' } = /** @type {Partial<CloseEvent>} */ (event);
  return { code, reason };
}

/**
 * Listens to a socket that is still opening. A failed connection ends in 'close' as well as
 * 'error', so only 'close' is handled; the ws package throws an 'error' nobody listens to.
 * @param {WebSocket} socket
 * @param {{ open: () => void, message: (data: unknown) => void, close: (details: { code: number, reason: string }) => void }} on
 */
export function listen(socket, on) {
  socket.addEventListener('open', () => on.open());
  socket.addEventListener('message', (event) => on.message(event.data));
  socket.addEventListener('error', () => {});
  socket.addEventListener('close', (event) => on.close(closeDetails(event)));
}
