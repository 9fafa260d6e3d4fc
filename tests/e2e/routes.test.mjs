// The views reached the way a user reaches them while the window is hidden
// in the tray: the tray menu's entries clicked over D-Bus and the default
// global shortcuts pressed with xdotool, each bringing up its view at its
// size with its main text, against the fake service. A switch asked for
// while a recording runs waits until the recording has ended; while the
// first-run guide is open it keeps the window, and the tray brings it back.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:net';

import { DEFAULT_KEY, start as startFakeService } from '../fake-service/client.mjs';
import { freePort } from './lib/webdriver.mjs';
import { newUser, sleep, visibleWindows } from './lib/program.mjs';
import { StatusBar, until } from './lib/tray.mjs';
import { openUi, seedSettings } from './lib/ui.mjs';

const ESCAPE = '\uE00C';

// What a user sees of each view, and how they leave it for the panel.
const PANEL = { size: [320, 500], text: ['[data-testid="menubar-view"] h1', 'ShotHarbor'] };
const VIEWS = {
  'quick ask': {
    size: [560, 480],
    text: ['[data-testid="quick-ask-view"] h2', 'Try asking'],
    leave: (ui) => ui.type('input[aria-label="Question"]', ESCAPE),
  },
  recording: {
    size: [320, 460],
    text: ['[data-testid="recording-title"]', 'Screen Recording'],
    leave: (ui) => ui.click('[data-testid="recording-view"] button', 'Cancel'),
  },
  settings: {
    size: [320, 540],
    text: ['[data-testid="settings-view"] h1', 'Settings'],
    leave: (ui) => ui.click('[aria-label="Back"]'),
  },
  panel: { ...PANEL, leave: async () => {} },
};

const xdotool = (...args) => execFileSync('xdotool', args.map(String));
const tray = (label) => [`tray "${label}"`, (bar, item) => bar.click(item, label)];
const keys = (combination) => [combination, () => xdotool('key', combination)];

// Every route to a view that the tray and the default shortcuts offer.
const ROUTES = [
  [...tray('Just Ask  Ctrl+Shift+A'), 'quick ask'],
  [...keys('ctrl+shift+a'), 'quick ask'],
  [...tray('Record Screen Video  Ctrl+Shift+V'), 'recording'],
  [...keys('ctrl+shift+v'), 'recording'],
  [...tray('Preferences...'), 'settings'],
  [...tray('Show/Hide ShotHarbor'), 'panel'],
  ['a middle click on the icon', (bar, item) => bar.middleClick(item), 'panel'],
];

async function shows(ui, { size, text: [selector, text] }) {
  await until(() => visibleWindows().length === 1, 'the window to show', 15_000);
  await ui.find(selector, text);
  await ui.waitForSize(...size);
}

// Records the named events as the page hears them; answers a reader of them.
async function listen(ui, names) {
  await ui.session.executeAsync(async (names, done) => {
    window.__events = [];
    for (const name of names) await window.__SHOTHARBOR_BRIDGE__.listen(name, () => window.__events.push(name));
    done(true);
  }, names);
  return () => ui.session.execute(() => window.__events);
}

// A view switch the page heard and was to leave alone: given the time to
// have happened, what is shown is still `view`.
async function stays(ui, events, count, view) {
  await until(async () => (await events()).length === count, `${count} events`);
  await sleep(1000);
  await ui.find(...view.text, { timeout: 1000 });
  await ui.waitForSize(...view.size);
}

async function hide(ui) {
  await ui.click('[aria-label="Close window"]');
  await until(() => visibleWindows().length === 0, 'the window to hide');
}

// A probe address that answers, so the program counts itself online.
async function onlineProbe(user) {
  const port = await freePort();
  const probe = createServer((socket) => socket.destroy());
  await new Promise((done) => probe.listen(port, '127.0.0.1', done));
  user.env.SHOTHARBOR_PROBE_ADDR = `127.0.0.1:${port}`;
  return probe;
}

let bar;
before(async () => {
  bar = await StatusBar.start();
});
after(() => bar?.stop());

