// The tray icon's menu as the status bar sees it: a stand-in
// StatusNotifierWatcher on the private session bus lets the indicator
// register, and the menu is read and clicked over com.canonical.dbusmenu.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer as createHttpServer } from 'node:http';
import { createServer } from 'node:net';

import { DEFAULT_KEY, start as startFakeService } from '../fake-service/client.mjs';
import { freePort, openWindow } from './lib/webdriver.mjs';
import { exited, newUser, startInstance, visibleWindows } from './lib/program.mjs';
import { installRecordingOpener } from './lib/opener.mjs';
import { StatusBar, until } from './lib/tray.mjs';

const LABELS = [
  'Show/Hide ShotHarbor', 'Just Ask  Ctrl+Shift+A', '-',
  'Capture Screen  Ctrl+Shift+C', 'Capture Region  Ctrl+Shift+R', 'Screenshot Window  Ctrl+Shift+W',
  'Record Screen Video  Ctrl+Shift+V', '-', 'Open Library', 'Preferences...', '-',
  'Check for Updates\u2026', 'Reveal Log Folder', 'Copy Recent Logs', '-', 'Quit ShotHarbor',
];

describe('tray menu', () => {
  let bar;
  let service;
  let releases;
  let probe;
  let app;
  let item;
  let openedUrl;

  const click = (label, it = item) => bar.click(it, label);
  const events = () => app.session.execute(() => window.__events);

  before(async () => {
    bar = await StatusBar.start();

    service = await startFakeService({ quiet: true });
    releases = createHttpServer((_, res) =>
      res.end(JSON.stringify({ version: '9.9.9', url: 'https://example.com/download' })));
    await new Promise((done) => releases.listen(0, '127.0.0.1', done));
    const user = newUser();
    const probePort = await freePort();
    Object.assign(user.env, service.env(), {
      SHOTHARBOR_PROBE_ADDR: `127.0.0.1:${probePort}`,
      SHOTHARBOR_RELEASE_MANIFEST_URL: `http://127.0.0.1:${releases.address().port}/latest.json`,
    });
    probe = createServer((socket) => socket.destroy());
    await new Promise((done) => probe.listen(probePort, '127.0.0.1', done));
    openedUrl = installRecordingOpener(user);
    app = await openWindow(user.env);
    assert.deepEqual(await app.invoke('save_api_key', { apiKey: DEFAULT_KEY }), { ok: true, value: null });
    await app.session.executeAsync(async (done) => {
      window.__events = [];
      for (const name of ['show-quick-ask', 'show-recording', 'open-settings', 'capture-status']) {
        await window.__SHOTHARBOR_BRIDGE__.listen(name, (e) => window.__events.push([name, e.payload]));
      }
      done(true);
    });
    item = await bar.item(1);
  });
  after(async () => {
    await app?.close();
    bar?.stop();
    releases?.close();
    await new Promise((done) => probe?.close(done));
    await service?.stop();
  });

  test('labels and separators in order, the tooltip as title', () => {
    const { title, rows } = bar.layout(item);
    assert.equal(title, 'ShotHarbor');
    assert.deepEqual(rows.map(([, type, label]) => (type === 'separator' ? '-' : label)), LABELS);
  });

  test('the middle click and the first entry toggle the window', async () => {
    assert.deepEqual(visibleWindows(), []);
    bar.middleClick(item);
    await until(() => visibleWindows().length === 1, 'the window to show');
    click('Show/Hide ShotHarbor');
    await until(() => visibleWindows().length === 0, 'the window to hide');
  });

  test('a minimised window counts as hidden: the middle click and Show/Hide bring it back', async () => {
    for (const [name, toggle] of [['middle click', () => bar.middleClick(item)], ['Show/Hide', () => click('Show/Hide ShotHarbor')]]) {
      if (visibleWindows().length === 0) {
        toggle();
        await until(() => visibleWindows().length === 1, 'the window to show');
      }
      // Unmapped by someone else, as a window manager minimises it.
      execFileSync('xdotool', ['windowunmap', visibleWindows()[0]]);
      await until(() => visibleWindows().length === 0, 'the window to be minimised');
      toggle();
      await until(() => visibleWindows().length === 1, `${name} to bring the minimised window back`);
    }
    click('Show/Hide ShotHarbor');
    await until(() => visibleWindows().length === 0, 'the window to hide');
  });

  test('quick ask, recording and preferences emit their event and show the window', async () => {
    for (const [label, event] of [
      ['Just Ask  Ctrl+Shift+A', 'show-quick-ask'],
      ['Record Screen Video  Ctrl+Shift+V', 'show-recording'],
      ['Preferences...', 'open-settings'],
    ]) {
      click(label);
      await until(async () => (await events()).some(([name]) => name === event), event);
    }
    await until(() => visibleWindows().length === 1, 'the window');
  });

  test('a capture reaches the service; the library opens; updates are checked; logs are copied', async () => {
    const since = (await service.requests({ bodies: false })).at(-1)?.seq ?? 0;
    click('Capture Screen  Ctrl+Shift+C');
    await service.waitFor({ method: 'POST', path: '/api/v1/capture-file', since });

    click('Open Library');
    assert.equal(await openedUrl(), `${service.url}/dashboard`);

    click('Check for Updates\u2026');
    await until(
      async () => (await events()).some(([name, p]) => name === 'capture-status' && p.message === 'Update available: v9.9.9'),
      'the update message',
    );

    click('Copy Recent Logs');
    await until(() => {
      try {
        return /ShotHarbor desktop starting/.test(execFileSync('xclip', ['-selection', 'clipboard', '-o'], { timeout: 2000 }).toString());
      } catch {
        return false;
      }
    }, 'the logs on the clipboard');
  });

  test('quit ends the program with exit code 0', async () => {
    const user = newUser();
    const child = await startInstance(user, ['--autostart']);
    click('Quit ShotHarbor', await bar.item(2));
    assert.equal(await exited(child), 0);
  });
});
