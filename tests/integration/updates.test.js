'use strict';
// Update checks from the tray menu against a local HTTPS feed. The host trusts a throwaway
// certificate authority made for this file (VADEZI_TEST_CA_FILE) and reads the feed from
// VADEZI_TEST_APPCAST_URL; it says the result on stderr and in a message box.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const { Sandbox } = require('./lib/sandbox');
const { listeningPort, connectControl, searchPathsXml } = require('./lib/client');
const { runProgram } = require('./lib/processes');
const { windowsNamed, withDesktopInput, pressKeyIn } = require('./lib/desktop');
const { chooseTrayItem } = require('./lib/tray');
const { waitUntil } = require('./lib/session');

const timeout = 90000;
const runningVersion = '1.0.20';

// Certificates made with the openssl CLI: a trusted authority, one the host does not know,
// and server certificates signed by them.
let pki;

async function openssl(dir, args) {
  const result = await runProgram('openssl', args, { env: { ...process.env, HOME: dir }, timeoutMs: 30000 });
  if (result.code !== 0) throw new Error(`openssl ${args.join(' ')}: ${result.stderr}`);
}

async function makeAuthority(dir, name) {
  const key = path.join(dir, `${name}.key`);
  const cert = path.join(dir, `${name}.pem`);
  await openssl(dir, ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', `/CN=Vadezi test ${name}`,
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  return { key, cert };
}

async function makeServerCert(dir, name, authority, altNames) {
  const key = path.join(dir, `${name}.key`);
  const request = path.join(dir, `${name}.csr`);
  const cert = path.join(dir, `${name}.pem`);
  const extensions = path.join(dir, `${name}.ext`);
  fs.writeFileSync(extensions, `subjectAltName=${altNames}\nbasicConstraints=CA:FALSE\n` +
    'keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n');
  await openssl(dir, ['req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', request, '-subj', `/CN=${name}`]);
  await openssl(dir, ['x509', '-req', '-in', request, '-CA', authority.cert, '-CAkey', authority.key,
    '-CAcreateserial', '-out', cert, '-days', '2', '-extfile', extensions]);
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
}

before(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vadezi-updates-'));
  const trusted = await makeAuthority(dir, 'trusted-ca');
  const stranger = await makeAuthority(dir, 'stranger-ca');
  pki = {
    dir,
    caFile: trusted.cert,
    good: await makeServerCert(dir, 'local', trusted, 'IP:127.0.0.1,DNS:localhost'),
    otherAuthority: await makeServerCert(dir, 'stranger', stranger, 'IP:127.0.0.1,DNS:localhost'),
    otherName: await makeServerCert(dir, 'elsewhere', trusted, 'DNS:updates.elsewhere.example'),
  };
  await startShared();
});

// One host and one feed serve every check that leaves the host running: each sets what the
// feed serves, and ends with the host idle and its message box closed.
const sharedCleanups = [];
let shared;

async function startShared() {
  const feed = await feedServer(pki.good, () => {});
  sharedCleanups.push(() => feed.close());
  const { sandbox, host } = await startUpdatingHost({ after: (cleanup) => sharedCleanups.push(cleanup) }, feed.port,
    { settings: { searchPaths: searchPathsXml({}) } });
  shared = { feed, sandbox, host };
}

after(async () => {
  for (const cleanup of sharedCleanups.reverse()) await cleanup();
  if (pki) fs.rmSync(pki.dir, { recursive: true, force: true });
});

// The shared host and feed for a test: the feed serves `handle` under `credentials` from
// now on and forgets the connections and requests of the tests before.
function useShared(t, credentials, handle) {
  const { feed, host } = shared;
  assert.ok(host.running, `the shared host has ended: ${host.output()}`);
  feed.drop();
  feed.use(credentials, handle);
  t.after(() => feed.drop());
  return shared;
}

function appcast(items) {
  const entries = items.map(({ version, shortVersion, notes }) => '<item>' +
    `<title>Version ${version}</title>` +
    (notes ? `<sparkle:releaseNotesLink>${notes}</sparkle:releaseNotesLink>` : '') +
    `<enclosure url="https://127.0.0.1/vadezi-${version}.msi" sparkle:version="${version}"` +
    (shortVersion ? ` sparkle:shortVersionString="${shortVersion}"` : '') +
    ' length="1" type="application/octet-stream"/></item>');
  return '<?xml version="1.0" encoding="utf-8"?>\n' +
    '<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">' +
    `<channel><title>Nimbrel Vadezi</title>${entries.join('')}</channel></rss>`;
}

