#!/usr/bin/env node
'use strict';
// Runs the process-level test files, several at a time, each in a test desktop of its own
// (scripts/test-desktop: its own X display, window manager, notification area, session bus and
// keyring), so that windows, focus and the tray of one file never meet another's. Most of the
// suite's time is spent waiting for the behaviour under test (time-outs of 8, 10 and 30 s, a
// soak at the real block pace), which is why this pays on a machine of two cores.
//
//   node run.js [FILE...] [-- NODE-TEST-OPTION...]
//
// Without files it runs every *.test.js here. VADEZI_TEST_JOBS sets how many run at once
// (default 4). Each file's hosts and workers take their ports from ranges of the file's slot
// (test builds read VADEZI_TEST_CONTROL_PORTS and VADEZI_TEST_WORKER_PORTS): hosts of parallel
// files would otherwise fill the standard control range 9002-9006 between them, and one file's
// new worker could take the port that another's test has just seen its worker give up. A file
// that needs the standard ranges to itself runs alone, after the rest. Longest files start
// first, going by the durations of the last run (kept in the build folder). Each file's output
// is printed whole once it has ended; the exit status is 1 when any file failed.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const testDesktop = path.join(root, 'scripts', 'test-desktop');
const timesFile = path.join(root, 'build', 'test-artefacts', 'integration-durations.json');

// Files that must have the machine to themselves, and why.
const alone = {
  'workerports.test.js': 'it holds every free port of the workers\' range 9020-9049',
};

// Each slot's own ranges, as wide as the standard ones, well below the kernel's range for
// outgoing connections (32768 on) and apart from the ranges tests pick for themselves.
const portsOfSlot = (slot) => ({
  VADEZI_TEST_CONTROL_PORTS: `${21000 + 10 * slot}-${21000 + 10 * slot + 4}`,
  VADEZI_TEST_WORKER_PORTS: `${22000 + 100 * slot}-${22000 + 100 * slot + 29}`,
});

function parseArguments(argv) {
  const split = argv.indexOf('--');
  const files = split < 0 ? argv : argv.slice(0, split);
  const options = split < 0 ? [] : argv.slice(split + 1);
  const chosen = files.length > 0 ? files.map((file) => path.basename(file))
    : fs.readdirSync(__dirname).filter((name) => name.endsWith('.test.js')).sort();
  return { files: chosen, options };
}

function readDurations() {
  try {
    return JSON.parse(fs.readFileSync(timesFile, 'utf8'));
  } catch {
    return {};
  }
}

function writeDurations(durations) {
  fs.mkdirSync(path.dirname(timesFile), { recursive: true });
  fs.writeFileSync(timesFile, `${JSON.stringify(durations, null, 2)}\n`);
}

// Runs one file in a desktop of its own, in the ports of `slot` unless it runs alone; resolves
// with { file, passed, seconds, output }.
function runFile(file, slot, options) {
  return new Promise((resolve) => {
    const started = Date.now();
    const chunks = [];
    const child = spawn(testDesktop, [process.execPath, '--test', ...options, path.join(__dirname, file)], {
      cwd: __dirname,
      env: { ...process.env, ...(file in alone ? {} : portsOfSlot(slot)) },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    child.stdout.on('data', (chunk) => chunks.push(chunk));
    child.stderr.on('data', (chunk) => chunks.push(chunk));
    child.on('close', (code, signal) => {
      const seconds = (Date.now() - started) / 1000;
      const ending = code === 0 ? '' : `\n${file}: status ${code}, signal ${signal}\n`;
      resolve({ file, passed: code === 0, seconds, output: Buffer.concat(chunks).toString() + ending });
    });
  });
}

// Runs `files` with at most `jobs` at once; calls `report` as each ends.
async function runAll(files, jobs, options, report) {
  const queue = [...files];
  const freeSlots = Array.from({ length: jobs }, (_, slot) => slot);
  const results = [];
  const running = new Set();
  while (queue.length > 0 || running.size > 0) {
    while (queue.length > 0 && freeSlots.length > 0) {
      const slot = freeSlots.shift();
      const run = runFile(queue.shift(), slot, options).then((result) => {
        running.delete(run);
        freeSlots.push(slot);
        results.push(result);
        report(result);
      });
      running.add(run);
    }
    await Promise.race(running);
  }
  return results;
}

async function main() {
  const { files, options } = parseArguments(process.argv.slice(2));
  const jobs = Math.max(1, Number(process.env.VADEZI_TEST_JOBS ?? 4) || 4);
  const durations = readDurations();
  const longestFirst = (a, b) => (durations[b] ?? Infinity) - (durations[a] ?? Infinity) || a.localeCompare(b);
  const shared = files.filter((file) => !(file in alone)).sort(longestFirst);
  const solo = files.filter((file) => file in alone);

  const started = Date.now();
  const report = ({ file, passed, seconds, output }) => {
    process.stdout.write(`\n=== ${file}: ${passed ? 'passed' : 'FAILED'} in ${seconds.toFixed(1)} s\n${output}`);
  };
  const results = await runAll(shared, jobs, options, report);
  for (const file of solo) {
    process.stdout.write(`\n=== ${file} runs alone: ${alone[file]}\n`);
    results.push(...await runAll([file], 1, options, report));
  }

  for (const { file, seconds } of results) durations[file] = Math.round(seconds);
  writeDurations(durations);
  const failed = results.filter((result) => !result.passed).map((result) => result.file);
  const total = ((Date.now() - started) / 1000).toFixed(0);
  process.stdout.write(`\n=== ${results.length} files in ${total} s, ${jobs} at a time: `
    + `${failed.length === 0 ? 'all passed' : `FAILED: ${failed.join(', ')}`}\n`);
  process.exitCode = failed.length === 0 ? 0 : 1;
}

main();
