'use strict';
// Child processes for the tests: output captured line by line, waits with time-outs,
// and an end by process id that also takes the children the process started.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const readline = require('node:readline');
const { setTimeout: sleep } = require('node:timers/promises');

// Runs a program to completion, feeding `input` to its standard input.
// With `encoding: 'buffer'` stdout is a Buffer (for binary output) instead of text.
function runProgram(file, args, { env, input, timeoutMs = 10000, encoding = 'utf8' } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(file, args, { env, stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'] });
    const out = [];
    let stderr = '';
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.stdout.on('data', (chunk) => out.push(chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    child.on('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      const stdout = Buffer.concat(out);
      resolve({ code, signal, stdout: encoding === 'buffer' ? stdout : stdout.toString(encoding), stderr });
    });
    if (input !== undefined) {
      child.stdin.on('error', () => {}); // a program may exit without reading it
      child.stdin.end(input);
    }
  });
}

// The fields of a /proc stat file (`/proc/<pid>/stat` or `/proc/<pid>/task/<tid>/stat`) after the
// parenthesised command name, which may hold spaces: fields[0] is field 3, the state. Undefined
// once the process or thread has gone.
function statFields(path) {
  try {
    const stat = fs.readFileSync(path, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  } catch {
    return undefined;
  }
}

function isAlive(pid) {
  // Z is a zombie, X is dead.
  const state = statFields(`/proc/${pid}/stat`)?.[0];
  return state !== undefined && state !== 'Z' && state !== 'X';
}

function parentOf(pid) {
  const fields = statFields(`/proc/${pid}/stat`);
  return fields === undefined ? undefined : Number(fields[1]);
}

// When the process started, in Date.now() milliseconds (to within 10 ms), or undefined once
// it has gone. The kernel counts from boot in clock ticks of 10 ms (USER_HZ on Linux).
function startTimeOf(pid) {
  const fields = statFields(`/proc/${pid}/stat`);
  if (fields === undefined) return undefined;
  const uptimeMs = Number(fs.readFileSync('/proc/uptime', 'utf8').split(' ')[0]) * 1000;
  return Date.now() - uptimeMs + Number(fields[19]) * 10;
}

// Every process whose chain of parents leads to `pid`, nearest first.
function descendantsOf(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const parent = parentOf(Number(entry));
    if (parent === undefined) continue;
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(Number(entry));
  }
  const found = [];
  const queue = [pid];
  while (queue.length > 0) {
    for (const child of children.get(queue.shift()) ?? []) {
      found.push(child);
      queue.push(child);
    }
  }
  return found;
}

// Running processes whose environment, as they were started with it, holds `entry`
// ("NAME=value"); the calling process is never among them.
function processesWithEnvironment(entry) {
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    const pid = Number(name);
    if (!Number.isInteger(pid) || pid === process.pid) continue;
    let environment;
    try {
      environment = fs.readFileSync(`/proc/${pid}/environ`, 'utf8');
    } catch {
      continue; // gone, or another user's
    }
    if (environment.split('\0').includes(entry) && isAlive(pid)) found.push(pid);
  }
  return found;
}