// An HTTPS server on 127.0.0.1 that answers with `handle(request, response, port)` under the
// certificate `credentials`; both can be changed between checks. It records the paths asked for.
// `drop()` ends every connection, so that the next check starts afresh; `close()` stops it.
async function feedServer(credentials, handle) {
  const feed = { requests: [], handle };
  const sockets = new Set();
  const server = https.createServer(credentials, (request, response) => {
    feed.requests.push(request.url);
    feed.handle(request, response, feed.port);
  });
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  server.on('tlsClientError', () => {}); // a client that refuses our certificate
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  feed.port = server.address().port;
  feed.use = (newCredentials, newHandle) => {
    server.setSecureContext(newCredentials);
    feed.handle = newHandle;
    feed.requests = [];
  };
  feed.drop = () => sockets.forEach((socket) => socket.destroy());
  feed.close = () => new Promise((resolve) => {
    feed.drop();
    server.close(resolve);
  });
  return feed;
}

function serve(body) {
  return (request, response) => {
    response.writeHead(200, { 'content-type': 'application/rss+xml' });
    response.end(body);
  };
}

async function startUpdatingHost(t, port, { settings } = {}) {
  const sandbox = await Sandbox.create(t);
  if (settings) sandbox.writeSettings(settings);
  const host = sandbox.start([], {
    env: { VADEZI_TEST_APPCAST_URL: `https://127.0.0.1:${port}/appcast.xml`, VADEZI_TEST_CA_FILE: pki.caFile },
  });
  return { sandbox, host, port: await listeningPort(host) };
}

const secondCheckIgnored = 'A check for updates is running already; this one is not started';
const resultLines = (host) => host.stderr.filter((line) => line.startsWith('Update check: '));

async function nextResult(host, seen, timeoutMs = 20000) {
  return host.until(() => resultLines(host)[seen], 'no update check result', timeoutMs);
}

const messageBoxes = (sandbox, host) => windowsNamed(sandbox, host.pid, 'Nimbrel Vadezi', { visible: true });

// Waits for the result's message box and closes it with Return, as a user would.
async function closeMessageBox(sandbox, host) {
  await withDesktopInput(async () => {
    const box = await waitUntil(async () => (await messageBoxes(sandbox, host))[0], 'no message box', 10000);
    await pressKeyIn(sandbox, box, 'Return');
  });
  await waitUntil(async () => (await messageBoxes(sandbox, host)).length === 0 || undefined,
    'the message box is still open', 10000);
}

const failure = (reason) => new RegExp(`^Update check: Could not check for updates: ${reason}`);

const cases = [
  {
    name: 'a newer version is named, with its release notes',
    handle: serve(appcast([
      { version: '1.0.20', notes: 'https://example.test/1.0.20' },
      { version: '1.0.21', shortVersion: '1.0.21 (Linux)', notes: 'https://example.test/1.0.21' },
      { version: '1.0.3' },
    ])),
    line: /^Update check: Nimbrel Vadezi 1\.0\.21 \(Linux\) is available \(you have 1\.0\.20\)\. Release notes: https:\/\/example\.test\/1\.0\.21$/,
  },
  {
    name: 'the running version is up to date',
    handle: serve(appcast([{ version: '1.0.3' }, { version: runningVersion }])),
    line: /^Update check: You're up to date: Nimbrel Vadezi 1\.0\.20 is the newest version\.$/,
  },
  {
    name: 'a redirect to another https address is followed',
    handle: (request, response, port) => {
      if (request.url === '/moved.xml') return serve(appcast([{ version: '1.1' }]))(request, response);
      response.writeHead(302, { location: `https://127.0.0.1:${port}/moved.xml` });
      return response.end();
    },
    line: /^Update check: Nimbrel Vadezi 1\.1 is available \(you have 1\.0\.20\)\.$/,
  },
  {
    name: 'a redirect to plain http is refused',
    handle: (request, response, port) => {
      response.writeHead(302, { location: `http://127.0.0.1:${port}/appcast.xml` });
      response.end();
    },
    line: failure('.*"http" not supported or disabled'),
  },
  { name: 'a certificate from an authority the host does not trust', credentials: 'otherAuthority', line: failure('SSL certificate problem') },
  { name: 'a certificate for another host name', credentials: 'otherName', line: failure('.*certificate subject name') },
  { name: 'an HTTP error', handle: (request, response) => response.writeHead(404).end(), line: failure('.*404') },
  { name: 'a malformed feed', handle: serve('<rss><channel><item>'), line: /^Update check: Could not check for updates: the update feed could not be read\.$/ },
  {
    // 90 KB; JUCE's parser would recurse once per level on the check's thread and overflow its stack.
    name: 'a feed nested 30,000 elements deep',
    handle: serve(appcast([{ version: '1.1' }]).replace('<channel>', `<channel>${'<x>'.repeat(30000)}`)),
    line: failure('the update feed nests its elements deeper than a feed does\\.$'),
  },
  {
    name: 'a feed over 1 MiB',
    // Sent in chunks, with no length announced beforehand.
    handle: (request, response) => {
      response.writeHead(200, { 'content-type': 'application/rss+xml' });
      const [head, tail] = appcast([{ version: '1.1' }]).split('<channel>');
      response.write(`${head}<channel><!--${'x'.repeat(1 << 20)}-->`);
      response.end(tail);
    },
    line: failure('the update feed is larger than 1 MiB'),
  },
  { name: 'nobody listening', server: 'none', line: failure(".*Couldn't connect to server") },
];

