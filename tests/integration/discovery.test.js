'use strict';
// Plug-in scans in real scanner children: the test plug-ins including a crashing and a
// hanging one, Debian's VST2 plug-ins, a scan replaced or abandoned half-way, and the
// rescans of "listPlugins" after files change.
//
// JUCE's directory scanner hands out a pass's files last to first, and the call that takes
// the first file reports no name, so that file never has a "progress" message. Each test
// therefore lists a folder of its own first, holding only nimbrel-gain.so, and expects
// "progress" for every other file that is scanned.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { setTimeout: sleep } = require('node:timers/promises');
const { Sandbox } = require('./lib/sandbox');
const { waitUntil } = require('./lib/session');
const {
  startHost, connectControl, watchChildren, childPids, scannerRole, searchPathsXml,
} = require('./lib/client');
const { fixtures, openWorker, sine, rms } = require('./lib/audio');
const debianVst = '/usr/lib/vst';

// Copies fixtures into a new folder of the sandbox; returns the folder and the copies' paths.
function folderOf(sandbox, name, names) {
  const folder = path.join(sandbox.dir, name);
  fs.mkdirSync(folder);
  const files = {};
  for (const fixture of names) {
    files[fixture] = path.join(folder, path.basename(fixtures[fixture]));
    fs.cpSync(fixtures[fixture], files[fixture], { recursive: true });
  }
  return { folder, files };
}

// Sends "scanPlugins" or "listPlugins" and collects the messages up to the plug-in list.
async function scan(control, op, timeoutMs = 60000) {
  const progress = [];
  const errors = [];
  const started = Date.now();
  control.send({ op });
  for (;;) {
    const message = await control.nextJson(`the reply to ${op}`, timeoutMs);
    if ('progress' in message) progress.push(message.progress);
    else if ('error' in message) errors.push(message.error);
    else if ('plugins' in message) return { progress, errors, plugins: message.plugins, ms: Date.now() - started };
    else assert.fail(`unexpected message ${JSON.stringify(message)}`);
  }
}

const files = (plugins) => plugins.map((plugin) => plugin.fileOrIdentifier);
const sorted = (list) => [...list].sort();

// A scanner child given up on while it hangs ends itself once its channel times out (8 s).
async function noScannerLeft(host) {
  await waitUntil(() => childPids(host, scannerRole).length === 0, 'scanner children are still running', 30000);
}

// The scanner children's report lines since stderr line `mark`: file → { pid, types }.
function childReports(host, mark) {
  const reports = new Map();
  for (const line of host.stderr.slice(mark)) {
    const match = line.match(/^findAllTypesForFile \(pid (\d+)\) (.+) has (\d+) types \(in [\d.e+-]+ ms\)$/);
    if (match) {
      assert.ok(!reports.has(match[2]), `${match[2]} reported twice`);
      reports.set(match[2], { pid: Number(match[1]), types: Number(match[3]) });
    }
  }
  return reports;
}

// The blacklist that the scan starting after stderr line `mark` began with.
function blacklistAtStart(host, mark) {
  const lines = host.stderr.slice(mark);
  const start = lines.indexOf('scan: Scanning for architecture native with blacklist:');
  assert.ok(start >= 0, 'no scan started');
  const entries = [];
  for (const line of lines.slice(start + 1)) {
    if (!line.startsWith('scan:  ')) break;
    entries.push(line.slice('scan:  '.length));
  }
  return entries;
}

