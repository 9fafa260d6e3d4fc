// Screenshots as a user takes them: the real program under Xvfb with real
// maim, slop, tesseract and xclip, driven by xdotool, against the fake
// service. What reached the service, what is in the queue and the temporary
// folder, and the capture-status messages in order.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';

import { DEFAULT_KEY, start as startFakeService } from '../fake-service/client.mjs';
import { descendants, freePort, openWindow, processName } from './lib/webdriver.mjs';
import { newUser, sleep, visibleWindows } from './lib/program.mjs';
import { pngPixel, pngSize } from './lib/png.mjs';

const UPLOAD = '/api/v1/capture-file';
const SCREEN = { width: 1280, height: 800 };
const WORDS = ['Harbor lights shine', 'Quarterly invoice total'];


const xdotool = (...args) => execFileSync('xdotool', args.map(String));

function zombieChildren(pid) {
  return descendants(pid).filter((child) => {
    try {
      return /State:\s+Z/.test(readFileSync(`/proc/${child}/status`, 'utf8'));
    } catch {
      return false;
    }
  });
}

describe('screenshots', () => {
  let service;
  let user;
  let app;
  let invoke;
  let probePort;
  let probe;
  let pid;
  let textWindow;

  const online = async (on) => {
    if (on && !probe) {
      probe = createServer((socket) => socket.destroy());
      await new Promise((done) => probe.listen(probePort, '127.0.0.1', done));
    } else if (!on && probe) {
      await new Promise((done) => probe.close(done));
      probe = undefined;
    }
  };

  const settings = async (change) => {
    const current = (await invoke('get_settings')).value;
    assert.deepEqual(await invoke('update_settings', { settings: { ...current, ...change } }), { ok: true, value: null });
  };

  // Collects the events the capture path emits, from now on.
  const listen = () =>
    app.session.executeAsync(async (done) => {
      window.__events = [];
      if (!window.__listening) {
        window.__listening = true;
        for (const name of ['capture-status', 'show-annotation', 'show-quick-ask', 'clipboard-detected']) {
          await window.__SHOTHARBOR_BRIDGE__.listen(name, (e) => window.__events.push({ name, payload: e.payload }));
        }
      }
      done(true);
    });
  const events = () => app.session.execute(() => window.__events);
  const statuses = async () => (await events()).filter((e) => e.name === 'capture-status').map((e) => e.payload.message);

  const lastSeq = async () => (await service.requests({ bodies: false })).at(-1)?.seq ?? 0;
  const tempFiles = () => {
    const folder = join(user.env.TMPDIR, `shotharbor-${process.getuid()}`);
    return existsSync(folder) ? readdirSync(folder) : [];
  };

  // Starts an interactive capture and waits until maim's selection is up.
  const startInteractive = async (name, args) => {
    const answer = invoke(name, args);
    for (let i = 0; i < 100; i++) {
      if (descendants(pid).some((child) => processName(child) === 'maim')) break;
      await sleep(50);
    }
    return { answer };
  };
  // Repeats the user's action until the capture answers: slop may not have
  // grabbed the pointer yet when the first one comes.
  const untilAnswered = async (answer, action) => {
    let settled;
    answer.then((value) => (settled = { value }));
    for (let i = 0; i < 20 && !settled; i++) {
      await sleep(500);
      if (settled) break;
      await action();
      for (let j = 0; j < 15 && !settled; j++) await sleep(100);
    }
    return (settled ?? { value: await answer }).value;
  };
  const drag = async (x1, y1, x2, y2) => {
    xdotool('mousemove', x1, y1);
    await sleep(100);
    xdotool('mousedown', 1);
    await sleep(100);
    xdotool('mousemove', (x1 + x2) / 2, (y1 + y2) / 2);
    await sleep(100);
    xdotool('mousemove', x2, y2);
    await sleep(100);
    xdotool('mouseup', 1);
  };
  const click = async (x, y) => {
    xdotool('mousemove', x, y);
    await sleep(100);
    xdotool('mousedown', 1);
    await sleep(100);
    xdotool('mouseup', 1);
  };

  before(async () => {
    service = await startFakeService({ quiet: true });
    user = newUser();
    probePort = await freePort();
    Object.assign(user.env, service.env(), { SHOTHARBOR_PROBE_ADDR: `127.0.0.1:${probePort}` });
    await online(true);
    app = await openWindow(user.env);
    invoke = app.invoke;
    pid = Number(readFileSync(user.pidFile, 'utf8').trim());
    assert.deepEqual(await invoke('save_api_key', { apiKey: DEFAULT_KEY }), { ok: true, value: null });
    // A window of known words and size at the top left corner.
    textWindow = spawn('pango-view', ['--font', 'DejaVu Sans 36', '--margin', '40', '--text', WORDS.join('\n')], {
      env: user.env,
      stdio: 'ignore',
    });
    execFileSync('xdotool', ['search', '--sync', '--onlyvisible', '--name', 'PangoCairo']);
  });
  after(async () => {
    textWindow?.kill();
    await online(false);
    await app?.close();
    await service?.stop();
  });

  test('screen uploads a PNG of the screen, with sound and no zombie left', async () => {
    await listen();
    const since = await lastSeq();
    assert.deepEqual(await invoke('capture_screenshot', { captureType: 'screen' }), { ok: true, value: null });
    const [upload] = await service.waitFor({ method: 'POST', path: UPLOAD, since });
    assert.match(upload.json.filename, /^desktop-capture-\d+\.png$/);
    assert.deepEqual(pngSize(Buffer.from(upload.json.content_base64, 'base64')), SCREEN);
    assert.equal(upload.json.content_text, undefined);
    assert.deepEqual(await statuses(), ['Capturing...', 'Uploading...', 'Captured and saved!']);
    assert.deepEqual(tempFiles(), []);
    await sleep(1500); // the sound player has had its time
    assert.deepEqual(zombieChildren(pid), []);
  });

  test('region uploads the dragged size', async () => {
    const since = await lastSeq();
    const { answer } = await startInteractive('capture_screenshot', { captureType: 'region' });
    assert.deepEqual(await untilAnswered(answer, () => drag(100, 100, 300, 250)), { ok: true, value: null });
    const [upload] = await service.waitFor({ method: 'POST', path: UPLOAD, since });
    assert.deepEqual(pngSize(Buffer.from(upload.json.content_base64, 'base64')), { width: 201, height: 151 });
  });

  test('window uploads the clicked window', async () => {
    const since = await lastSeq();
    // A name search may meet a window that is already gone (BadWindow): ask again.
    let geometry;
    for (let i = 0; !geometry; i++) {
      try {
        geometry = xdotool('search', '--onlyvisible', '--name', 'PangoCairo', 'getwindowgeometry', '--shell', '%1').toString();
      } catch (error) {
        if (i >= 20) throw error;
        await sleep(100);
      }
    }
    const size = Object.fromEntries(geometry.trim().split('\n').map((line) => line.split('=')));
    const { answer } = await startInteractive('capture_screenshot', { captureType: 'window' });
    assert.deepEqual(await untilAnswered(answer, () => click(60, 60)), { ok: true, value: null });
    const [upload] = await service.waitFor({ method: 'POST', path: UPLOAD, since });
    assert.deepEqual(pngSize(Buffer.from(upload.json.content_base64, 'base64')), {
      width: Number(size.WIDTH),
      height: Number(size.HEIGHT),
    });
  });

  test('Escape cancels and leaves the temporary folder empty', async () => {
    await listen();
    const since = await lastSeq();
    const { answer } = await startInteractive('capture_screenshot', { captureType: 'region' });
    const escape = async () => {
      xdotool('keydown', 'Escape');
      await sleep(300);
      xdotool('keyup', 'Escape');
    };
    assert.deepEqual(await untilAnswered(answer, escape), {
      ok: false,
      error: 'Screen capture failed: Capture was cancelled',
    });
    assert.deepEqual(await statuses(), ['Capturing...']);
    assert.deepEqual(tempFiles(), []);
    assert.deepEqual(await service.requests({ method: 'POST', path: UPLOAD, since }), []);
  });

  test('with text recognition on, the upload carries the words on screen', async () => {
    await settings({ ocrOnCapture: true });
    const since = await lastSeq();
    assert.deepEqual(await invoke('capture_screenshot', { captureType: 'screen' }), { ok: true, value: null });
    const [upload] = await service.waitFor({ method: 'POST', path: UPLOAD, since });
    for (const words of WORDS) assert.ok(upload.json.content_text.includes(words), upload.json.content_text);
    await settings({ ocrOnCapture: false });
  });

  test('with annotation on, the page gets the PNG and only its upload saves it', async () => {
    await settings({ annotateBeforeSave: true });
    await listen();
    const since = await lastSeq();
    assert.deepEqual(await invoke('capture_screenshot', { captureType: 'screen' }), { ok: true, value: null });
    const shown = (await events()).filter((e) => e.name === 'show-annotation');
    assert.equal(shown.length, 1);
    const imageData = shown[0].payload.imageData;
    assert.deepEqual(pngSize(Buffer.from(imageData, 'base64')), SCREEN);
    assert.deepEqual(await service.requests({ method: 'POST', path: UPLOAD, since }), []);
    await settings({ annotateBeforeSave: false });

    assert.deepEqual(await invoke('upload_annotated_screenshot', { imageBase64: imageData }), { ok: true, value: null });
    const [upload] = await service.waitFor({ method: 'POST', path: UPLOAD, since });
    assert.match(upload.json.filename, /^annotated-capture-\d+\.png$/);
    assert.equal(upload.json.content_base64, imageData);
  });

  test('offline, the screenshot is queued and the worker uploads it later', async () => {
    await online(false);
    // A capture goes by the answer of the last few seconds: wait until the
    // program has found the network gone.
    for (let i = 0; i < 200 && (await invoke('get_app_state')).value.isOnline; i++) await sleep(50);
    assert.equal((await invoke('get_app_state')).value.isOnline, false);
    await listen();
    const since = await lastSeq();
    assert.deepEqual(await invoke('capture_screenshot', { captureType: 'screen' }), { ok: true, value: null });
    assert.deepEqual(await statuses(), ['Capturing...', 'Saving offline...', 'Saved offline, will sync later']);
    const queueFile = join(user.dataDir, 'offline_queue', 'queue.json');
    const queue = JSON.parse(readFileSync(queueFile, 'utf8'));
    assert.equal(queue.length, 1);
    assert.equal(queue[0].item_type.type, 'Screenshot');
    assert.deepEqual(pngSize(readFileSync(queue[0].item_type.data_path)), SCREEN);
    assert.deepEqual(await service.requests({ method: 'POST', path: UPLOAD, since }), []);

    await online(true);
    const [upload] = await service.waitFor({ method: 'POST', path: UPLOAD, since, timeoutMs: 45_000 });
    assert.equal(upload.json.filename, queue[0].item_type.filename);
    for (let i = 0; i < 50 && JSON.parse(readFileSync(queueFile, 'utf8')).length > 0; i++) await sleep(100);
    assert.deepEqual(JSON.parse(readFileSync(queueFile, 'utf8')), []);
  });

  test('a 503 queues at once; 401, 403 and 426 are told and not kept', async () => {
    const queueFile = join(user.dataDir, 'offline_queue', 'queue.json');
    await service.script({ method: 'POST', path: UPLOAD, status: 503, body: { error: 'maintenance' }, times: 1 });
    await listen();
    assert.deepEqual(await invoke('capture_screenshot', { captureType: 'screen' }), { ok: true, value: null });
    assert.deepEqual(await statuses(), ['Capturing...', 'Uploading...', 'Saved offline, will sync later']);
    assert.equal(JSON.parse(readFileSync(queueFile, 'utf8')).length, 1);

    const refusals = [
      [401, {}, 'Session expired. Open Settings and reconnect your API key.'],
      [403, { error: 'Blocked' }, 'Request blocked: Blocked'],
      [426, {}, null],
    ];
    for (const [status, body, text] of refusals) {
      await service.script({ method: 'POST', path: UPLOAD, status, body, times: 1 });
      await listen();
      const answer = await invoke('capture_screenshot', { captureType: 'screen' });
      const told = (await statuses())[2];
      if (text) assert.equal(told, text);
      else assert.match(told, /^This version is no longer supported\. Download the latest app from \S+\/download\/desktop\.$/);
      assert.deepEqual(await statuses(), ['Capturing...', 'Uploading...', told]);
      assert.deepEqual(answer, { ok: false, error: `Upload failed: ${told}` });
      assert.equal((await invoke('get_app_state')).value.needsReconnect, status === 401, `after ${status}`);
      if (status === 401) {
        await invoke('save_api_key', { apiKey: DEFAULT_KEY });
        // A stored key wakes the sync worker, whose upload of the queued
        // capture would otherwise take the next row's scripted refusal.
        for (let i = 0; i < 150 && JSON.parse(readFileSync(queueFile, 'utf8')).length > 0; i++) await sleep(100);
        assert.equal(JSON.parse(readFileSync(queueFile, 'utf8')).length, 0, 'the queued capture was synced');
      }
    }
    assert.deepEqual(JSON.parse(readFileSync(queueFile, 'utf8')), [], 'a refused capture was kept');
    assert.deepEqual(tempFiles(), []);
  });

  test('capture_then_ask takes a region, then asks with the window shown', async () => {
    await listen();
    const { answer } = await startInteractive('capture_then_ask', {});
    assert.deepEqual(await untilAnswered(answer, () => drag(400, 300, 500, 400)), { ok: true, value: null });
    const names = (await events()).map((e) => e.name);
    assert.equal(names.at(-1), 'show-quick-ask');
    for (let i = 0; i < 50 && visibleWindows().length === 0; i++) await sleep(100);
    assert.equal(visibleWindows().length, 1);
  });

  test('a visible window is left out of a screen capture and comes back', async () => {
    // capture_then_ask left the window shown: a plain maim sees it.
    const [windowId] = visibleWindows();
    assert.ok(windowId);
    const geometry = Object.fromEntries(
      xdotool('getwindowgeometry', '--shell', windowId).toString().trim().split('\n').map((line) => line.split('=')),
    );
    const x = Number(geometry.X) + Math.floor(Number(geometry.WIDTH) / 2);
    const y = Number(geometry.Y) + Math.floor(Number(geometry.HEIGHT) / 2);
    const shot = join(user.home, 'with-window.png');
    execFileSync('maim', ['-u', shot], { stdio: 'ignore' });
    const background = [0, 0, 0]; // the bare X server's root window
    assert.notDeepEqual(pngPixel(readFileSync(shot), x, y), background, 'the window shows nothing to tell apart');

    // Uploaded at once: nothing but the capture's own ending shows the window
    // again (an annotation would present it anyway).
    const since = await lastSeq();
    assert.deepEqual(await invoke('capture_screenshot', { captureType: 'screen' }), { ok: true, value: null });
    const [upload] = await service.waitFor({ method: 'POST', path: UPLOAD, since });
    assert.deepEqual(pngPixel(Buffer.from(upload.json.content_base64, 'base64'), x, y), background);
    // Shown again by the capture's end, which may still be on its way.
    for (let i = 0; i < 50 && visibleWindows().join() !== windowId; i++) await sleep(100);
    assert.deepEqual(visibleWindows(), [windowId]);
  });

  test('a capture waiting on the user ends with the program', async () => {
    const { answer } = await startInteractive('capture_screenshot', { captureType: 'region' });
    answer.catch(() => {});
    const maim = descendants(pid).find((child) => processName(child) === 'maim');
    assert.ok(maim, 'no maim running');
    process.kill(pid, 'SIGTERM');
    for (let i = 0; i < 100 && existsSync(`/proc/${pid}`); i++) await sleep(100);
    assert.equal(existsSync(`/proc/${pid}`), false, 'the program did not end');
    for (let i = 0; i < 50 && existsSync(`/proc/${maim}`) && processName(maim) === 'maim'; i++) await sleep(100);
    assert.notEqual(processName(maim), 'maim', 'maim outlived the program');
  });
});
