// The microphone warm-up in the real window: it loads the media stack into
// the web process (memory, and most of a second of the page's thread), so a
// start whose window stays hidden must not run it; showing quick ask does.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import { newUser, runningInstances } from './lib/program.mjs';
import { until } from './lib/tray.mjs';
import { descendants } from './lib/webdriver.mjs';
import { openUi, seedSettings } from './lib/ui.mjs';
import { MIC } from './lib/voice.mjs';

// The media plugins mapped by the program's web processes.
function mediaPluginsMapped(user) {
  const [program] = runningInstances(user);
  assert.ok(program, 'the program runs');
  return descendants(program).some((pid) => {
    try {
      return readFileSync(`/proc/${pid}/maps`, 'utf8').includes('/gstreamer-1.0/');
    } catch {
      return false; // gone meanwhile
    }
  });
}

describe('the microphone warm-up', () => {
  let ui;
  let user;
  before(async () => {
    user = newUser();
    seedSettings(user);
    ui = await openUi(user, { present: false });
  });
  after(async () => {
    await ui?.close();
  });

  test('does not run at a hidden start; runs once quick ask is shown', async () => {
    await ui.session.waitFor(() => !!document.querySelector('[data-testid="menubar-view"]'), { what: 'the panel' });
    // One more turn of the page: a warm-up at the panel's mount has run by then.
    assert.equal(await ui.session.execute(() => document.visibilityState), 'hidden');
    assert.equal(mediaPluginsMapped(user), false, 'the media stack was loaded at a hidden start');

    await ui.session.execute(() => window.__SHOTHARBOR_BRIDGE__.__deliver('show-quick-ask', 'null'));
    await ui.find(MIC, null);
    await until(() => mediaPluginsMapped(user), 'the warm-up to load the media stack', 15_000);
  });
});
