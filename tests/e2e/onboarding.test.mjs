// The first-run guide in the real window: its nine steps at their sizes, the
// browser step against the real extension setup, and the stored finish; the
// window stays centred through the steps and ends at the panel's size.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import { APP_ID, newUser, sleep } from './lib/program.mjs';
import { openUi } from './lib/ui.mjs';

const STEPS = [
  ['Welcome', 420, 620],
  ['Account', 360, 560],
  ['Browser extensions', 400, 620],
  ['Open at login', 360, 560],
  ['Screen capture', 360, 560],
  ['Microphone', 360, 560],
  ['Alerts & location', 360, 560],
  ['Shortcuts', 360, 560],
  ['All set', 360, 560],
];

// The guide is presented in the middle of the screen and stays there while
// each step resizes it (to within the half point of an odd difference).
async function waitCentred(ui, width, height) {
  const screen = ui.screenSize();
  const deadline = Date.now() + 10_000;
  let placed;
  while (Date.now() < deadline) {
    placed = ui.placement();
    const centre = [placed.left + placed.width / 2, placed.top + placed.height / 2];
    if (placed.width === width && placed.height === height && Math.abs(centre[0] - screen.width / 2) <= 1 && Math.abs(centre[1] - screen.height / 2) <= 1) return;
    await sleep(100);
  }
  assert.fail(`the window at ${width}×${height} is not centred on the ${screen.width}×${screen.height} screen: ${JSON.stringify(placed)}`);
}

describe('first-run guide', () => {
  let user;
  let ui;

  before(async () => {
    user = newUser();
    user.env.SHOTHARBOR_CHROME_EXTENSION_ID = 'abcdefghijklmnopabcdefghijklmnop';
    // A first start presents the guide by itself.
    ui = await openUi(user, { present: false });
  });

  after(async () => {
    await ui?.close();
  });

  test('nine steps, each at its size; the browser step registers the native host', async () => {
    for (const [index, [title, width, height]] of STEPS.entries()) {
      await ui.find('h1', title);
      assert.equal(await ui.text('[data-testid="onboarding"] p'), `Step ${index + 1} of 9`);
      await ui.waitForSize(width, height);
      await waitCentred(ui, width, height);
      if (title === 'Browser extensions') {
        await ui.find('[data-testid="browser-rows"] button', 'ChromiumNot detected');
        assert.equal(await ui.session.execute(() => document.querySelector('[aria-label="Chromium"]').getAttribute('aria-checked')), 'true');
        // No store pages: they would open a real browser here.
        await ui.click('[aria-label="Open store pages"]');
        await ui.click('button', 'Configure selected browsers');
        await ui.find('p', 'Applied. Complete the install in each browser window that opened.');
        await ui.screenshot('onboarding-3');
        assert.ok(existsSync(join(user.env.XDG_CONFIG_HOME, 'chromium/NativeMessagingHosts', `${APP_ID}.json`)));
      }
      if (index === 0 || title === 'Shortcuts') {
        await ui.screenshot(`onboarding-${index + 1}`);
      }
      if (index < STEPS.length - 1) await ui.click('button', 'Continue');
    }
    await ui.click('button', 'Start using ShotHarbor');
    await ui.find('[data-testid="menubar-view"] h1', 'ShotHarbor');
    // The panel at its own size, where the guide stood.
    await ui.waitForSize(320, 500);
    await waitCentred(ui, 320, 500);
    assert.equal(JSON.parse(readFileSync(user.configFile, 'utf8')).settings.onboardingComplete, true);
  });
});
