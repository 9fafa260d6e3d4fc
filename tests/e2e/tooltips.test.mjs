// Tooltips in the real window, drawn by the system over it: one whose element
// went with its view goes too, though the pointer stands still (it used to
// stay over the next view for half a minute, until the pointer moved).

import { after, before, describe, test } from 'node:test';
import { execFileSync } from 'node:child_process';

import { newUser } from './lib/program.mjs';
import { until } from './lib/tray.mjs';
import { openUi, seedSettings } from './lib/ui.mjs';

const xdotool = (...args) => execFileSync('xdotool', args.map(String)).toString();

// The tooltip windows on screen: override-redirect windows that the toolkit
// types as tooltips.
function tooltipsShown() {
  const tree = execFileSync('xwininfo', ['-root', '-children']).toString();
  return [...tree.matchAll(/^\s+(0x[0-9a-f]+)/gm)]
    .map((m) => m[1])
    .filter((id) => {
      try {
        const type = execFileSync('xprop', ['-id', id, '_NET_WM_WINDOW_TYPE'], { stdio: ['ignore', 'pipe', 'ignore'] }).toString();
        return type.includes('_NET_WM_WINDOW_TYPE_TOOLTIP') && execFileSync('xwininfo', ['-id', id]).toString().includes('IsViewable');
      } catch {
        return false; // gone meanwhile
      }
    });
}

describe('tooltips', () => {
  let ui;
  before(async () => {
    const user = newUser();
    seedSettings(user);
    ui = await openUi(user);
  });
  after(async () => {
    await ui?.close();
  });

  test("a view's tooltip goes when a backend event switches the view under a still pointer", async () => {
    await ui.click('[aria-label="Settings"]');
    await ui.waitForSize(320, 540);
    const back = await ui.find('[aria-label="Back"]', null);
    const box = await ui.session.command('GET', `/element/${back}/rect`);
    const placed = ui.placement();
    xdotool('mousemove', Math.round(placed.left + box.x + box.width / 2), Math.round(placed.top + box.y + box.height / 2));
    await until(() => tooltipsShown().length === 1, 'the "Back" tooltip', 10_000);
    // As the shortcut's event does it: no key or pointer reaches the window.
    await ui.session.execute(() => window.__SHOTHARBOR_BRIDGE__.__deliver('show-quick-ask', 'null'));
    await ui.waitForSize(560, 480);
    await until(() => tooltipsShown().length === 0, 'the tooltip to go with its view', 5_000);
  });
});
