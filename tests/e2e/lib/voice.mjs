// Voice questions in the real window as a user asks them: quick ask reached
// from the panel, the microphone button held with the pointer, and what the
// page keeps in its voice-note database read back; the audio the service
// received measured as ffmpeg decodes it.

import { spawnSync } from 'node:child_process';

import { DEFAULT_KEY, start as startFakeService } from '../../fake-service/client.mjs';
import { startPulseAudio } from './microphone.mjs';
import { newUser, sleep } from './program.mjs';
import { ELEMENT, openUi, seedSettings } from './ui.mjs';

export const MIC = '[data-testid="mic-button"]';
export const JUST_ASK = 'Just AskSearch your library with AICtrl+Shift+A';
export const BANNER = '[data-testid="voice-recovery-banner"]';
export const UPLOAD_PAUSED = 'Upload paused — your audio is safe on this device. Tap Retry.';
const ESCAPE = '\uE00C';
const DECODE_RATE = 48_000;

// Connects with a pasted key, as a user does on the panel.
export async function connect(ui) {
  await ui.click('button', 'Use API key instead');
  await ui.type('input[placeholder="Paste your API key"]', DEFAULT_KEY);
  await ui.click('[aria-label="Save API key"]');
  await ui.find('header span', 'items', { exact: false });
}

// A user of the fake service with a private PulseAudio whose default source
// is the microphone `makeMicrophone` makes, signed in, the window shown
// (WebKit holds a hidden window's microphone request until it is shown).
export async function signedInWithMicrophone(makeMicrophone) {
  const service = await startFakeService({ quiet: true });
  const user = newUser();
  Object.assign(user.env, service.env());
  seedSettings(user);
  const pulse = await startPulseAudio(user.env);
  const microphone = await makeMicrophone(pulse);
  const ui = await openUi(user);
  await connect(ui);
  return { service, user, pulse, microphone, ui };
}

export async function openQuickAsk(ui) {
  await ui.click('button', JUST_ASK);
  await ui.waitForSize(560, 480);
  await ui.find(MIC, null);
}

const mouse = (ui, actions) =>
  ui.session.command('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions }] });

// Presses the microphone button and keeps it down until the page shows it
// recording (WebKit takes about half a second to open the microphone, and a
// user speaks once the button says it listens).
export async function pressMic(ui) {
  await pressMicNow(ui);
  await ui.session.waitFor((mic) => document.querySelector(mic)?.getAttribute('aria-pressed') === 'true', { what: 'the recording to begin' }, MIC);
}

// Presses the microphone button, as a user who starts speaking at once.
export async function pressMicNow(ui) {
  const id = await ui.find(MIC, null);
  await mouse(ui, [{ type: 'pointerMove', duration: 0, origin: { [ELEMENT]: id }, x: 0, y: 0 }, { type: 'pointerDown', button: 0 }]);
}

// Lets go of the button; { elsewhere: true } when the view under the pointer
// is gone (the window shrank away from it), where WebDriver releases the
// button without moving there.
export async function releaseMic(ui, { elsewhere = false } = {}) {
  if (!elsewhere) await mouse(ui, [{ type: 'pointerUp', button: 0 }]);
  await ui.session.command('DELETE', '/actions');
}

// Speaks for `ms` once the recording began, then lets go. Answers the
// seconds from the press to the release having been sent: more audio than
// that can't have been heard.
export async function holdMic(ui, ms) {
  const pressed = performance.now();
  await pressMic(ui);
  await sleep(ms);
  await releaseMic(ui);
  return (performance.now() - pressed) / 1000;
}

export async function pressEscape(ui) {
  await ui.session.command('POST', '/actions', {
    actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: ESCAPE }, { type: 'keyUp', value: ESCAPE }] }],
  });
}

// The page's voice-note database: sessions and their stored rows (blobs as
// type and size). The page removes the database once it is empty, and opening
// it here would create it again, so a missing database reads as empty.
export function storedVoiceNotes(session) {
  return session.executeAsync((done) => {
    const read = () => {
      const open = indexedDB.open('shotharbor-recording');
      open.onerror = () => done({ error: String(open.error) });
      open.onsuccess = () => {
        const db = open.result;
        const names = ['sessions', 'segments'].filter((name) => db.objectStoreNames.contains(name));
        if (names.length < 2) {
          db.close();
          return done({ sessions: [], segments: [] });
        }
        const tx = db.transaction(names);
        const rows = (name) => new Promise((resolve) => (tx.objectStore(name).getAll().onsuccess = (event) => resolve(event.target.result)));
        Promise.all(names.map(rows)).then(([sessions, segments]) => {
          db.close();
          done({
            sessions: sessions.map(({ id, itemId, status, mimeType }) => ({ id, itemId, status, mimeType })),
            segments: segments.map((row) => ({ sessionId: row.sessionId, index: row.segmentIndex, checkpoint: row.isCheckpoint, type: row.blob.type, size: row.blob.size })),
          });
        });
      };
    };
    indexedDB.databases().then(
      (found) => (found.some((info) => info.name === 'shotharbor-recording') ? read() : done({ sessions: [], segments: [] })),
      (error) => done({ error: String(error) }),
    );
  });
}

// The newest voice item the service holds.
export async function newestVoiceItem(service) {
  const items = (await service.library()).filter((item) => item.type === 'voice');
  return items[0] ?? null; // the library is kept newest first
}

// Seconds and mean loudness of a 48 kHz mono 16-bit WAV, as ffmpeg's
// volumedetect hears it (-91 dB is digital silence).
export function measureWav(wav) {
  const run = spawnSync('ffmpeg', ['-hide_banner', '-nostats', '-f', 'wav', '-i', 'pipe:0', '-af', 'volumedetect', '-f', 'null', '-'], {
    input: wav,
    timeout: 60_000,
  });
  const text = String(run.stderr);
  const mean = /mean_volume: (-?[\d.]+) dB/.exec(text);
  return { seconds: (wav.length - 44) / (2 * DECODE_RATE), meanVolume: mean ? Number(mean[1]) : -Infinity, text };
}
