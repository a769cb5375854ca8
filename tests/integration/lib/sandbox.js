'use strict';
// A sandbox is one test's own user environment: a temporary HOME (which holds the settings
// and the host's single-instance lock), a runtime folder and, unless the test opts out, a
// session bus of its own with an unlocked gnome-keyring. Tests in different
// sandboxes can run in parallel. The X display is the test desktop's (scripts/test-desktop).
//
//   const sandbox = await Sandbox.create(t);
//   const host = sandbox.start();
//
// Everything the sandbox started is ended by process id when the test ends.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Program, runProgram, stopPid, processesWithEnvironment } = require('./processes');
const { Session, waitUntil } = require('./session');
const { xdotool, withDesktopInput, pressKeyIn } = require('./desktop');

const executable = process.env.VADEZI_EXECUTABLE ??
  path.resolve(__dirname, '..', '..', '..', 'build', 'nimbrel-vadezi');

// Where JUCE keeps the settings of an application called "Nimbrel Vadezi" on Linux.
const settingsRelativePath = path.join('.Nimbrel Vadezi', 'Nimbrel Vadezi.settings');

// The environment entry that marks a sandbox's processes; its value is the sandbox's folder.
const markerName = 'VADEZI_TEST_SANDBOX';

const keySeed = {
  label: 'Nimbrel/VadeziKeySeed',
  attributes: { 'xdg:schema': 'org.nimbrel.Vadezi.Credential', target: 'Nimbrel/VadeziKeySeed' },
};

function attributeArgs(attributes) {
  return Object.entries(attributes).flat();
}

function describeRun({ code, signal, stderr }) {
  return `status ${code}, signal ${signal}: ${stderr}`;
}

