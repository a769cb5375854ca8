'use strict';
// Which process holds a TCP connection: a worker is found by the port the host replied and the
// client's own end of the connection to it, since a worker that has admitted its client frees
// its port for the next one. And ports held by the test itself.

const fs = require('node:fs');
const net = require('node:net');
const { descendantsOf } = require('./processes');

// Every TCP socket of the machine, from /proc: { localPort, remotePort, state, inode }, with
// the state in the kernel's hexadecimal form ('0A' is listening).
function tcpSockets() {
  const sockets = [];
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text;
    try {
      text = fs.readFileSync(table, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length < 10) continue;
      sockets.push({
        localPort: parseInt(fields[1].split(':').pop(), 16),
        remotePort: parseInt(fields[2].split(':').pop(), 16),
        state: fields[3],
        inode: fields[9],
      });
    }
  }
  return sockets;
}

// Inodes of the TCP sockets whose local port is `port` and, when given, whose remote port is
// `remotePort`.
function socketInodes(port, remotePort) {
  const inodes = new Set();
  for (const socket of tcpSockets()) {
    if (socket.inode === '0') continue; // TIME_WAIT entries have no inode
    if (socket.localPort === port && (remotePort === undefined || socket.remotePort === remotePort)) inodes.add(socket.inode);
  }
  return inodes;
}

// Inodes of the sockets that process `pid` holds (empty once it has gone).
function socketInodesOf(pid) {
  const inodes = new Set();
  let fds = [];
  try {
    fds = fs.readdirSync(`/proc/${pid}/fd`);
  } catch {
    return inodes; // gone meanwhile
  }
  for (const fd of fds) {
    try {
      const match = fs.readlinkSync(`/proc/${pid}/fd/${fd}`).match(/^socket:\[(\d+)\]$/);
      if (match) inodes.add(match[1]);
    } catch {
      // closed meanwhile
    }
  }
  return inodes;
}

// The process among `pids` that holds such a socket, or undefined.
function pidHoldingPort(pids, port, remotePort) {
  const inodes = socketInodes(port, remotePort);
  return pids.find((pid) => [...socketInodesOf(pid)].some((inode) => inodes.has(inode)));
}

// The TCP ports that process `pid` listens on (empty when it has gone).
function listeningPortsOf(pid) {
  const held = socketInodesOf(pid);
  return new Set(tcpSockets().filter((socket) => socket.state === '0A' && held.has(socket.inode))
    .map((socket) => socket.localPort));
}

// The worker of `host` (a Program) that serves `client` (a lib/client.js Client connected to
// the worker's port).
function workerPidOfClient(host, client) {
  const socket = client.socket._socket;
  return pidHoldingPort(descendantsOf(host.pid), socket.remotePort, socket.localPort);
}

// Listeners on `count` consecutive free loopback ports from `from` on, for a host given a port
// range of its own (VADEZI_TEST_CONTROL_PORTS, VADEZI_TEST_WORKER_PORTS); each is { port, server }.
// Take them below the kernel's range for outgoing connections (32768 on), so that no client's
// own end can land on a port the test frees for the host.
async function holdConsecutivePorts(count, from) {
  const listen = (port) => new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(undefined));
    server.listen({ host: '127.0.0.1', port }, () => resolve({ port, server }));
  });
  for (let first = from; first + count <= 65536; first += count) {
    const held = [];
    for (let port = first; port < first + count; port++) {
      const listener = await listen(port);
      if (listener === undefined) break;
      held.push(listener);
    }
    if (held.length === count) return held;
    await releasePorts(held);
  }
  throw new Error(`no ${count} consecutive free ports from ${from} on`);
}

// How many accepted connections on `port` process `pid` holds (its listener not counted). The
// kernel writes /proc/net/tcp a page per read, so while other connections come and go one read
// can list a socket twice or miss one: count distinct sockets, and read until two reads agree.
function connectionsHeld(pid, port) {
  const read = () => {
    const held = socketInodesOf(pid);
    return new Set(tcpSockets().filter((socket) => socket.state !== '0A' && socket.localPort === port && held.has(socket.inode))
      .map((socket) => socket.inode));
  };
  let last = read();
  for (let attempt = 0; attempt < 20; attempt++) {
    const next = read();
    if (next.size === last.size && [...next].every((inode) => last.has(inode))) break;
    last = next;
  }
  return last.size;
}

function releasePorts(held) {
  return Promise.all(held.map(({ server }) => new Promise((resolve) => server.close(resolve))));
}

module.exports = {
  socketInodes, socketInodesOf, pidHoldingPort, workerPidOfClient, listeningPortsOf, connectionsHeld, holdConsecutivePorts,
  releasePorts,
};
