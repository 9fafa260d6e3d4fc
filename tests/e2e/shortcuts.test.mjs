// The global shortcuts of the real program under Xvfb, pressed with xdotool
// against the fake service: each default does its action (with NumLock on
// too), a held key starts one capture, a settings change moves a grab, and a
// combination another program holds is skipped while the others work.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:net';

import { DEFAULT_KEY, start as startFakeService } from '../fake-service/client.mjs';
import { freePort, openWindow, runsBelow } from './lib/webdriver.mjs';
import { newUser, sleep, visibleWindows } from './lib/program.mjs';

const UPLOAD = '/api/v1/capture-file';
const xdotool = (...args) => execFileSync('xdotool', args.map(String));

// Another X client that grabs one combination and says when it got it.
const OTHER_CLIENT = `
import sys
from Xlib import X, XK, display
d = display.Display()
root = d.screen().root
code = d.keysym_to_keycode(XK.string_to_keysym(sys.argv[1]))
for extra in (0, X.LockMask, X.Mod2Mask, X.LockMask | X.Mod2Mask):
    root.grab_key(code, X.ControlMask | X.Mod1Mask | extra, False, X.GrabModeAsync, X.GrabModeAsync)
d.sync()
print("grabbed", flush=True)
while True:
    if d.next_event().type == X.KeyPress:
        print("pressed", flush=True)
`;

describe('global shortcuts', () => {
  let service;
  let app;
  let invoke;
  let pid;
  let probe;
  let other;
  let otherOutput = '';

  const settings = async (change) => {
    const current = (await invoke('get_settings')).value;
    const shortcuts = { ...current.shortcuts, ...change };
    assert.deepEqual(await invoke('update_settings', { settings: { ...current, shortcuts } }), { ok: true, value: null });
  };
  const listen = () =>
    app.session.executeAsync(async (done) => {
      window.__events = [];
      for (const name of ['show-quick-ask', 'show-recording']) {
        await window.__SHOTHARBOR_BRIDGE__.listen(name, (e) => window.__events.push(name));
      }
      done(true);
    });
  const events = () => app.session.execute(() => window.__events);
  const lastSeq = async () => (await service.requests({ bodies: false })).at(-1)?.seq ?? 0;
  const uploadsSince = async (since) => (await service.requests({ method: 'POST', path: UPLOAD, since, bodies: false })).length;
  const maimRuns = () => runsBelow(pid, 'maim');
  const until = async (check, what, ms = 8000) => {
    for (let waited = 0; waited < ms; waited += 50) {
      if (await check()) return;
      await sleep(50);
    }
    assert.fail(`timed out waiting for ${what}`);
  };
  // A press that starts one screen capture, which reaches the service.
  const screenCaptureOn = async (keys) => {
    const since = await lastSeq();
    xdotool('key', keys);
    await service.waitFor({ method: 'POST', path: UPLOAD, since });
  };

  before(async () => {
    service = await startFakeService({ quiet: true });
    const user = newUser();
    const probePort = await freePort();
    Object.assign(user.env, service.env(), { SHOTHARBOR_PROBE_ADDR: `127.0.0.1:${probePort}` });
    probe = createServer((socket) => socket.destroy());
    await new Promise((done) => probe.listen(probePort, '127.0.0.1', done));
    app = await openWindow(user.env);
    invoke = app.invoke;
    pid = Number(readFileSync(user.pidFile, 'utf8').trim());
    assert.deepEqual(await invoke('save_api_key', { apiKey: DEFAULT_KEY }), { ok: true, value: null });
    await listen();
  });
  after(async () => {
    other?.kill();
    await new Promise((done) => probe?.close(done));
    await app?.close();
    await service?.stop();
  });

  test('quick ask and recording emit their event and show the window', async () => {
    assert.deepEqual(visibleWindows(), []);
    xdotool('key', 'ctrl+shift+a');
    await until(async () => (await events()).includes('show-quick-ask'), 'show-quick-ask');
    await until(() => visibleWindows().length === 1, 'the window');
    xdotool('key', 'ctrl+shift+v');
    await until(async () => (await events()).includes('show-recording'), 'show-recording');
  });

  test('screen captures, region and window start a selection', async () => {
    await screenCaptureOn('ctrl+shift+c');
    for (const keys of ['ctrl+shift+r', 'ctrl+shift+w']) {
      xdotool('key', keys);
      await until(maimRuns, `the selection of ${keys}`);
      await until(() => {
        xdotool('key', 'Escape');
        return !maimRuns();
      }, `the end of the selection of ${keys}`);
    }
  });

  test('the shortcuts work with NumLock on', async () => {
    xdotool('key', 'Num_Lock');
    try {
      await screenCaptureOn('ctrl+shift+c');
    } finally {
      xdotool('key', 'Num_Lock');
    }
  });

  test('a key held for 1.5 s starts one capture', async () => {
    const since = await lastSeq();
    xdotool('keydown', 'ctrl+shift+c');
    await sleep(1500);
    xdotool('keyup', 'ctrl+shift+c');
    await service.waitFor({ method: 'POST', path: UPLOAD, since });
    await sleep(1500);
    assert.equal(await uploadsSince(since), 1);
  });

  test('update_settings moves a grab; the first match wins', async () => {
    await settings({ captureScreen: 'Ctrl+Alt+S' });
    const since = await lastSeq();
    xdotool('key', 'ctrl+shift+c');
    await screenCaptureOn('ctrl+alt+s');
    await sleep(500);
    assert.equal(await uploadsSince(since), 1, 'the old combination is dead');

    // Quick ask comes before the screen capture when both name one key.
    await settings({ quickAsk: 'Ctrl+Alt+S' });
    await listen();
    const before = await lastSeq();
    xdotool('key', 'ctrl+alt+s');
    await until(async () => (await events()).includes('show-quick-ask'), 'show-quick-ask');
    await sleep(500);
    assert.equal(await uploadsSince(before), 0);
    await settings({ quickAsk: 'CommandOrControl+Shift+A', captureScreen: 'CommandOrControl+Shift+C' });
  });

  test('a combination another program holds is skipped; the others work', async () => {
    other = spawn('/usr/bin/python3', ['-c', OTHER_CLIENT, 'k'], { stdio: ['ignore', 'pipe', 'inherit'] });
    other.stdout.on('data', (chunk) => (otherOutput += chunk));
    await until(() => otherOutput.includes('grabbed'), 'the other client');
    await settings({ captureWindow: 'Ctrl+Alt+K' });
    xdotool('key', 'ctrl+alt+k');
    await until(() => otherOutput.includes('pressed'), 'the other client to get its key');
    assert.equal(maimRuns(), false);
    await screenCaptureOn('ctrl+shift+c');
  });
});
