'use strict';
// The browser tests' harness: Debian's chromium, headless, driven by puppeteer-core; the
// clients/ folder (the demo page and the client library) served on the development origin the
// host accepts and on one it refuses; a real host in a sandbox whose stored plug-in list
// holds the files a test names.
//
//   const shared = browserSuite();              // at the top of a test file
//   shared.test('…', { timeout }, async (t) => {
//     const { host, port } = await hostWithPlugins(t, [fixtures.gain]);
//     const page = await openDemo(t, shared, { port });
//   });
//
// The test files run one at a time (package.json): each serves the allowed origin on its fixed
// port, which the host names, and the other origin on a free port. When something else holds
// the allowed origin's port, the file's tests are skipped and say so.

const { before, after, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');
const { serve } = require('../../../clients/demo/serve');
const { startHost, pluginListsXml, searchPathsXml } = require('../../integration/lib/client');
const { describePlugins, fixtures } = require('../../integration/lib/audio');

const chromium = process.env.VADEZI_CHROMIUM ?? '/usr/bin/chromium';
const allowedOrigin = 'http://localhost:3002';
const artefacts = path.resolve(__dirname, '..', '..', '..', 'build', 'test-artefacts');

const plugins = {
  ...fixtures,
  eq: '/usr/lib/vst/3BandEQ-vst.so',
  dragonfly: '/usr/lib/lxvst/DragonflyRoomReverb-vst.so',
};

// Headless chromium with a HOME and profile of its own. As root it has to do without its
// own sandbox, which refuses to run as root.
//
// Benchmarks turn puppeteer's network tracking off: with it on, DevTools sends puppeteer every
// WebSocket frame, payload and all, and at hundreds of frames a second chromium and this
// process spent more CPU on that than the page on its audio (a chain of 32 plug-ins ran at
// half its speed).
async function launchBrowser({ networkEnabled = true } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vadezi-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    networkEnabled,
    userDataDir: path.join(home, 'profile'),
    env: { ...process.env, HOME: home },
    args: [
      ...(process.getuid() === 0 ? ['--no-sandbox'] : []),
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
  return {
    browser,
    async close() {
      await browser.close();
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

// What every test of a file shares: the browser and the servers of both origins, started
// before its first test and ended after its last; `otherOrigin` is known from then on. Its
// `test` is node:test's, skipped with the reason when the allowed origin could not be served.
function browserSuite() {
  const shared = {
    servers: [],
    test(name, options, fn) {
      return test(name, options, async (t) => {
        if (shared.unavailable) return t.skip(shared.unavailable);
        return fn(t);
      });
    },
  };
  before(async () => {
    // The allowed origin's server holds localhost on both addresses; the other origin one address.
    const port = Number(new URL(allowedOrigin).port);
    try {
      shared.servers.push(await serve({ port }));
    } catch (error) {
      if (error.code !== 'EADDRINUSE') throw error;
      shared.unavailable = `another program holds port ${port}, and the host accepts pages only from ${allowedOrigin} (${error.message})`;
      return;
    }
    const other = await serve({ port: 0, host: '127.0.0.1' });
    shared.servers.push(other);
    shared.otherOrigin = `http://127.0.0.1:${other.port}`;
    shared.launched = await launchBrowser();
    shared.browser = shared.launched.browser;
  });
  after(async () => {
    await shared.launched?.close();
    await Promise.all(shared.servers.map((server) => server.close()));
  });
  return shared;
}

// The describe tool's list for a set of files, made once per set.
const described = new Map();
function knownPlugins(files) {
  const key = files.join('\n');
  if (!described.has(key)) described.set(key, describePlugins(files));
  return described.get(key);
}

// A host in a sandbox of the test whose stored list holds `files` and which searches only the
// folders of `searchPaths` ({ vst, vst3 }; by default none, so that listing the plug-ins scans
// nothing). Resolves with startHost's { sandbox, host, port }.
async function hostWithPlugins(t, files, { searchPaths = {} } = {}) {
  const settings = {
    pluginLists: pluginListsXml({ native: await knownPlugins(files) }),
    searchPaths: searchPathsXml(searchPaths),
  };
  return startHost(t, { settings, control: false });
}

// A new page, in a browser context of its own (its own storage), that the test closes. Its
// uncaught errors and console errors are collected in `page.problems`.
async function newPage(t, shared) {
  const context = await shared.browser.createBrowserContext();
  t.after(() => context.close());
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (error) => page.problems.push(error.message));
  page.on('console', (message) => message.type() === 'error' && page.problems.push(message.text()));
  return page;
}

// The demo page from `origin`, told to use the host on `port`, once it has connected or
// failed to.
async function openDemo(t, shared, { port, origin = allowedOrigin }) {
  const page = await newPage(t, shared);
  await page.goto(`${origin}/demo/?port=${port}`);
  await page.waitForSelector('#status:not([data-state="connecting"])', { timeout: 20000 });
  return page;
}

const text = (page, selector) => page.$eval(selector, (element) => element.textContent);

// Waits for the demo's list of plug-ins and returns its entries: [{ value, label }].
async function listedPlugins(page) {
  await page.waitForSelector('#plugin-status[data-state="listed"], #plugin-status[data-state="failed"]', { timeout: 30000 });
  assert.equal(await page.$eval('#plugin-status', (element) => element.dataset.state), 'listed', await text(page, '#plugin-status'));
  return page.$$eval('#plugins option', (options) => options.map((option) => ({ value: option.value, label: option.textContent })));
}

// Picks a plug-in in the demo, presses "Load" and waits until it has loaded.
async function loadInDemo(page, identifier) {
  await page.waitForFunction((value) => [...document.querySelectorAll('#plugins option')].some((option) => option.value === value),
    { timeout: 30000 }, identifier);
  await page.select('#plugins', identifier);
  await page.click('#load');
  await page.waitForSelector('#plugin-status[data-state="loaded"], #plugin-status[data-state="failed"]', { timeout: 30000 });
  assert.equal(await page.$eval('#plugin-status', (element) => element.dataset.state), 'loaded', await text(page, '#plugin-status'));
}

// Lines of one of the demo's lists (#events, #keys), oldest first, without their times.
async function listLines(page, selector) {
  const lines = await page.$$eval(`${selector} li span`, (items) => items.map((item) => item.textContent));
  return lines.reverse();
}

// Resolves once a line of the list satisfies `match`; returns that line.
async function waitForLine(page, selector, match, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const line = (await listLines(page, selector)).find((each) => match.test(each));
    if (line !== undefined) return line;
    if (Date.now() > deadline) throw new Error(`no line ${match} in ${selector}: ${JSON.stringify(await listLines(page, selector))}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Reads the output meter every 100 ms until `accept` has held for three readings in a row;
// fails after `timeoutMs` with the readings. The page's chain has a meter and a count of its own.
async function waitForLevel(page, accept, what, { timeoutMs = 10000, meter = '#level', underruns = '#underruns' } = {}) {
  const readings = [];
  let run = 0;
  for (const deadline = Date.now() + timeoutMs; Date.now() < deadline;) {
    const level = await page.$eval(meter, (element) => element.value);
    readings.push(level.toFixed(4));
    run = accept(level) ? run + 1 : 0;
    if (run === 3) return level;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return assert.fail(`${what}: the output peaks were ${readings.join(' ')} (${await text(page, underruns)} underruns)`);
}

module.exports = {
  chromium, allowedOrigin, artefacts, plugins, launchBrowser, browserSuite, knownPlugins, hostWithPlugins,
  newPage, openDemo, text, listedPlugins, loadInDemo, waitForLevel, listLines, waitForLine,
};
