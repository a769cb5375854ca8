'use strict';
// Many workers at once, each fed by its own client at the real pace of 128-sample stereo blocks
// at 48 kHz: one request every 2.667 ms per worker, sent by the wall clock whether or not the
// previous reply has come. For 1, 8, 16 and 32 workers hosting the VST2 gain fixture, then a
// Debian plug-in, it prints deadline misses (a reply later than one block period after its
// request, or none at all), the round trip's p99 and p99.9, the host's and the workers' CPU time
// per block (utime + stime from /proc/<pid>/stat) and the workers' memory (PSS from
// /proc/<pid>/smaps_rollup), and for the Debian plug-in the largest count without a miss.
//
//   scripts/test-desktop node bench/scale.js [seconds per run, default 30] [Debian plug-in]
//
// The clients run on a few worker_threads, several clients each, so that one Node event loop
// does not become what is measured; how late the sends left against the wall clock is printed
// too ("send lateness"): when it nears a block period the driver, not the bridge, is the limit,
// as is the driver's own CPU time per block. The workers' audio threads run at SCHED_FIFO and
// take the CPU from a driver at normal priority; a browser's audio thread runs at realtime
// priority too, so compare with the driver at one step above the workers:
//
//   scripts/test-desktop chrt -f 6 node bench/scale.js
const path = require('node:path');
const fs = require('node:fs');
const os = require('node:os');
const { Worker, isMainThread, parentPort, workerData } = require('node:worker_threads');

const blockSize = 128;
const sampleRate = 48000;
const periodMs = (blockSize * 1000) / sampleRate;
const workerCounts = [1, 8, 16, 32];
const clientsPerThread = 4;
const drainMs = 500;

function now() {
  return performance.timeOrigin + performance.now();
}

function percentile(sorted, fraction) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor(fraction * sorted.length))];
}

if (isMainThread) {
  main().catch((error) => {
    console.error(error);
    process.exit(1);
  });
} else {
  clientThread();
}

// ---- One client thread: its share of the workers' connections and their pacing.

function clientThread() {
  const WebSocket = require(require.resolve('ws', { paths: [path.join(__dirname, '..', 'tests', 'integration')] }));
  const { encodeBlock } = require('../tests/integration/lib/audio');
  const { origin } = workerData;
  const clients = [];

  const frame = () => {
    const left = Float32Array.from({ length: blockSize }, (_, i) => 0.5 * Math.sin((2 * Math.PI * 440 * i) / sampleRate));
    return encodeBlock({ blockId: 0, inputs: [[left, left]], numOutputs: 1 });
  };

  function connect({ port, token, plugin }) {
    return new Promise((resolve, reject) => {
      const socket = new WebSocket(`ws://127.0.0.1:${port}/`, ['access_token', token], { origin });
      const client = { socket, frame: frame(), sendTimes: null, rtts: [], sent: 0, received: 0, loaded: null };
      client.loaded = new Promise((loaded) => (client.onLoaded = loaded));
      socket.on('message', (data, binary) => {
        if (!binary) {
          const text = data.toString();
          if (text === '{"event":"loaded"}') client.onLoaded();
          else if (text.includes('"error"')) console.error(`worker on ${port}: ${text}`);
          return;
        }
        const at = now();
        const id = data.readUInt32LE(0);
        if (client.sendTimes !== null && id < client.sendTimes.length && client.sendTimes[id] > 0) {
          client.rtts.push(at - client.sendTimes[id]);
          client.received++;
        }
      });
      socket.once('error', reject);
      socket.once('open', () => {
        socket.send(JSON.stringify({ op: 'instantiatePlugin', pluginIdentifier: plugin }));
        clients.push(client);
        resolve(socket._socket.localPort);
      });
    });
  }

  function stream(start, end) {
    const blocks = Math.ceil((end - start) / periodMs) + 1;
    for (const client of clients) client.sendTimes = new Float64Array(blocks + 1);
    const lateness = [];
    let index = 0;
    return new Promise((resolve) => {
      const tick = () => {
        let due = start + index * periodMs;
        while (due <= now() && due < end) {
          const at = now();
          lateness.push(at - due);
          for (const client of clients) {
            const id = index + 1;
            client.frame.writeUInt32LE(id, 0);
            client.sendTimes[id] = now();
            client.socket.send(client.frame, { binary: true });
            client.sent++;
          }
          index++;
          due = start + index * periodMs;
        }
        if (due < end) setTimeout(tick, Math.max(0, Math.floor(due - now())));
        else setTimeout(() => resolve(lateness), drainMs);
      };
      setTimeout(tick, Math.max(0, start - now()));
    });
  }

  parentPort.on('message', async (message) => {
    try {
      if (message.op === 'connect') {
        parentPort.postMessage({ op: 'connected', localPort: await connect(message) });
      } else if (message.op === 'loaded') {
        await Promise.all(clients.map((client) => client.loaded));
        parentPort.postMessage({ op: 'loaded' });
      } else if (message.op === 'stream') {
        const lateness = await stream(message.start, message.end);
        const rtts = clients.flatMap((client) => client.rtts);
        const sent = clients.reduce((sum, client) => sum + client.sent, 0);
        const received = clients.reduce((sum, client) => sum + client.received, 0);
        const late = rtts.filter((rtt) => rtt > periodMs).length;
        parentPort.postMessage({ op: 'result', rtts, sent, received, misses: late + (sent - received), lateness });
        for (const client of clients) client.socket.terminate();
      }
    } catch (error) {
      parentPort.postMessage({ op: 'error', message: String(error?.stack ?? error) });
    }
  });
}

