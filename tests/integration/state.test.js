'use strict';
// Signed plug-in state through a real host, worker and the VST3 test plug-in: automatic and
// requested saves, loads of the installation's own states, and foreign states that need the
// user's trust, answered in the trust box on the test display.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { Sandbox } = require('./lib/sandbox');
const { waitUntil } = require('./lib/session');
const { chooseTrayItem } = require('./lib/tray');
const { xdotool, windowsNamed, withDesktopInput, pressKeyIn } = require('./lib/desktop');
const { startHost, pluginListsXml } = require('./lib/client');
const { fixtures, openWorker, describePlugins, fill, isState } = require('./lib/audio');
const { editorWindows, windowInfo, otherProgram, activate, activeWindow } = require('./lib/windows');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const timeout = 120000;
const ones = fill(128, () => 1);
const gainIndex = 0;
const touchIndex = 2; // the plug-in copies this parameter into its gain, telling the host
const gestureIndex = 3; // above 0.5 the plug-in holds a change gesture on its gain open

let knownPlugins;
async function testPluginList() {
  knownPlugins ??= await describePlugins([fixtures.vst3]);
  return knownPlugins;
}

// A host whose plug-in list holds the test plug-in; a restart in the same sandbox keeps the
// settings file as the previous host left it.
async function startStateHost(t, sandbox) {
  const restart = sandbox !== undefined;
  sandbox ??= await Sandbox.create(t);
  const known = await testPluginList();
  const identifier = known.match(/file="([^"]+)"/)[1];
  const settings = restart ? undefined : { pluginLists: pluginListsXml({ native: known }) };
  const started = await startHost(sandbox, { settings });
  return { sandbox, identifier, ...started };
}

// A worker hosting the test plug-in whose every frame, state messages included, is queued.
async function openPlugin(t, { host, control, identifier }) {
  const worker = await openWorker(t, host, control, { ignore: () => false });
  await worker.instantiate(identifier);
  return worker;
}

function automate(index, value) {
  return { numSamples: 128, stride: 128, inputs: [[ones, ones]], automations: [{ index, segments: [{ startTick: 0, values: [value] }] }] };
}

// Processes a block that sets a parameter; resolves to the JSON messages that came before it.
async function setParameter(worker, index, value) {
  return (await worker.process(automate(index, value))).before;
}

async function gainOf(worker) {
  return (await worker.process({ inputs: [[ones, ones]] })).outputs[0][0][0];
}

async function waitForGain(worker, expected) {
  const deadline = Date.now() + 10000;
  let gain;
  while (Date.now() < deadline) {
    gain = await gainOf(worker);
    if (Math.abs(gain - expected) < 1e-4) return;
    await sleep(20);
  }
  assert.fail(`the gain stayed ${gain}, expected ${expected}`);
}

async function nextState(worker, timeoutMs = 3000) {
  for (;;) {
    const message = await worker.connection.nextJson('a state message', timeoutMs);
    if (isState(message)) return message;
  }
}

// State messages within `ms`, and any still on their way then (see messagesWithin).
async function statesWithin(worker, ms) {
  return (await worker.messagesWithin(ms)).filter(isState);
}

// A state saved by another installation (its own keyring, so its own key seed), holding the
// gain given.
async function foreignState(t, gain) {
  const other = await startStateHost(t);
  const worker = await openPlugin(t, other);
  const state = await changeAndSave(worker, gain);
  await other.host.stop();
  return state.encodedState;
}

// Sets the plug-in's gain as its user would and waits for the state it then saves.
async function changeAndSave(worker, gain) {
  await setParameter(worker, touchIndex, gain);
  const state = await nextState(worker);
  await waitForGain(worker, gain);
  return state;
}

// Trust boxes that the host shows on the test display.
async function trustBoxes(sandbox, host) {
  return windowsNamed(sandbox, host.pid, 'Nimbrel Vadezi', { visible: true });
}

async function answerTrustBox(sandbox, host, key) {
  let boxes = [];
  const deadline = Date.now() + 20000;
  while (boxes.length === 0 && Date.now() < deadline) {
    await sleep(100);
    boxes = await trustBoxes(sandbox, host);
  }
  assert.equal(boxes.length, 1, 'one trust box');
  const answered = count(host.stderr, 'User set trust value');
  await withDesktopInput(() => pressKeyIn(sandbox, boxes[0], key));
  await host.until(() => (count(host.stderr, 'User set trust value') > answered ? true : undefined),
    `the trust box taking ${key} as its answer`, 10000);
}