// Ends one process by id: SIGTERM, then SIGKILL once `graceMs` has passed.
async function stopPid(pid, graceMs = 3000) {
  if (!isAlive(pid)) return;
  try {
    process.kill(pid, 'SIGTERM');
  } catch {
    return;
  }
  const deadline = Date.now() + graceMs;
  while (isAlive(pid) && Date.now() < deadline) await sleep(20);
  if (isAlive(pid)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
}

// Stops a process with SIGSTOP and resolves once every one of its threads has stopped. The
// signal is taken by one thread, which then stops the others; until they have, a thread that
// is woken meanwhile (a worker's audio thread by a block) may still run.
async function suspendPid(pid, timeoutMs = 5000) {
  process.kill(pid, 'SIGSTOP');
  // A thread that has ended counts as stopped.
  const stopped = () => fs.readdirSync(`/proc/${pid}/task`)
    .every((thread) => 'Tt'.includes(statFields(`/proc/${pid}/task/${thread}/stat`)?.[0] ?? 'T'));
  const deadline = Date.now() + timeoutMs;
  while (!stopped()) {
    if (Date.now() > deadline) throw new Error(`process ${pid} did not stop within ${timeoutMs} ms`);
    await sleep(5);
  }
}

// A started program. Its standard output and error are kept as arrays of lines.
class Program {
  constructor(file, args, { env, cwd, name, input } = {}) {
    this.name = name ?? file;
    this.stdout = [];
    this.stderr = [];
    this.exit = undefined;
    this.listeners = new Set();
    this.child = spawn(file, args, { env, cwd, stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'] });
    this.pid = this.child.pid;
    if (input !== undefined) {
      this.child.stdin.on('error', () => {});
      this.child.stdin.end(input);
    }
    this.spawnError = undefined;
    let exited;
    this.exited = new Promise((resolve) => (exited = resolve));
    const finish = (exit) => {
      if (this.exit) return;
      this.exit = exit;
      this.notify();
      exited(exit);
    };
    this.child.on('error', (error) => {
      this.spawnError = error;
      finish({ code: null, signal: null, error });
    });

    let openStreams = 2;
    const streamsClosed = new Promise((resolve) => {
      for (const stream of ['stdout', 'stderr']) {
        readline.createInterface({ input: this.child[stream], crlfDelay: Infinity }).on('line', (line) => {
          this[stream].push(line);
          this.notify();
        });
        this.child[stream].on('close', () => --openStreams === 0 && resolve());
      }
    });
    this.child.on('exit', async (code, signal) => {
      // The last lines may still be in the pipes; children that inherited them may keep
      // them open, so wait only briefly.
      await Promise.race([streamsClosed, sleep(500)]);
      finish({ code, signal });
    });
  }

  get running() {
    return this.exit === undefined;
  }

  notify() {
    for (const listener of this.listeners) listener();
  }

  output() {
    return `${this.name} (pid ${this.pid})` +
      `${this.spawnError ? `, could not be started: ${this.spawnError.message}` : ''}` +
      `${this.exit ? `, exited with code ${this.exit.code} signal ${this.exit.signal}` : ', running'}` +
      `\n--- stdout\n${this.stdout.join('\n')}\n--- stderr\n${this.stderr.join('\n')}`;
  }

  // Resolves when `check()` returns something other than undefined; rejects after the
  // time-out or when the program has exited without it.
  until(check, what, timeoutMs) {
    return new Promise((resolve, reject) => {
      const finish = (error, value) => {
        clearTimeout(timer);
        this.listeners.delete(poll);
        if (error) reject(error);
        else resolve(value);
      };
      const poll = () => {
        const value = check();
        if (value !== undefined) finish(null, value);
        else if (this.exit) finish(new Error(`${what}, but the program exited: ${this.output()}`));
      };
      const timer = setTimeout(
        () => finish(new Error(`${what} within ${timeoutMs} ms: ${this.output()}`)), timeoutMs);
      this.listeners.add(poll);
      poll();
    });
  }

  // Waits for a line on stdout, stderr or either ('any') that matches `pattern`.
  waitForLine(pattern, { stream = 'any', timeoutMs = 10000 } = {}) {
    const streams = stream === 'any' ? ['stdout', 'stderr'] : [stream];
    const matches = (line) => (pattern instanceof RegExp ? pattern.test(line) : line.includes(pattern));
    return this.until(() => {
      for (const name of streams) {
        const line = this[name].find(matches);
        if (line !== undefined) return line;
      }
      return undefined;
    }, `no line matching ${pattern} on ${stream}`, timeoutMs);
  }

  async waitForExit(timeoutMs = 10000) {
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`did not exit within ${timeoutMs} ms: ${this.output()}`)), timeoutMs);
    });
    try {
      return await Promise.race([this.exited, timeout]);
    } finally {
      clearTimeout(timer);
    }
  }

  // True if the program is still running after `ms` milliseconds.
  async stillRunningAfter(ms) {
    await Promise.race([this.exited, sleep(ms)]);
    return this.running;
  }

  // Ends the program and everything it started, by process id.
  async stop() {
    const descendants = descendantsOf(this.pid);
    if (this.running) {
      await stopPid(this.pid);
      await this.waitForExit(5000).catch(() => {});
    }
    for (const pid of descendants) await stopPid(pid);
  }
}

module.exports = { Program, runProgram, stopPid, suspendPid, statFields, isAlive, parentOf, descendantsOf, startTimeOf, processesWithEnvironment };