function xmlEscape(text) {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

class Sandbox {
  // Options: keyring (default true) gives the sandbox its own bus and keyring; without it
  // the test desktop's bus is used.
  static async create(t, { keyring = true } = {}) {
    const sandbox = new Sandbox();
    t.after(() => sandbox.close());
    await sandbox.init({ keyring });
    return sandbox;
  }

  constructor() {
    this.programs = [];
  }

  async init({ keyring }) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vadezi-test-'));
    this.home = path.join(this.dir, 'home');
    const runtime = path.join(this.dir, 'runtime');
    for (const dir of [this.home, runtime]) fs.mkdirSync(dir, { mode: 0o700 });

    // Every process started here inherits the marker, even one whose parent has gone.
    const env = { ...process.env, HOME: this.home, XDG_RUNTIME_DIR: runtime, [markerName]: this.dir };
    for (const name of ['XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME',
      'GNOME_KEYRING_CONTROL', 'NODE_TEST_CONTEXT', 'NODE_OPTIONS']) {
      delete env[name];
    }
    if (keyring) {
      this.session = await Session.start(env);
      this.env = this.session.env;
    } else {
      this.env = env;
    }
  }

  get settingsPath() {
    return path.join(this.home, settingsRelativePath);
  }

  // A bus address on which nobody listens.
  get unreachableBusAddress() {
    return `unix:path=${path.join(this.dir, 'nobody-listens')}`;
  }

  // Starts the executable (the build's, unless `file` names another, an installed one say)
  // in this sandbox. `env` entries override the sandbox's. A closed sandbox starts nothing:
  // whatever started it would run on unseen.
  start(args = [], { env = {}, file = executable } = {}) {
    if (this.closed) throw new Error(`the sandbox ${this.dir} has been closed`);
    const fullEnv = { ...this.env, ...env };
    const program = new Program(file, args, { env: fullEnv, name: 'nimbrel-vadezi' });
    this.programs.push(program);
    return program;
  }

  // Writes the settings file. Values that are XML elements are stored as child elements,
  // others as text, as JUCE's own PropertiesFile does.
  writeSettings(values) {
    const entries = Object.entries(values).map(([name, value]) => value.trimStart().startsWith('<')
      ? `  <VALUE name="${xmlEscape(name)}">\n    ${value}\n  </VALUE>`
      : `  <VALUE name="${xmlEscape(name)}" val="${xmlEscape(value)}"/>`);
    fs.mkdirSync(path.dirname(this.settingsPath), { recursive: true, mode: 0o700 });
    fs.writeFileSync(this.settingsPath,
      `<?xml version="1.0" encoding="UTF-8"?>\n\n<PROPERTIES>\n${entries.join('\n')}\n</PROPERTIES>\n`);
  }

  // secret-tool in this sandbox's session.
  async secretTool(args, { input, timeoutMs = 10000 } = {}) {
    if (!this.session) throw new Error('this sandbox has no keyring of its own');
    return runProgram('secret-tool', args, { env: this.env, input, timeoutMs });
  }

  // The key-seed record's text, or null when there is none. The keyring must be unlocked.
  async readKeySeed() {
    const result = await this.secretTool(['lookup', ...attributeArgs(keySeed.attributes)]);
    if (result.code === 0) return result.stdout;
    // secret-tool says nothing and exits with 1 when no record matches; a failure has a message.
    if (result.code === 1 && result.stdout === '' && result.stderr === '') return null;
    throw new Error(`secret-tool lookup failed: ${describeRun(result)}`);
  }

  // Every record whose target is the key seed's, whatever its schema: [{ label, secret, schema }].
  async keySeedRecords() {
    const result = await this.secretTool(['search', '--all', 'target', keySeed.attributes.target]);
    if (result.code !== 0) throw new Error(`secret-tool search failed: ${describeRun(result)}`);
    const records = [];
    for (const line of result.stdout.split('\n')) {
      if (line.startsWith('[')) records.push({});
      const match = line.match(/^(\w+) = (.*)$/);
      if (match && records.length > 0) records[records.length - 1][match[1]] = match[2];
    }
    return records;
  }

  // Stores `text` as the key-seed record, the way the application stores it.
  async writeKeySeed(text) {
    const result = await this.secretTool(
      ['store', `--label=${keySeed.label}`, ...attributeArgs(keySeed.attributes)], { input: text });
    if (result.code !== 0) throw new Error(`secret-tool store failed: ${result.stderr}`);
  }

  // Locks the default collection; reading it then needs an unlock prompt. Resolves once the
  // keyring itself says the collection is locked, so that a test of the locked case cannot
  // run against an open one.
  async lockKeyring() {
    const secrets = ['--session', '--print-reply', '--dest=org.freedesktop.secrets', '/org/freedesktop/secrets'];
    const alias = await runProgram('dbus-send',
      [...secrets, 'org.freedesktop.Secret.Service.ReadAlias', 'string:default'], { env: this.env });
    const collection = alias.stdout.match(/object path "([^"]+)"/)?.[1];
    if (!collection || collection === '/') throw new Error(`no default collection: ${alias.stdout}${alias.stderr}`);
    const locked = await runProgram('dbus-send',
      [...secrets, 'org.freedesktop.Secret.Service.Lock', `array:objpath:${collection}`], { env: this.env });
    if (locked.code !== 0) throw new Error(`locking failed: ${locked.stderr}`);
    const state = await runProgram('dbus-send',
      ['--session', '--print-reply', '--dest=org.freedesktop.secrets', collection, 'org.freedesktop.DBus.Properties.Get',
        'string:org.freedesktop.Secret.Collection', 'string:Locked'], { env: this.env });
    if (!/boolean true/.test(state.stdout)) throw new Error(`the keyring is not locked: ${state.stdout}${state.stderr}`);
  }

  // Unlocks the keyring again by restarting it with its password, as at the next login.
  async unlockKeyring() {
    await this.session.restartKeyring();
  }

  // While `program` runs, waits for the keyring's unlock prompt to show a window on the
  // display and cancels it with Escape. Resolves to the window's title; a program that ends
  // without a prompt, or no prompt in time, is an error: the outcome would then not be the
  // answer to a cancelled prompt.
  async cancelUnlockPrompt(program, { timeoutMs = 15000 } = {}) {
    const window = await waitUntil(async () => {
      if (!program.running) throw new Error(`ended with no unlock prompt shown: ${program.output()}`);
      const prompter = await this.session.pidOfName('org.gnome.keyring.SystemPrompter');
      if (prompter === undefined) return undefined;
      const [found] = await xdotool(this, ['search', '--onlyvisible', '--pid', String(prompter)]);
      return found;
    }, 'no unlock prompt appeared', timeoutMs);
    const [title = ''] = await xdotool(this, ['getwindowname', window]);
    await withDesktopInput(() => pressKeyIn(this, window, 'Escape'));
    return title.trim();
  }

  get marker() {
    return `${markerName}=${this.dir}`;
  }

  async close() {
    this.closed = true;
    for (const program of this.programs) await program.stop();
    await this.session?.stop();
    // Orphans: children of a host that was killed, say.
    for (const pid of processesWithEnvironment(this.marker)) await stopPid(pid);
    fs.rmSync(this.dir, { recursive: true, force: true });
    // The executable checks which thread runs its message-thread code and logs what it finds
    // elsewhere (workers' lines come through the host's output): a fault in any test.
    const offThread = this.programs.flatMap((program) => program.stderr.filter((line) => line.startsWith('Thread check failed: ')));
    if (offThread.length > 0) throw new Error(`code ran off its thread:\n${offThread.join('\n')}`);
  }
}

module.exports = { Sandbox, executable, keySeed };