describe('views reached from the tray and the shortcuts', () => {
  let service;
  let probe;
  let ui;
  let item;

  before(async () => {
    service = await startFakeService({ quiet: true });
    const user = newUser();
    Object.assign(user.env, service.env());
    probe = await onlineProbe(user);
    seedSettings(user);
    // Started as a user starts it once the guide is done: in the tray.
    const registered = bar.items.length;
    ui = await openUi(user, { present: false });
    item = await bar.item(registered + 1);
    await ui.session.executeAsync((key, done) => window.__SHOTHARBOR_BRIDGE__.invoke('save_api_key', { apiKey: key }).then(done, done), DEFAULT_KEY);
  });

  after(async () => {
    await ui?.close();
    await new Promise((done) => probe?.close(done));
    await service?.stop();
  });

  for (const [route, press, name] of ROUTES) {
    test(`${route} shows the ${name} view at ${VIEWS[name].size.join('×')}`, async () => {
      assert.deepEqual(visibleWindows(), []);
      await press(bar, item);
      await shows(ui, VIEWS[name]);
      await VIEWS[name].leave(ui);
      await shows(ui, PANEL);
      await hide(ui);
    });
  }

  test('with "Annotate before save" on, a screen capture from the tray or its shortcut opens the editor wholly on the screen', async () => {
    const editor = { size: [640, 520], text: ['[data-testid="annotation-view"] button', 'Save'] };
    await ui.session.executeAsync(async (done) => {
      const bridge = window.__SHOTHARBOR_BRIDGE__;
      const settings = await bridge.invoke('get_settings', {});
      await bridge.invoke('update_settings', { settings: { ...settings, annotateBeforeSave: true } });
      done(true);
    });
    for (const [route, press] of [tray('Capture Screen  Ctrl+Shift+C'), keys('ctrl+shift+c')]) {
      assert.deepEqual(visibleWindows(), [], route);
      await press(bar, item);
      await shows(ui, editor);
      // Grown from the panel's place near the tray, the editor has moved left
      // as far as needed to show Save.
      await ui.assertOnScreen(...editor.text);
      await ui.click('[data-testid="annotation-view"] button', 'Cancel');
      await shows(ui, PANEL);
      await hide(ui);
    }
    // Brought up from the tray again, the panel is back at its place near the
    // tray, not where the editor left the window.
    await tray('Show/Hide ShotHarbor')[1](bar, item);
    await shows(ui, PANEL);
    const { left, top } = ui.placement();
    assert.deepEqual([left, top], [(ui.screenSize().width - PANEL.size[0]) / 2 + 200, 24]);
    await hide(ui);
    await ui.session.executeAsync(async (done) => {
      const bridge = window.__SHOTHARBOR_BRIDGE__;
      const settings = await bridge.invoke('get_settings', {});
      await bridge.invoke('update_settings', { settings: { ...settings, annotateBeforeSave: false } });
      done(true);
    });
  });

  test('while a recording runs, the tray and a shortcut wait for it to end', async () => {
    const events = await listen(ui, ['show-quick-ask', 'open-settings']);
    xdotool('key', 'ctrl+shift+v');
    await shows(ui, VIEWS.recording);
    await ui.click('[role="switch"]', 'Include microphone audio');
    await ui.find('[role="switch"]', 'No audio');
    await ui.click('button', 'Start Recording');
    const recording = { size: VIEWS.recording.size, text: ['[data-testid="recording-title"]', 'Recording'] };
    await ui.find(...recording.text, { timeout: 20_000 });

    const since = (await service.requests({ bodies: false })).at(-1)?.seq ?? 0;
    bar.click(item, 'Preferences...');
    xdotool('key', 'ctrl+shift+a');
    await stays(ui, events, 2, recording);
    await ui.find('[aria-label="Stop and Save"]', null);

    await ui.click('[aria-label="Stop and Save"]');
    await service.waitFor({ method: 'POST', path: '/api/v1/capture-file', since, timeoutMs: 60_000 });
    // The last switch asked for is the one shown once the recording is saved.
    await shows(ui, VIEWS['quick ask']);
    await VIEWS['quick ask'].leave(ui);
    await shows(ui, PANEL);
  });
});

describe('the first-run guide from the tray and the shortcuts', () => {
  let ui;
  let item;

  before(async () => {
    const user = newUser();
    // A first start brings up the guide by itself.
    const registered = bar.items.length;
    ui = await openUi(user, { present: false });
    item = await bar.item(registered + 1);
  });

  after(async () => {
    await ui?.close();
  });

  test('the guide keeps the window through view switches; hidden, the tray brings it back', async () => {
    const guide = { size: [420, 620], text: ['[data-testid="onboarding"] h1', 'Welcome'] };
    await shows(ui, guide);
    const events = await listen(ui, ['show-quick-ask', 'open-settings', 'show-recording']);
    const presses = [() => xdotool('key', 'ctrl+shift+a'), () => bar.click(item, 'Preferences...'), () => xdotool('key', 'ctrl+shift+v')];
    for (const [index, press] of presses.entries()) {
      press();
      await stays(ui, events, index + 1, guide);
    }
    bar.click(item, 'Show/Hide ShotHarbor');
    await until(() => visibleWindows().length === 0, 'the window to hide');
    bar.click(item, 'Show/Hide ShotHarbor');
    await shows(ui, guide);
    // Done with the guide, the panel is shown at its own size.
    await ui.click('button', 'Skip');
    await shows(ui, PANEL);
  });
});