// ---- The main thread: the host, the workers, the figures.

function cpuTicks(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(fields[14 - 3]) + Number(fields[15 - 3]); // utime + stime
  } catch {
    return 0;
  }
}

function pssKb(pid) {
  try {
    return Number(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m)[1]);
  } catch {
    return NaN;
  }
}

function request(thread, message, answer) {
  return new Promise((resolve, reject) => {
    const listener = (reply) => {
      if (reply.op === 'error') {
        thread.off('message', listener);
        reject(new Error(reply.message));
      } else if (reply.op === answer) {
        thread.off('message', listener);
        resolve(reply);
      }
    };
    thread.on('message', listener);
    thread.postMessage(message);
  });
}

async function runOnce({ host, port, plugin, count, seconds }) {
  const { origin, connectControl } = require('../tests/integration/lib/client');
  const { pidHoldingPort } = require('../tests/integration/lib/ports');
  const { descendantsOf, isAlive } = require('../tests/integration/lib/processes');
  const threads = Array.from({ length: Math.ceil(count / clientsPerThread) },
    () => new Worker(__filename, { workerData: { origin } }));
  const pids = [];
  // A control connection per run, closed once its workers have ended.
  const control = await connectControl(port);
  try {
    // One worker at a time: a worker's port is free again once its client is in, and there
    // are only 30 ports.
    for (let i = 0; i < count; i++) {
      control.send({ op: 'startWorker', bufferSize: blockSize, sampleRate, architecture: 'native' });
      const reply = await control.nextJson('the port reply', 30000);
      if (!('port' in reply)) throw new Error(`startWorker answered ${JSON.stringify(reply)}`);
      const thread = threads[i % threads.length];
      const { localPort } = await request(thread, { op: 'connect', port: reply.port, token: reply.bearerToken, plugin }, 'connected');
      const pid = pidHoldingPort(descendantsOf(host.pid), reply.port, localPort);
      if (pid === undefined) throw new Error(`no worker holds port ${reply.port}`);
      pids.push(pid);
    }
    await Promise.all(threads.map((thread) => request(thread, { op: 'loaded' }, 'loaded')));

    const start = now() + 300;
    const end = start + seconds * 1000;
    const hostBefore = cpuTicks(host.pid);
    const driverBefore = process.cpuUsage();
    const workersBefore = pids.map(cpuTicks);
    const results = Promise.all(threads.map((thread) => request(thread, { op: 'stream', start, end }, 'result')));
    await new Promise((resolve) => setTimeout(resolve, end - now()));
    const hostTicks = cpuTicks(host.pid) - hostBefore;
    const driverUsage = process.cpuUsage(driverBefore);
    const workerTicks = pids.reduce((sum, pid, i) => sum + cpuTicks(pid) - workersBefore[i], 0);
    const pss = pids.map(pssKb).sort((a, b) => a - b);
    const all = await results;

    const rtts = Float64Array.from(all.flatMap((result) => result.rtts)).sort();
    const lateness = Float64Array.from(all.flatMap((result) => result.lateness)).sort();
    const sent = all.reduce((sum, result) => sum + result.sent, 0);
    const received = all.reduce((sum, result) => sum + result.received, 0);
    const misses = all.reduce((sum, result) => sum + result.misses, 0);
    const tickMs = 1000 / 100; // USER_HZ
    const perBlockUs = (ticks) => ((ticks * tickMs * 1000) / Math.max(1, received)).toFixed(1);
    console.log(`${String(count).padStart(2)} workers: ${sent} blocks, ${misses} misses ` +
      `(${sent - received} unanswered), round trip p99 ${percentile(rtts, 0.99).toFixed(3)} ms, ` +
      `p99.9 ${percentile(rtts, 0.999).toFixed(3)} ms; CPU per block: host ${perBlockUs(hostTicks)} µs, ` +
      `workers ${perBlockUs(workerTicks)} µs, driver ` +
      `${((driverUsage.user + driverUsage.system) / Math.max(1, received)).toFixed(1)} µs; PSS per worker ${(pss[0] / 1024).toFixed(1)}–` +
      `${(pss[pss.length - 1] / 1024).toFixed(1)} MiB (median ${(percentile(pss, 0.5) / 1024).toFixed(1)}); ` +
      `send lateness p99 ${percentile(lateness, 0.99).toFixed(3)} ms, max ${lateness[lateness.length - 1].toFixed(3)} ms`);
    return { count, misses };
  } finally {
    await Promise.all(threads.map((thread) => thread.terminate()));
    // The workers end once their clients have gone.
    const deadline = Date.now() + 10000;
    while (pids.some(isAlive) && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 50));
    await control.close();
  }
}

