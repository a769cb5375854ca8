'use strict';
// The Debian package as a user gets it: scripts/package builds it, apt installs it, the
// installed executable starts as the autostart entry starts it at log-in, it allows the
// product's origins but not the development one, it finds Debian's plug-ins in their
// default folders, and apt purge leaves nothing of it installed. Runs as root in the test
// desktop (scripts/test-desktop), and changes the machine's installed packages meanwhile.
//
//   scripts/test-desktop node --test tests/package/

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { Sandbox } = require('../integration/lib/sandbox');
const { runProgram } = require('../integration/lib/processes');
const { Client, listeningPort, connectControl } = require('../integration/lib/client');
const { chooseTrayItem } = require('../integration/lib/tray');

const root = path.resolve(__dirname, '..', '..');
const installed = '/usr/bin/nimbrel-vadezi';
const autostart = '/etc/xdg/autostart/nimbrel-vadezi.desktop';

async function run(file, args, timeoutMs) {
  const result = await runProgram(file, args, {
    env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' }, timeoutMs });
  assert.equal(result.code, 0, `${file} ${args.join(' ')}: ${result.stdout}\n${result.stderr}`);
  return result.stdout;
}

// The program that an Exec line starts, found on PATH as a session would.
function execProgram(desktopEntry) {
  const exec = desktopEntry.match(/^Exec=(.*)$/m)?.[1];
  assert.ok(exec, `no Exec line in ${desktopEntry}`);
  const [program, ...args] = exec.trim().split(/\s+/);
  const file = program.includes('/') ? program
    : process.env.PATH.split(':').map((dir) => path.join(dir, program)).find((candidate) => fs.existsSync(candidate));
  return { file, args };
}

// Sends "listPlugins" and collects the replies up to the plug-in list.
async function listPlugins(control) {
  control.send({ op: 'listPlugins' });
  for (;;) {
    const message = await control.nextJson('the plug-in list', 180000);
    if ('plugins' in message) return message.plugins;
    assert.ok('progress' in message || 'error' in message, `unexpected message ${JSON.stringify(message)}`);
  }
}

test('the package installs, starts from its autostart entry and purges cleanly', { timeout: 45 * 60000 }, async (t) => {
  if (process.getuid() !== 0) return t.skip('installing and purging a package needs root');
  // An installed package is the user's: its host may be running, started at log-in.
  const before = await runProgram('dpkg-query', ['-W', '-f=${db:Status-Status}', 'nimbrel-vadezi']);
  if (before.code === 0 && before.stdout !== 'not-installed') {
    return t.skip(`nimbrel-vadezi is installed here (${before.stdout}): this test would replace and purge it`);
  }
  const deb = (await run(path.join(root, 'scripts', 'package'), [], 40 * 60000)).trim().split('\n').pop();
  assert.match(path.basename(deb), /^nimbrel-vadezi_[0-9.]+_amd64\.deb$/);
  // No maintainer scripts: installing and removing never touch the users' settings or keyrings.
  const info = await run('dpkg-deb', ['--info', deb], 10000);
  assert.doesNotMatch(info, /\s(preinst|postinst|prerm|postrm)\s/, info);

  // Removed even when a check fails, so that a failed run leaves the machine as it was.
  t.after(() => runProgram('apt-get', ['purge', '-y', '-qq', 'nimbrel-vadezi'],
    { env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' }, timeoutMs: 120000 }));
  await run('apt-get', ['install', '-y', '-qq', '--no-install-recommends', deb], 300000);

  const { file, args } = execProgram(fs.readFileSync(autostart, 'utf8'));
  assert.equal(file, installed);

  const version = await runProgram(installed, ['--version']);
  assert.equal(version.code, 0, version.stderr);
  assert.ok(!version.stdout.includes('localhost'), `the package leaves the development origin out: ${version.stdout}`);

  // The release build has no test hooks: the update check ignores the variables that point
  // test builds at a local feed and a private certificate authority. A listener stands where
  // they point, and must see no connection.
  const decoy = net.createServer((socket) => { decoy.connections++; socket.destroy(); });
  decoy.connections = 0;
  await new Promise((resolve) => decoy.listen(0, '127.0.0.1', resolve));
  t.after(() => decoy.close());
  const sandbox = await Sandbox.create(t);
  const host = sandbox.start(args, { file, env: {
    VADEZI_TEST_APPCAST_URL: `https://127.0.0.1:${decoy.address().port}/appcast.xml`,
    VADEZI_TEST_CA_FILE: path.join(sandbox.dir, 'no-such-authority.pem'),
  } });
  const port = await listeningPort(host);
  assert.ok(port >= 9002 && port <= 9006, `port ${port}`);
  const control = await connectControl(port, { t });

  // The control server closes a refused upgrade without a byte.
  await assert.rejects(Client.open(port, { t, origin: 'http://localhost:3002' }),
    (error) => error.statusCode === undefined && /socket hang up/.test(error.message));
  const accepted = await Client.open(port, { t, origin: 'https://app.nimbrel.example' });
  accepted.terminate();

  // Debian's VST2 plug-in packages install into default folders (/usr/lib/vst, /usr/lib/lxvst).
  const plugins = (await listPlugins(control)).map((plugin) => plugin.fileOrIdentifier);
  for (const debianPackage of ['dpf-plugins-vst', 'dragonfly-reverb-vst']) {
    const files = (await run('dpkg', ['-L', debianPackage], 10000)).split('\n').filter((file) => file.endsWith('.so'));
    assert.ok(files.some((file) => plugins.includes(file)),
      `no plug-in of ${debianPackage} (${files.join(', ')}) among ${plugins.join(', ')}`);
  }
  const checks = () => host.stderr.filter((line) => line.startsWith('Update check: '));
  await chooseTrayItem(sandbox, host, 'Check for updates...', { t });
  await host.until(() => checks()[0], 'the update check\'s result', 60000);
  assert.equal(decoy.connections, 0, `the release build followed the test variables: ${checks()[0]}`);
  assert.ok(!/127\.0\.0\.1|no-such-authority/.test(checks()[0]), checks()[0]);
  t.diagnostic(checks()[0]);
  control.terminate();
  await host.stop();
  await sandbox.close();

  await run('apt-get', ['purge', '-y', '-qq', 'nimbrel-vadezi'], 120000);
  const status = await runProgram('dpkg', ['-s', 'nimbrel-vadezi']);
  assert.notEqual(status.code, 0, `dpkg still knows the package: ${status.stdout}`);
  for (const gone of [installed, autostart, '/usr/share/applications/nimbrel-vadezi.desktop',
    '/usr/share/icons/hicolor/256x256/apps/nimbrel-vadezi.png', '/usr/share/doc/nimbrel-vadezi']) {
    assert.ok(!fs.existsSync(gone), `${gone} is still there`);
  }
});