const count = (lines, text) => lines.filter((line) => line.includes(text)).length;

test('changes are saved once, after a burst has settled or a gesture has ended', { timeout }, async (t) => {
  const setup = await startStateHost(t);
  const worker = await openPlugin(t, setup);

  worker.connection.send({ op: 'saveState' });
  const first = await nextState(worker);
  assert.equal(first.periodic, false);
  worker.connection.send({ op: 'saveState' });
  assert.deepEqual(await statesWithin(worker, 600), [], 'an unchanged state is not sent again');

  // A burst: four changes 30 ms apart, sent without waiting for their replies, so that round
  // trips on a busy machine do not stretch it. It only counts when the sends really came less
  // than 100 ms apart; otherwise it is tried again once its own save has come.
  let burst;
  for (let attempt = 0; attempt < 3 && !burst?.tight; attempt++) {
    if (attempt > 0) await nextState(worker);
    const requests = [];
    const times = [];
    for (const value of [0.1, 0.2, 0.3, 0.4].map((v) => v + attempt / 10)) {
      if (requests.length > 0) await sleep(30);
      requests.push(worker.send(automate(touchIndex, value)));
      times.push(Date.now());
    }
    const before = [];
    for (const request of requests) before.push(...(await worker.reply(request)).before);
    const gaps = times.slice(1).map((time, i) => time - times[i]);
    const lastReply = worker.connection.frames[worker.connection.cursor - 1];
    burst = { before, lastSent: times[times.length - 1], lastReply: lastReply.receivedAt, tight: Math.max(...gaps) < 90 };
  }
  assert.ok(burst.tight, 'no burst with changes less than 100 ms apart could be made');
  assert.equal(burst.before.filter(isState).length, 0, 'nothing is saved during the burst');
  const saved = await nextState(worker);
  const savedAt = worker.connection.frames[worker.connection.cursor - 1].receivedAt;
  // The worker made its last change after it was sent and before it answered the block. It
  // sees the change at its next 50 ms tick and saves at the first tick more than 100 ms after
  // that: 100 to 150 ms after the tick, so 100 to 200 ms after the change; a busy machine adds
  // to the upper end only.
  const fromSend = savedAt - burst.lastSent;
  const fromReply = savedAt - burst.lastReply;
  t.diagnostic(`state sent ${fromReply} to ${fromSend} ms after the last change`);
  assert.ok(fromSend >= 100, `sent ${fromSend} ms after the last change was sent`);
  assert.ok(fromReply <= 300, `sent ${fromReply} ms after the last change was answered`);
  assert.equal(saved.periodic, false);
  assert.deepEqual(await statesWithin(worker, 600), [], 'one message per burst');

  const touched = await setParameter(worker, gestureIndex, 1);
  assert.equal(touched.filter(isState).length, 0, 'nothing is saved as the gesture begins');
  const description = touched.find((message) => 'index' in message) ??
    await worker.connection.nextJson('the touched parameter');
  assert.deepEqual(description, { index: gainIndex, name: 'Gain' });
  const during = [...await setParameter(worker, touchIndex, 0.7), ...await setParameter(worker, touchIndex, 0.8)];
  assert.deepEqual([...during.filter(isState), ...await statesWithin(worker, 600)], [],
    'nothing is saved while the gesture lasts');
  await setParameter(worker, gestureIndex, 0);
  await nextState(worker);
});

test('an idle plug-in sends its state once', { timeout }, async (t) => {
  const setup = await startStateHost(t);
  const worker = await openPlugin(t, setup);
  const first = await nextState(worker, 8000);
  assert.equal(first.periodic, true);
  assert.deepEqual(await statesWithin(worker, 6000), []);
});