test('scanPlugins lists each good file once and blacklists the crashing and the hanging one', {
  timeout: 120000,
}, async (t) => {
  const sandbox = await Sandbox.create(t);
  const first = folderOf(sandbox, 'first', ['gain']);
  const vst = folderOf(sandbox, 'vst', ['mono', 'shell', 'crash', 'hang']);
  const vst3 = folderOf(sandbox, 'vst3', ['vst3']);
  const { host, control } = await startHost(sandbox, {
    settings: { searchPaths: searchPathsXml({ vst: [first.folder, vst.folder], vst3: [vst3.folder] }) },
  });

  const mark = host.stderr.length;
  const children = watchChildren(host, scannerRole);
  const result = await scan(control, 'scanPlugins');
  const seen = children.stop();

  assert.deepEqual(result.errors, []);
  // One "progress" per file that was scanned: not for the crashing and the hanging file.
  assert.deepEqual(sorted(result.progress), sorted([vst.files.mono, vst.files.shell]));
  assert.ok(result.ms >= 9000, `the hanging file should take its 10 s, the scan took ${result.ms} ms`);

  const good = [first.files.gain, vst.files.mono, vst.files.shell, vst3.files.vst3];
  assert.deepEqual(files(result.plugins), sorted(good), 'each good file once, in file order');
  const entry = (file) => result.plugins.find((plugin) => plugin.fileOrIdentifier === file);
  assert.match(entry(vst.files.shell).name, /^Nimbrel Shell [AB]$/);
  const { version, ...vst3Entry } = entry(vst3.files.vst3);
  assert.match(version, /^\d+(\.\d+)+$/);
  assert.deepEqual(vst3Entry, {
    name: 'NimbrelTestPlugin', descriptiveName: 'NimbrelTestPlugin', pluginFormatName: 'VST3',
    manufacturerName: 'Nimbrel Test', fileOrIdentifier: vst3.files.vst3, isInstrument: false,
    numInputChannels: 2, numOutputChannels: 4, architecture: 'native',
  });
  assert.deepEqual(entry(vst.files.mono), {
    name: 'nimbrel-mono', descriptiveName: 'Nimbrel Mono', pluginFormatName: 'VST',
    manufacturerName: 'Nimbrel Test', version: '1.0.0.0', fileOrIdentifier: vst.files.mono, isInstrument: false,
    numInputChannels: 1, numOutputChannels: 1, architecture: 'native',
  });

  // Every file that its child could load was reported by that child; the crashing and the
  // hanging one never got that far.
  await t.test('each scanner child reports the files it loaded, one line each', () => {
    const reports = childReports(host, mark);
    assert.deepEqual(sorted(reports.keys()), sorted(good), host.output());
    assert.equal(reports.get(vst.files.shell).types, 2);
    for (const { pid } of reports.values()) assert.ok(seen.includes(pid), `pid ${pid} is no scanner child of the host`);
  });
  await noScannerLeft(host);
  assert.ok(host.running, 'the host survives the crash and the hang');

  const stored = fs.readFileSync(sandbox.settingsPath, 'utf8');
  for (const bad of [vst.files.crash, vst.files.hang]) assert.ok(stored.includes(`<BLACKLISTED id="${bad}"/>`), stored);

  // listPlugins starts from the stored list: blacklisted files are neither scanned nor named.
  const listMark = host.stderr.length;
  const listChildren = watchChildren(host, scannerRole);
  const listed = await scan(control, 'listPlugins');
  assert.deepEqual(listChildren.stop(), [], 'listPlugins launches no scanner child');
  assert.deepEqual(sorted(blacklistAtStart(host, listMark)), sorted([vst.files.crash, vst.files.hang]));
  assert.deepEqual(listed.errors, []);
  assert.deepEqual(listed.progress, []);
  assert.equal(childReports(host, listMark).size, 0);
  // Which of the shell's two types stands for the file may change between replies.
  const withoutShell = (plugins) => plugins.filter((plugin) => plugin.fileOrIdentifier !== vst.files.shell);
  assert.deepEqual(files(listed.plugins), files(result.plugins));
  assert.deepEqual(withoutShell(listed.plugins), withoutShell(result.plugins));
});

test('scanPlugins over Debian\'s VST2 plug-ins, and a worker loads one from the stored list', {
  timeout: 180000,
}, async (t) => {
  const sandbox = await Sandbox.create(t);
  const first = folderOf(sandbox, 'first', ['gain']);
  const { host, control } = await startHost(sandbox, {
    settings: { searchPaths: searchPathsXml({ vst: [first.folder, debianVst] }) },
  });
  const candidates = fs.readdirSync(debianVst, { recursive: true })
    .filter((name) => name.endsWith('.so')).map((name) => path.join(debianVst, name));

  const result = await scan(control, 'scanPlugins', 150000);
  assert.deepEqual(result.errors, []);
  assert.deepEqual(sorted(result.progress), sorted(candidates));
  const listed = files(result.plugins);
  assert.deepEqual(listed, sorted(new Set(listed)), 'each file once, in file order');
  for (const file of candidates.filter((name) => name.endsWith('-vst.so'))) assert.ok(listed.includes(file), file);
  assert.ok(result.plugins.every((plugin) => plugin.architecture === 'native' && plugin.pluginFormatName === 'VST'));

  const expected = [
    ['3BandEQ-vst.so', '3 Band EQ', 'DISTRHO', false, 2, 2],
    ['Nekobi-vst.so', 'Nekobi', 'Sean Bolton, falkTX', true, 0, 1],
    ['ZynAddSubFX.so', 'ZynAddSubFX', 'ZynAddSubFX Team', true, 0, 2],
    ['ProM.vst/ProM.so', 'ProM', 'DISTRHO', false, 2, 2],
  ];
  for (const [file, descriptiveName, manufacturerName, isInstrument, numInputChannels, numOutputChannels] of expected) {
    const entry = result.plugins.find((plugin) => plugin.fileOrIdentifier === path.join(debianVst, file));
    assert.ok(entry, `${file} is listed`);
    assert.deepEqual(
      {
        descriptiveName: entry.descriptiveName, manufacturerName: entry.manufacturerName,
        isInstrument: entry.isInstrument, numInputChannels: entry.numInputChannels,
        numOutputChannels: entry.numOutputChannels,
      },
      { descriptiveName, manufacturerName, isInstrument, numInputChannels, numOutputChannels }, file);
  }

  // listPlugins rescans only the files that held no plug-in (LSP's shared library).
  const empty = candidates.filter((file) => !listed.includes(file));
  assert.ok(empty.length > 0);
  const mark = host.stderr.length;
  const again = await scan(control, 'listPlugins', 150000);
  assert.deepEqual(sorted(again.progress), sorted(empty));
  assert.deepEqual(sorted(childReports(host, mark).keys()), sorted(empty));
  assert.deepEqual(again.plugins, result.plugins);

  // A worker started now reads the stored list.
  const pan = result.plugins.find((plugin) => plugin.descriptiveName === 'Ping Pong Pan');
  const worker = await openWorker(t, host, control);
  await worker.instantiate(pan.fileOrIdentifier);
  const left = sine(128, { amplitude: 0.5 });
  const reply = await worker.process({ inputs: [[left, left]] });
  assert.ok(reply.outputs[0].every((channel) => channel.every(Number.isFinite)));
  assert.ok(rms(reply.outputs[0][0]) + rms(reply.outputs[0][1]) > 0.05, 'the panner passes the signal');
});

