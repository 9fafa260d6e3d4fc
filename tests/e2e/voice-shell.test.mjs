// What the page's voice notes stand on, checked in the real window: the
// microphone records through MediaRecorder as audio/mp4 that ffmpeg decodes,
// the test microphone is WebKit's synthetic one only when a test asks, the
// page's own fetch reaches the signed-in account's API origin and no other,
// and the page's IndexedDB survives a crash and goes with the uninstall.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { DEFAULT_KEY, start as startFakeService } from '../fake-service/client.mjs';
import { MOCK_MICROPHONE_ENV, pipeMicrophone, startPulseAudio } from './lib/microphone.mjs';
import { newUser, runToEnd, sleep } from './lib/program.mjs';
import { openWindow } from './lib/webdriver.mjs';

// Records `ms` of the default microphone in the page as the voice recorder
// does (asking with a sample rate, 200 ms timeslices) and answers the
// recorder's type, the track's label and the recording as base64.
function recordInPage(session, ms) {
  return session.executeAsync(async (ms, done) => {
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: { sampleRate: 48000 } });
      const [track] = stream.getAudioTracks();
      const recorder = new MediaRecorder(stream);
      const chunks = [];
      recorder.ondataavailable = (event) => {
        if (event.data.size > 0) chunks.push(event.data);
      };
      const stopped = new Promise((resolve) => (recorder.onstop = resolve));
      recorder.start(200);
      await new Promise((resolve) => setTimeout(resolve, ms));
      recorder.stop();
      await stopped;
      track.stop();
      const blob = new Blob(chunks, { type: recorder.mimeType });
      const bytes = new Uint8Array(await blob.arrayBuffer());
      let binary = '';
      for (let at = 0; at < bytes.length; at += 0x8000) binary += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
      done({
        type: recorder.mimeType,
        label: track.label,
        mp4: MediaRecorder.isTypeSupported('audio/mp4'),
        webm: MediaRecorder.isTypeSupported('audio/webm'),
        base64: btoa(binary),
      });
    } catch (error) {
      done({ error: `${error.name}: ${error.message}` });
    }
  }, ms);
}