test('a state of this installation loads without a question, once', { timeout }, async (t) => {
  const setup = await startStateHost(t);
  const worker = await openPlugin(t, setup);
  const saved = await changeAndSave(worker, 0.3);
  await changeAndSave(worker, 0.9);
  worker.connection.send({ op: 'loadState', encodedState: saved.encodedState });
  await waitForGain(worker, 0.3);
  await setup.host.waitForLine('Loading state!', { stream: 'stderr' });

  worker.connection.send({ op: 'loadState', encodedState: saved.encodedState });
  await setup.host.waitForLine('Not reloading state equal to last saved state', { stream: 'stderr' });

  for (const encodedState of ['', 'AAAA', saved.encodedState.slice(0, 120)]) {
    worker.connection.send({ op: 'loadState', encodedState });
  }
  await setup.host.until(() => (count(setup.host.stderr, 'WARNING: refusing to load VST state with malformed signature') === 3 ? true : undefined),
    'three malformed-signature warnings', 10000);
  assert.equal(await trustBoxes(setup.sandbox, setup.host).then((boxes) => boxes.length), 0);
});

test('a foreign state waits for the user: yes loads it and is remembered across restarts', { timeout }, async (t) => {
  const state = await foreignState(t, 0.25);
  const setup = await startStateHost(t);
  const first = await openPlugin(t, setup);
  const second = await openPlugin(t, setup);

  // Two workers ask about the same signer at once: one box, then both load.
  first.connection.send({ op: 'loadState', encodedState: state });
  second.connection.send({ op: 'loadState', encodedState: state });
  await answerTrustBox(setup.sandbox, setup.host, 'Return');
  await waitForGain(first, 0.25);
  await waitForGain(second, 0.25);
  assert.equal(count(setup.host.stderr, 'User set trust value of public key'), 1);
  assert.match(setup.host.stderr.find((line) => line.startsWith('User set trust value')), / to 1$/);
  await waitUntil(() => /<PublicKey value="[A-Za-z0-9+/]{43}=" trust="1"\/>/.test(fs.readFileSync(setup.sandbox.settingsPath, 'utf8')),
    'no trusted public key in the settings file', 10000);

  await setup.host.stop();
  const again = await startStateHost(t, setup.sandbox);
  const worker = await openPlugin(t, again);
  worker.connection.send({ op: 'loadState', encodedState: state });
  await waitForGain(worker, 0.25);
  assert.equal((await trustBoxes(again.sandbox, again.host)).length, 0);
});

test('an open editor hides while a trust question waits and returns after the answer', { timeout }, async (t) => {
  const state = await foreignState(t, 0.25);
  const setup = await startStateHost(t);
  const worker = await openPlugin(t, setup);
  setup.control.send({ op: 'setAlwaysOnTop', alwaysOnTop: true });
  worker.connection.send({ op: 'openEditor', x: 100, y: 100 });
  const mapState = async () => {
    const [window] = await editorWindows(setup.sandbox, worker.pid);
    return window === undefined ? undefined : (await windowInfo(setup.sandbox, window))?.mapState;
  };
  await waitUntil(async () => (await mapState()) === 'IsViewable', 'the editor shown', 10000);

  worker.connection.send({ op: 'loadState', encodedState: state });
  await waitUntil(async () => (await trustBoxes(setup.sandbox, setup.host)).length === 1, 'the trust box', 20000);
  // The host shows the box and tells the worker to hide its editor at once; the worker, another
  // process, may act a moment after the box is up.
  await waitUntil(async () => (await mapState()) === 'IsUnMapped', 'the editor hidden while the question is open', 5000);
  assert.equal((await trustBoxes(setup.sandbox, setup.host)).length, 1, 'the question still open');
  await answerTrustBox(setup.sandbox, setup.host, 'Return');
  await waitForGain(worker, 0.25);
  await waitUntil(async () => (await mapState()) === 'IsViewable', 'the editor shown again', 10000);
});

