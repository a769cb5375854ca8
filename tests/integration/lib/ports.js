'use strict';
// Which process holds a TCP connection: a worker is found by the port the host replied and the
// client's own end of the connection to it, since the host may keep idle worker processes that
// no client has asked for, and a worker that has admitted its client frees its port for the next.

const fs = require('node:fs');
const { descendantsOf } = require('./processes');

// Inodes of the TCP sockets whose local port is `port` and, when given, whose remote port is
// `remotePort`.
function socketInodes(port, remotePort) {
  const inodes = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text;
    try {
      text = fs.readFileSync(table, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length < 10 || fields[9] === '0') continue; // TIME_WAIT entries have no inode
      const local = parseInt(fields[1].split(':')[1], 16);
      const remote = parseInt(fields[2].split(':')[1], 16);
      if (local === port && (remotePort === undefined || remote === remotePort)) inodes.add(fields[9]);
    }
  }
  return inodes;
}

// The process among `pids` that holds such a socket, or undefined.
function pidHoldingPort(pids, port, remotePort) {
  const inodes = socketInodes(port, remotePort);
  for (const pid of pids) {
    let fds;
    try {
      fds = fs.readdirSync(`/proc/${pid}/fd`);
    } catch {
      continue; // gone meanwhile
    }
    for (const fd of fds) {
      try {
        const match = fs.readlinkSync(`/proc/${pid}/fd/${fd}`).match(/^socket:\[(\d+)\]$/);
        if (match && inodes.has(match[1])) return pid;
      } catch {
        // closed meanwhile
      }
    }
  }
  return undefined;
}

// The worker of `host` (a Program) that serves `client` (a lib/client.js Client connected to
// the worker's port).
function workerPidOfClient(host, client) {
  const socket = client.socket._socket;
  return pidHoldingPort(descendantsOf(host.pid), socket.remotePort, socket.localPort);
}

module.exports = { socketInodes, pidHoldingPort, workerPidOfClient };