async function main() {
  const seconds = Number(process.argv[2] ?? 30);
  const debianPlugin = process.argv[3] ?? '/usr/lib/vst/3BandEQ-vst.so';
  if (!(seconds > 0)) throw new Error('usage: node bench/scale.js [seconds] [Debian plug-in]');
  const { Sandbox } = require('../tests/integration/lib/sandbox');
  const { startHost, pluginListsXml } = require('../tests/integration/lib/client');
  const { fixtures, describePlugins } = require('../tests/integration/lib/audio');

  const policy = fs.readFileSync('/proc/self/stat', 'utf8').split(') ')[1].split(' ')[41 - 3];
  console.log(`driver policy ${['SCHED_OTHER', 'SCHED_FIFO', 'SCHED_RR'][policy] ?? policy}; ` +
    `${os.cpus().length} CPUs; ${seconds} s per run; ${blockSize}-sample stereo blocks at ${sampleRate} Hz ` +
    `(deadline ${periodMs.toFixed(3)} ms); ${clientsPerThread} clients per driver thread`);
  const cleanups = [];
  const context = { after: (cleanup) => cleanups.push(cleanup) };
  try {
    const sandbox = await Sandbox.create(context);
    const known = await describePlugins([fixtures.gain, debianPlugin]);
    const { host, port } = await startHost(sandbox, {
      settings: { pluginLists: pluginListsXml({ native: known }) }, control: false,
    });
    for (const plugin of [fixtures.gain, debianPlugin]) {
      console.log(`\n${path.basename(plugin)}`);
      const runs = [];
      for (const count of workerCounts) runs.push(await runOnce({ host, port, plugin, count, seconds }));
      if (plugin === debianPlugin) {
        const clean = runs.filter((run) => run.misses === 0).map((run) => run.count);
        console.log(`largest worker count without a miss: ${clean.length > 0 ? Math.max(...clean) : 'none'}`);
      }
    }
  } finally {
    for (const cleanup of cleanups.reverse()) await cleanup();
  }
}