test('a trust box leaves the keyboard to the program in front: keys typed there do not answer it, a click on "Yes" does', { timeout }, async (t) => {
  const state = await foreignState(t, 0.25);
  const setup = await startStateHost(t);
  const worker = await openPlugin(t, setup);
  const other = Number(await otherProgram(t, setup.sandbox));
  await withDesktopInput(async () => {
    await activate(setup.sandbox, other);
    worker.connection.send({ op: 'loadState', encodedState: state });
    const box = await waitUntil(async () => {
      const [found] = await trustBoxes(setup.sandbox, setup.host);
      return found !== undefined && (await windowInfo(setup.sandbox, found))?.mapState === 'IsViewable' ? found : undefined;
    }, 'the trust box shown', 20000);
    // Time for the window manager to act on the new window.
    await sleep(500);
    assert.equal(await activeWindow(setup.sandbox), other, 'the other program stays active');
    const [focus] = await xdotool(setup.sandbox, ['getwindowfocus']);
    assert.equal(Number(focus), other, 'the other program keeps the keyboard focus');

    // Return, typed while the user works in the other program.
    await xdotool(setup.sandbox, ['key', '--clearmodifiers', 'Return']);
    await sleep(1000);
    assert.equal(count(setup.host.stderr, 'User set trust value'), 0, 'typing elsewhere answered the box');
    assert.deepEqual(await trustBoxes(setup.sandbox, setup.host), [String(box)], 'the box waits');

    // "Yes" is the left one of two buttons centred 16 pixels apart in the bottom row; the box
    // has no frame of its own.
    const { x, y, width, height } = await windowInfo(setup.sandbox, box);
    await xdotool(setup.sandbox, ['mousemove', '--sync', String(x + Math.floor(width / 2) - 36),
      String(y + Math.floor(height * 0.95) - 14), 'click', '1']);
  });
  await setup.host.waitForLine('User set trust value', { stream: 'stderr' });
  assert.match(setup.host.stderr.find((line) => line.startsWith('User set trust value')), / to 1$/);
  await waitForGain(worker, 0.25);
});

test('a foreign state refused by the user is refused again without a question', { timeout }, async (t) => {
  const state = await foreignState(t, 0.75);
  const setup = await startStateHost(t);
  const worker = await openPlugin(t, setup);
  worker.connection.send({ op: 'loadState', encodedState: state });
  await answerTrustBox(setup.sandbox, setup.host, 'Escape');
  await setup.host.waitForLine('WARNING: refusing to load state signed by denylisted key', { stream: 'stderr' });
  assert.match(setup.host.stderr.find((line) => line.startsWith('User set trust value')), / to 0$/);

  worker.connection.send({ op: 'loadState', encodedState: state });
  await setup.host.until(() => (count(setup.host.stderr, 'refusing to load state signed by denylisted key') === 2 ? true : undefined),
    'a second refusal', 10000);
  assert.equal((await trustBoxes(setup.sandbox, setup.host)).length, 0);
  assert.ok(Math.abs(await gainOf(worker) - 1) < 1e-4, 'the refused state did not reach the plug-in');
});

test('clearing the trust store from the tray empties it in the settings and in every worker', { timeout }, async (t) => {
  const state = await foreignState(t, 0.25);
  const setup = await startStateHost(t);
  const trusting = await openPlugin(t, setup);
  const first = await openPlugin(t, setup);
  const second = await openPlugin(t, setup);
  trusting.connection.send({ op: 'loadState', encodedState: state });
  await answerTrustBox(setup.sandbox, setup.host, 'Return');
  await waitForGain(trusting, 0.25);

  await chooseTrayItem(setup.sandbox, setup.host, 'Clear trust store');
  await waitUntil(() => /<TrustStore\/>/.test(fs.readFileSync(setup.sandbox.settingsPath, 'utf8')),
    'no empty trust store in the settings file', 10000);
  assert.doesNotMatch(fs.readFileSync(setup.sandbox.settingsPath, 'utf8'), /<PublicKey/);

  // Both workers had been told to trust the signer; now they ask again, with one box.
  first.connection.send({ op: 'loadState', encodedState: state });
  second.connection.send({ op: 'loadState', encodedState: state });
  await answerTrustBox(setup.sandbox, setup.host, 'Escape');
  await setup.host.until(() => (count(setup.host.stderr, 'refusing to load state signed by denylisted key') === 2 ? true : undefined),
    'two refusals', 10000);
  for (const worker of [first, second]) assert.ok(Math.abs(await gainOf(worker) - 1) < 1e-4, 'the state did not reach the plug-in');
});

test('loads beyond 32 waiting for one trust decision are refused with a warning; the answer still loads', { timeout }, async (t) => {
  const state = await foreignState(t, 0.25);
  const setup = await startStateHost(t);
  const worker = await openPlugin(t, setup);
  for (let i = 0; i < 40; ++i) worker.connection.send({ op: 'loadState', encodedState: state });
  const warning = 'WARNING: refusing to load VST state: 32 states are already waiting for a trust decision';
  await setup.host.until(() => (count(setup.host.stderr, warning) === 7 ? true : undefined),
    'seven refused loads', 20000);
  await answerTrustBox(setup.sandbox, setup.host, 'Return');
  await waitForGain(worker, 0.25);
});
