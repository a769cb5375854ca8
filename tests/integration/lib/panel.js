'use strict';
// A second, private display with a real panel from Debian: Xvfb, openbox and either tint2
// showing only its notification area at the bottom of the screen (an XEmbed tray), or
// xfce4-panel with only its status tray at the top (a StatusNotifierWatcher and host over the
// sandbox's session bus, and an XEmbed tray too). Tests that need a panel of their own (to end
// and restart it) use it instead of the shared test desktop's notification area.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Program, runProgram } = require('./processes');
const { waitUntil } = require('./session');

const panelConfig = `panel_items = S
panel_size = 100% 30
panel_position = bottom center horizontal
panel_background_id = 1
rounded = 0
border_width = 0
background_color = #203040 100
systray_padding = 4 4 4
systray_icon_size = 24
`;

// xfce4-panel's settings, as xfconf keeps them: one panel at the top holding the status tray.
const xfcePanelConfig = `<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
`;

const watcherName = 'org.kde.StatusNotifierWatcher';

class PanelDesktop {
  // A display of its own for the test `t`, ended with it. `sandbox` gives the environment
  // (HOME, D-Bus) that programs on this display keep; `panel` is 'tint2', 'xfce4-panel' or
  // 'none' (a desktop without anywhere for a tray icon, as GNOME's without its extension).
  // `windowManager` is 'openbox', 'xfwm4' (Xfce's) or false for none.
  static async start(t, sandbox, { panel = 'tint2', windowManager = 'openbox' } = {}) {
    const desktop = new PanelDesktop();
    desktop.kind = panel;
    desktop.home = sandbox.home;
    desktop.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vadezi-panel-'));
    // -noreset: a server that starts over when its last client leaves turns away whoever
    // connects meanwhile (openbox, while the wait below polls with xprop).
    desktop.xvfb = new Program('Xvfb', ['-noreset', '-displayfd', '1', '-screen', '0', '1024x768x24', '-nolisten', 'tcp'], {});
    t.after(() => desktop.stop());
    const number = await desktop.xvfb.until(() => desktop.xvfb.stdout[0], 'Xvfb printed no display', 15000);
    // The display takes local clients only; no cookie, so that every client of the test finds it.
    desktop.env = { ...sandbox.env, DISPLAY: `:${number}`, XAUTHORITY: '' };
    if (!windowManager) {
      await waitUntil(async () => (await runProgram('xprop', ['-root'], { env: desktop.env })).code === 0, 'Xvfb did not start', 15000);
      return desktop;
    }
    desktop.windowManager = windowManager === 'openbox'
      ? new Program('openbox', ['--sm-disable'], { env: desktop.env })
      : new Program('xfwm4', ['--compositor=off'], { env: desktop.env });
    await waitUntil(async () => (await runProgram('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env: desktop.env }))
      .stdout.includes('window id'), `${windowManager} did not start`, 15000);
    if (panel === 'none') return desktop;
    if (panel === 'tint2') {
      fs.writeFileSync(path.join(desktop.dir, 'tint2rc'), panelConfig);
    } else {
      const folder = path.join(desktop.home, '.config', 'xfce4', 'xfconf', 'xfce-perchannel-xml');
      fs.mkdirSync(folder, { recursive: true });
      fs.writeFileSync(path.join(folder, 'xfce4-panel.xml'), xfcePanelConfig);
    }
    await desktop.startPanel();
    return desktop;
  }

  // Whether the sandbox's bus has a StatusNotifierWatcher now.
  async hasWatcher() {
    const result = await runProgram('gdbus', ['call', '--session', '-d', 'org.freedesktop.DBus', '-o', '/org/freedesktop/DBus',
      '-m', 'org.freedesktop.DBus.NameHasOwner', watcherName], { env: this.env });
    return /true/.test(result.stdout);
  }

  // The items the watcher lists ("<bus name>/<path>" or a bus name each).
  async registeredItems() {
    const result = await runProgram('gdbus', ['call', '--session', '-d', watcherName, '-o', '/StatusNotifierWatcher',
      '-m', 'org.freedesktop.DBus.Properties.Get', watcherName, 'RegisteredStatusNotifierItems'], { env: this.env });
    return [...result.stdout.matchAll(/'([^']*)'/g)].map((match) => match[1]);
  }

  // The object the tests' desktop helpers take for a sandbox: its environment names this display.
  get sandbox() {
    return { env: this.env };
  }

  async startPanel() {
    if (this.kind === 'tint2') {
      this.panel = new Program('tint2', ['-c', path.join(this.dir, 'tint2rc')], { env: this.env });
      await this.panel.until(() => [...this.panel.stdout, ...this.panel.stderr].some((line) => line.includes('systray started')) || undefined,
        'tint2 did not start its notification area', 15000);
    } else {
      // Without the check for a window manager of Xfce's own, which would ask on screen.
      this.panel = new Program('xfce4-panel', ['--disable-wm-check'], { env: this.env });
      await waitUntil(() => this.hasWatcher(), 'xfce4-panel did not start its status tray', 15000);
    }
  }

  async stopPanel() {
    await this.panel.stop();
    if (this.kind !== 'tint2') await waitUntil(async () => !(await this.hasWatcher()), 'the status tray gone with xfce4-panel', 10000);
  }

  async stop() {
    for (const program of [this.panel, this.windowManager, this.xvfb]) await program?.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

module.exports = { PanelDesktop };