test('a second request ends the running scan with an error; closing the connection stops a scan unsaved', {
  timeout: 120000,
}, async (t) => {
  const sandbox = await Sandbox.create(t);
  const first = folderOf(sandbox, 'first', ['gain']);
  const vst = folderOf(sandbox, 'vst', ['mono', 'hang']);
  const { host, port, control } = await startHost(sandbox, {
    settings: { searchPaths: searchPathsXml({ vst: [first.folder, vst.folder] }) },
  });
  const progressOf = async (connection, file) => {
    for (;;) {
      const message = await connection.nextJson(`progress for ${file}`, 30000);
      if (message.progress === file) return;
      assert.ok('progress' in message, `unexpected ${JSON.stringify(message)}`);
    }
  };

  // Once nimbrel-mono is done, the hanging file keeps the scan busy for 10 s.
  control.send({ op: 'scanPlugins' });
  await progressOf(control, vst.files.mono);
  const replaced = await scan(control, 'listPlugins');
  assert.deepEqual(replaced.errors, ['Early thread termination requested']);
  assert.deepEqual(files(replaced.plugins), sorted([first.files.gain, vst.files.mono]));
  assert.ok(fs.readFileSync(sandbox.settingsPath, 'utf8').includes('<PluginLists>'));

  const other = await connectControl(port, { t });
  const mark = host.stderr.length;
  const began = Date.now();
  other.send({ op: 'scanPlugins' });
  await progressOf(other, vst.files.mono);
  other.terminate();
  // Left running, the scan would keep its scanner children until the hanging file's 10 s had
  // run out, then finish and save at once. So once they are gone, and well past that limit,
  // nothing may have been saved.
  await noScannerLeft(host);
  const gone = Date.now();
  const later = watchChildren(host, scannerRole);
  await sleep(Math.max(gone + 2000, began + 15000) - Date.now());
  assert.deepEqual(later.stop(), [], 'no scanner child started after the others had gone');
  assert.ok(!host.stderr.slice(mark).some((line) => line.startsWith('scan: Scan finished')), host.output());
  assert.ok(!fs.readFileSync(sandbox.settingsPath, 'utf8').includes('pluginLists'), 'nothing saved');
  assert.ok(host.running);
  await connectControl(port).then((connection) => connection.terminate());
});

test('listPlugins rescans a modified file and keeps a deleted one until scanPlugins', { timeout: 120000 }, async (t) => {
  const sandbox = await Sandbox.create(t);
  const first = folderOf(sandbox, 'first', ['gain']);
  const vst = folderOf(sandbox, 'vst', ['mono', 'shell', 'sysex']);
  const { host, control } = await startHost(sandbox, {
    settings: { searchPaths: searchPathsXml({ vst: [first.folder, vst.folder] }) },
  });
  const all = [first.files.gain, ...Object.values(vst.files)];
  const scanned = await scan(control, 'scanPlugins');
  assert.deepEqual(files(scanned.plugins), sorted(all));

  const later = new Date(Date.now() + 60000);
  fs.utimesSync(vst.files.mono, later, later);
  fs.rmSync(vst.files.shell);
  const mark = host.stderr.length;
  const listed = await scan(control, 'listPlugins');
  assert.deepEqual(listed.progress, [vst.files.mono]);
  assert.deepEqual([...childReports(host, mark).keys()], [vst.files.mono]);
  assert.deepEqual(files(listed.plugins), sorted(all), 'the deleted file is still listed');

  const rescanned = await scan(control, 'scanPlugins');
  assert.deepEqual(files(rescanned.plugins), sorted([first.files.gain, vst.files.mono, vst.files.sysex]));
});
