'use strict';
// A second, private display with a real panel from Debian: Xvfb, openbox and tint2 showing
// only its notification area at the bottom of the screen. Tests that need a panel of their own
// (to end and restart it) use it instead of the shared test desktop's notification area.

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

class PanelDesktop {
  // A display of its own for the test `t`, ended with it. `sandbox` gives the environment
  // (HOME, D-Bus) that programs on this display keep.
  static async start(t, sandbox) {
    const desktop = new PanelDesktop();
    desktop.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vadezi-panel-'));
    // -noreset: a server that starts over when its last client leaves turns away whoever
    // connects meanwhile (openbox, while the wait below polls with xprop).
    desktop.xvfb = new Program('Xvfb', ['-noreset', '-displayfd', '1', '-screen', '0', '1024x768x24', '-nolisten', 'tcp'], {});
    t.after(() => desktop.stop());
    const number = await desktop.xvfb.until(() => desktop.xvfb.stdout[0], 'Xvfb printed no display', 15000);
    // The display takes local clients only; no cookie, so that every client of the test finds it.
    desktop.env = { ...sandbox.env, DISPLAY: `:${number}`, XAUTHORITY: '' };
    desktop.windowManager = new Program('openbox', ['--sm-disable'], { env: desktop.env });
    await waitUntil(async () => (await runProgram('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env: desktop.env }))
      .stdout.includes('window id'), 'openbox did not start', 15000);
    fs.writeFileSync(path.join(desktop.dir, 'tint2rc'), panelConfig);
    await desktop.startPanel();
    return desktop;
  }

  // The object the tests' desktop helpers take for a sandbox: its environment names this display.
  get sandbox() {
    return { env: this.env };
  }

  async startPanel() {
    this.panel = new Program('tint2', ['-c', path.join(this.dir, 'tint2rc')], { env: this.env });
    await this.panel.until(() => [...this.panel.stdout, ...this.panel.stderr].some((line) => line.includes('systray started')) || undefined,
      'tint2 did not start its notification area', 15000);
  }

  async stopPanel() {
    await this.panel.stop();
  }

  async stop() {
    for (const program of [this.panel, this.windowManager, this.xvfb]) await program?.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

module.exports = { PanelDesktop };
