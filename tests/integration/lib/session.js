'use strict';
// A private D-Bus session bus with gnome-keyring-daemon serving the Secret Service on it,
// its login collection created and unlocked with a known password. The keyring files live
// under the HOME it is given.

const { setTimeout: sleep } = require('node:timers/promises');
const { Program, runProgram, stopPid } = require('./processes');

const keyringPassword = 'vadezi-test-keyring';

async function busCall(env, method, ...args) {
  const result = await runProgram('dbus-send', [
    '--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
    `org.freedesktop.DBus.${method}`, ...args,
  ], { env, timeoutMs: 5000 });
  return result.code === 0 ? result.stdout : undefined;
}

async function waitUntil(check, what, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value !== undefined && value !== false) return value; // null is an answer too
    if (Date.now() > deadline) throw new Error(`${what} within ${timeoutMs} ms`);
    await sleep(50);
  }
}

class Session {
  // `env` must already hold the sandbox's HOME and XDG_RUNTIME_DIR.
  static async start(env) {
    const session = new Session();
    session.bus = new Program('dbus-daemon',
      ['--session', '--nofork', '--nopidfile', '--print-address=1'], { env, name: 'dbus-daemon' });
    const address = await session.bus.until(() => session.bus.stdout[0], 'dbus-daemon printed no address', 10000);
    session.env = { ...env, DBUS_SESSION_BUS_ADDRESS: address };
    await session.startKeyring();
    return session;
  }

  async startKeyring() {
    // --unlock reads the password from standard input.
    this.keyring = new Program('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'],
      { env: this.env, input: keyringPassword });
    await waitUntil(async () => {
      if (!this.keyring.running) throw new Error(`gnome-keyring-daemon ended: ${this.keyring.output()}`);
      const reply = await busCall(this.env, 'NameHasOwner', 'string:org.freedesktop.secrets');
      return reply?.includes('boolean true');
    }, 'the keyring did not appear on the bus', 10000);
  }

  // Ends the keyring and starts it again, as at the next login: the collection is unlocked.
  async restartKeyring() {
    await this.keyring.stop();
    await waitUntil(async () => {
      const reply = await busCall(this.env, 'NameHasOwner', 'string:org.freedesktop.secrets');
      return reply?.includes('boolean false');
    }, 'the keyring stayed on the bus', 5000);
    await this.startKeyring();
  }

  // Process ids of the bus's clients: they include services the bus started on demand,
  // such as the unlock prompter, which are not our children.
  async clientPids() {
    const names = await busCall(this.env, 'ListNames');
    const pids = [];
    for (const [, name] of (names ?? '').matchAll(/string "(:[^"]+)"/g)) {
      const reply = await busCall(this.env, 'GetConnectionUnixProcessID', `string:${name}`);
      const match = reply?.match(/uint32 (\d+)/);
      if (match) pids.push(Number(match[1]));
    }
    return pids;
  }

  async pidOfName(name) {
    const reply = await busCall(this.env, 'GetConnectionUnixProcessID', `string:${name}`);
    const match = reply?.match(/uint32 (\d+)/);
    return match ? Number(match[1]) : undefined;
  }

  async stop() {
    const own = new Set([this.bus.pid, this.keyring?.pid]);
    for (const pid of await this.clientPids().catch(() => [])) {
      if (!own.has(pid) && pid !== process.pid) await stopPid(pid);
    }
    await this.keyring?.stop();
    await this.bus.stop();
  }
}

module.exports = { Session, busCall, waitUntil };