// Duration and loudness of a recording as ffmpeg decodes it.
function decoded(bytes) {
  const folder = mkdtempSync(join(tmpdir(), 'shotharbor-voice-'));
  const file = join(folder, 'recording.m4a');
  writeFileSync(file, bytes);
  try {
    const run = spawnSync('ffmpeg', ['-hide_banner', '-nostats', '-i', file, '-af', 'volumedetect', '-f', 'null', '-']);
    const text = String(run.stderr);
    const time = /time=(\d+):(\d+):([\d.]+)/g;
    let seconds = 0;
    for (let m; (m = time.exec(text)) !== null; ) seconds = Number(m[1]) * 3600 + Number(m[2]) * 60 + Number(m[3]);
    const max = /max_volume: (-?[\d.]+) dB/.exec(text);
    return { ok: run.status === 0, seconds, maxVolume: max ? Number(max[1]) : -Infinity, text };
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

// A page fetch to `url` with the voice calls' headers: its status, or the
// policy directive that refused it.
function fetchFromPage(session, url) {
  return session.executeAsync(async (url, key, done) => {
    const violations = [];
    const listen = (event) => violations.push(event.violatedDirective);
    document.addEventListener('securitypolicyviolation', listen);
    let status = null;
    try {
      status = (await fetch(url, { headers: { Authorization: `Bearer ${key}`, 'Content-Type': 'application/json' } })).status;
    } catch {
      // refused or unreachable: the violation says which
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
    document.removeEventListener('securitypolicyviolation', listen);
    done({ status, violations });
  }, url, DEFAULT_KEY);
}

// A new load of the page, which takes the policy of this moment.
async function reloadPage(session) {
  await session.command('POST', '/refresh', {});
  await session.waitFor(() => document.readyState === 'complete' && !!window.__SHOTHARBOR_BRIDGE__, {
    what: 'the reloaded page',
  });
}

function processGone(pid) {
  try {
    return /State:\s+Z/.test(readFileSync(`/proc/${pid}/status`, 'utf8'));
  } catch {
    return true;
  }
}

// WebKit holds a hidden page's getUserMedia until the page is shown, so the
// window is brought up first, as a second start of the program does.
async function showWindow(user) {
  const second = await runToEnd(user, []);
  assert.equal(second.code, 0, second.stderr);
}

async function waitUntil(check, what, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (check()) return;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}`);
}

describe('voice notes in the real window', () => {
  let service;
  let user;
  let pulse;
  let microphone;
  let app;

  before(async () => {
    service = await startFakeService({ quiet: true });
    user = newUser();
    Object.assign(user.env, service.env());
    pulse = await startPulseAudio(user.env);
    microphone = await pipeMicrophone(pulse, { signal: 'speech' });
    app = await openWindow(user.env);
    await showWindow(user);
    assert.deepEqual(await app.invoke('save_api_key', { apiKey: DEFAULT_KEY }), { ok: true, value: null });
  });
  after(async () => {
    await app?.close();
    microphone?.stop();
    await pulse?.stop();
    await service?.stop();
  });

  test('the microphone records as audio/mp4 that ffmpeg decodes, not silent', async () => {
    const recorded = await recordInPage(app.session, 3000);
    assert.equal(recorded.error, undefined, recorded.error);
    assert.match(recorded.type, /^audio\/mp4/);
    assert.equal(recorded.mp4, true);
    assert.equal(recorded.webm, false);
    // The system's microphone, not the synthetic one: this run did not ask for it.
    assert.doesNotMatch(recorded.label, /mock/i);
    const bytes = Buffer.from(recorded.base64, 'base64');
    assert.ok(bytes.length > 1000, `${bytes.length} bytes`);
    const audio = decoded(bytes);
    assert.ok(audio.ok, audio.text);
    assert.ok(audio.seconds > 1.5, `decoded ${audio.seconds} s of a 3 s recording`);
    assert.ok(audio.maxVolume > -30, `max volume ${audio.maxVolume} dB`);
  });

  test("the page's fetch reaches the signed-in account's API origin and no other, following sign-in and sign-out", async () => {
    const port = new URL(service.url).port;
    const builtIn = `${service.url}/api/v1/capabilities`;
    const account = `http://localhost:${port}/api/v1/capabilities`;
    const other = `http://127.0.0.2:${port}/api/v1/capabilities`;
    const refused = (answer) => answer.status === null && answer.violations.some((d) => d.startsWith('connect-src'));

    assert.equal((await fetchFromPage(app.session, builtIn)).status, 200);
    assert.ok(refused(await fetchFromPage(app.session, account)));

    const signedIn = await app.invoke('save_api_key', { apiKey: DEFAULT_KEY, apiBase: `http://localhost:${port}` });
    assert.deepEqual(signedIn, { ok: true, value: null });
    await reloadPage(app.session);
    const reached = await fetchFromPage(app.session, account);
    assert.deepEqual(reached, { status: 200, violations: [] });
    assert.ok(refused(await fetchFromPage(app.session, other)), 'another loopback origin');
    const [seen] = (await service.requests({ method: 'GET', path: '/api/v1/capabilities' })).slice(-1);
    assert.equal(seen.headers.host, `localhost:${port}`);

    assert.equal((await app.invoke('disconnect')).ok, true);
    await reloadPage(app.session);
    assert.ok(refused(await fetchFromPage(app.session, account)), 'signed out');
    assert.equal((await fetchFromPage(app.session, builtIn)).status, 200);
    assert.deepEqual(await app.invoke('save_api_key', { apiKey: DEFAULT_KEY }), { ok: true, value: null });
  });

  test("the page's IndexedDB survives a SIGKILL and a restart, and the uninstall removes it", async () => {
    const webview = join(user.dataDir, 'webview');
    const stored = await app.session.executeAsync((done) => {
      const open = indexedDB.open('voice-shell-check', 1);
      open.onupgradeneeded = () => open.result.createObjectStore('segments', { keyPath: 'id', autoIncrement: true });
      open.onerror = () => done({ error: String(open.error) });
      open.onsuccess = () => {
        const bytes = new Uint8Array(4096).map((_, i) => (i * 7) % 256);
        const tx = open.result.transaction('segments', 'readwrite');
        tx.objectStore('segments').add({ sessionId: 's1', index: 0, blob: new Blob([bytes], { type: 'audio/mp4' }) });
        tx.oncomplete = () => done({ ok: true });
        tx.onerror = () => done({ error: String(tx.error) });
      };
    });
    assert.deepEqual(stored, { ok: true });
    assert.ok(readdirSync(webview).length > 0, 'the web view keeps its data in its own folder');

    const pid = Number(readFileSync(user.pidFile, 'utf8').trim());
    process.kill(pid, 'SIGKILL');
    await waitUntil(() => processGone(pid), 'the killed program to end');
    await app.close();

    app = await openWindow(user.env);
    const read = await app.session.executeAsync((done) => {
      const open = indexedDB.open('voice-shell-check', 1);
      open.onerror = () => done({ error: String(open.error) });
      open.onsuccess = () => {
        const get = open.result.transaction('segments').objectStore('segments').getAll();
        get.onsuccess = async () => {
          const rows = get.result;
          const bytes = rows.length ? [...new Uint8Array(await rows[0].blob.arrayBuffer())] : [];
          done({ rows: rows.map((r) => ({ id: r.id, sessionId: r.sessionId, index: r.index, type: r.blob.type, size: r.blob.size })), bytes });
        };
      };
    });
    assert.deepEqual(read.rows, [{ id: 1, sessionId: 's1', index: 0, type: 'audio/mp4', size: 4096 }]);
    assert.ok(read.bytes.every((b, i) => b === (i * 7) % 256));

    const restarted = Number(readFileSync(user.pidFile, 'utf8').trim());
    assert.deepEqual(await app.invoke('prepare_uninstall'), { ok: true, value: null });
    await waitUntil(() => processGone(restarted), 'the uninstalled program to end');
    // The web view's own processes end after it; what they leave must not bring the folder back.
    await sleep(1000);
    assert.equal(existsSync(webview), false, 'the web view folder is still there');
    assert.equal(existsSync(join(user.env.XDG_CACHE_HOME, 'shotharbor', 'webview')), false);
  });
});

describe('the synthetic test microphone', () => {
  let app;
  after(async () => {
    await app?.close();
  });

  test('--automation with SHOTHARBOR_TEST_MOCK_MICROPHONE=1 records from WebKit\'s mock microphone', async () => {
    const user = newUser();
    Object.assign(user.env, MOCK_MICROPHONE_ENV, { PULSE_SERVER: 'unix:/nonexistent' });
    app = await openWindow(user.env);
    await showWindow(user);
    const recorded = await recordInPage(app.session, 1500);
    assert.equal(recorded.error, undefined, recorded.error);
    assert.match(recorded.label, /mock/i);
    assert.match(recorded.type, /^audio\/mp4/);
    assert.ok(Buffer.from(recorded.base64, 'base64').length > 0);
  });
});