test('while the feed does not answer, the host serves requests, ignores a second check and gives up after 30 s', { timeout: 120000 }, async (t) => {
  const { feed: server, sandbox, host } = useShared(t, pki.good, () => {}); // reads the request, never answers
  const control = await connectControl(await listeningPort(host), { t });
  const seen = resultLines(host).length;

  await chooseTrayItem(sandbox, host, 'Check for updates...');
  const began = Date.now();
  await waitUntil(() => server.requests.length === 1 || undefined, 'the feed was not asked for', 10000);

  // "listPlugins" is answered on the message thread.
  const asked = Date.now();
  control.send({ op: 'listPlugins' });
  let reply;
  do reply = await control.nextJson('the reply to listPlugins', 10000);
  while ('progress' in reply);
  assert.deepEqual(reply, { plugins: [] });
  assert.ok(Date.now() - asked < 5000, `the reply took ${Date.now() - asked} ms`);

  const ignored = () => host.stderr.filter((line) => line === secondCheckIgnored).length;
  const ignoredBefore = ignored();
  await chooseTrayItem(sandbox, host, 'Check for updates...', { t, handled: () => ignored() > ignoredBefore });
  assert.equal(resultLines(host).length, seen);

  assert.match(await nextResult(host, seen, 45000), failure('.*timed out after'));
  const waited = Date.now() - began;
  assert.ok(waited > 25000 && waited < 40000, `the check gave up after ${waited} ms`);
  assert.deepEqual(server.requests, ['/appcast.xml'], 'a second check started while the first ran');
  await closeMessageBox(sandbox, host);
  assert.equal(resultLines(host).length, seen + 1, host.output());
});

// The case where nobody listens closes the shared feed, so it comes last.
for (const c of cases) {
  test(`update check: ${c.name}`, { timeout }, async (t) => {
    const { feed, sandbox, host } = useShared(t, pki[c.credentials ?? 'good'], c.handle);
    if (c.server === 'none') await feed.close();
    const seen = resultLines(host).length;

    await chooseTrayItem(sandbox, host, 'Check for updates...');
    const line = await nextResult(host, seen);
    t.diagnostic(line);
    assert.match(line, c.line);
    await closeMessageBox(sandbox, host);
    assert.equal(resultLines(host).length, seen + 1, host.output());
  });
}

test('Quit while a check waits ends the host at once', { timeout }, async (t) => {
  const server = await feedServer(pki.good, () => {});
  t.after(() => server.close());
  const { sandbox, host } = await startUpdatingHost(t, server.port);
  await chooseTrayItem(sandbox, host, 'Check for updates...');
  await waitUntil(() => server.requests.length === 1 || undefined, 'the feed was not asked for', 10000);

  const began = Date.now();
  await chooseTrayItem(sandbox, host, 'Quit');
  assert.deepEqual(await host.waitForExit(10000), { code: 0, signal: null }, host.output());
  assert.ok(Date.now() - began < 5000, `quitting took ${Date.now() - began} ms`);
  assert.deepEqual(resultLines(host), []);
});
