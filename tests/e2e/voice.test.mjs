// Voice questions end to end in the real window, against the fake service,
// with a PulseAudio microphone that hears a voice-like sound: the held
// microphone button becomes a finished voice note whose audio decodes to what
// was said, its transcript the question and the answer shown; a note whose
// upload fails, whose quick ask was closed mid-sentence, or whose program
// quit while it was spoken, stays on the device and is finished from the
// panel's recovery banner, also after a restart.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { pipeMicrophone, toneMicrophone, toneSeconds } from './lib/microphone.mjs';
import { runningInstances, sleep } from './lib/program.mjs';
import { until } from './lib/tray.mjs';
import { descendants } from './lib/webdriver.mjs';
import { openUi } from './lib/ui.mjs';
import { BANNER, UPLOAD_PAUSED, holdMic, measureWav, newestVoiceItem, openQuickAsk, pressEscape, pressMic, pressMicNow, releaseMic, signedInWithMicrophone, storedVoiceNotes } from './lib/voice.mjs';

const QUESTION = 'What did the design review decide?';
const SEGMENT_PATH = '/api/v1/items/*/voice-segment';
const ESCAPE = '\uE00C';
// What this WebKit's recorder writes ("audio/mp4; codecs=mp4a"), never "".
const MP4 = /^audio\/mp4(;|$)/;
// A note ends 0.15 s past the release, and may begin a moment before the
// press (what the sound server held when the recorder started): that much
// more than was held may be heard.
const TAIL_SECONDS = 1;

// The voice note's requests, in the order they reached the service.
async function voiceCalls(service, since = 0) {
  const wanted = /^\/api\/v1\/(items(\/[^/]+\/(voice-segment|voice-manifest|finalize-recording))?|transcribe|ask)$/;
  return (await service.requests({ since, bodies: false }))
    .filter((r) => r.method === 'POST' && wanted.test(r.pathname))
    .map((r) => `${r.pathname.replace(/items\/[^/]+\//, 'items/ID/')} ${r.answer.status}`);
}

// The note as the service finished it: one manifest naming every segment it
// holds, audio of `seconds` (± the recorder's start-up) that is not silent.
async function assertFinished(service, id, { indexes, minSeconds, maxSeconds }) {
  const note = await service.voiceNote(id);
  assert.equal(note.item.voice_recording_pending, false);
  assert.deepEqual(note.segments.map((s) => s.index), indexes);
  for (const type of [...note.segments.map((s) => s.mime_type), note.finalized.manifest.mimeType]) assert.match(type, MP4);
  assert.deepEqual(note.finalized.manifest.segments.map((s) => s.index), indexes);
  assert.deepEqual(note.finalized.manifest, note.manifest.json);
  assert.equal(note.finalized.total_bytes, note.segments.reduce((sum, s) => sum + s.bytes, 0));
  const audio = measureWav(await service.voiceAudio(id, { wav: true }));
  assert.ok(audio.seconds >= minSeconds && audio.seconds <= maxSeconds, `decoded ${audio.seconds} s, wanted ${minSeconds}–${maxSeconds} s`);
  assert.ok(audio.meanVolume > -40, `mean volume ${audio.meanVolume} dB: silent`);
  return note;
}

describe('voice questions in quick ask', () => {
  let service;
  let user;
  let pulse;
  let microphone;
  let ui;

  before(async () => {
    ({ service, user, pulse, microphone, ui } = await signedInWithMicrophone((pulse) => pipeMicrophone(pulse, { signal: 'speech' })));
  });
  after(async () => {
    await ui?.close();
    await microphone?.stop();
    await pulse?.stop();
    await service?.stop();
  });

  // The program ends (its window and web view with it) and starts again in
  // the same home; the banner's Retry finishes the stored note. Answers
  // where the service's requests stood before the retry.
  async function restartAndRetry() {
    await ui.close();
    ui = await openUi(user);
    await ui.find(BANNER, 'You have an unfinished voice note saved on this device.', { exact: false });
    const restarted = (await service.requests({ bodies: false })).at(-1)?.seq ?? 0;
    await ui.click(`${BANNER} button`, 'Retry upload');
    await service.waitFor({ method: 'POST', path: '/api/v1/items/*/finalize-recording', since: restarted });
    return restarted;
  }

  test('holding the microphone 3 s: stored, uploaded, finalised, transcribed and answered; the audio decodes to 3 s', async () => {
    await service.script({ method: 'POST', path: '/api/v1/transcribe', body: { text: `  ${QUESTION} `, language: 'en' }, times: 1 });
    await openQuickAsk(ui);
    const since = (await service.requests({ bodies: false })).at(-1)?.seq ?? 0;
    const heldSeconds = await holdMic(ui, 3000);
    await ui.find('[data-testid="answer"]', `For "${QUESTION}"`, { exact: false, timeout: 30_000 });
    assert.equal(await ui.session.execute(() => document.querySelector('input[aria-label="Question"]').value), QUESTION);
    await ui.find('[data-testid="voice-status"]', 'Voice note saved to library.');

    assert.deepEqual(await voiceCalls(service, since), [
      '/api/v1/items 201',
      '/api/v1/items/ID/voice-segment 200',
      '/api/v1/items/ID/voice-manifest 200',
      '/api/v1/items/ID/finalize-recording 200',
      '/api/v1/transcribe 200',
      '/api/v1/ask 200',
    ]);
    const item = await newestVoiceItem(service);
    assert.equal(item.title, 'Quick Ask voice note');
    const note = await assertFinished(service, item.id, { indexes: [0], minSeconds: 2.8, maxSeconds: heldSeconds + TAIL_SECONDS });
    // The transcription heard the very audio the note keeps.
    const [transcribe] = await service.requests({ method: 'POST', path: '/api/v1/transcribe', since });
    assert.match(transcribe.json.mime_type, MP4);
    assert.equal(transcribe.payload.sha256, note.segments[0].sha256);
    // Finished notes leave nothing on the device.
    assert.deepEqual(await storedVoiceNotes(ui.session), { sessions: [], segments: [] });
    await ui.type('input[aria-label="Question"]', ESCAPE);
    await ui.waitForSize(320, 500);
  });

  // The recorder's last fragment (about a second) used to be lost at the
  // release: every question keeps what was said up to the release.
  for (const ms of [2600, 3000, 3400]) {
    test(`a question held ${ms / 1000} s keeps all of it: the note decodes to at least ${(ms - 200) / 1000} s`, async () => {
      const question = `Question held ${ms} ms?`;
      await service.script({ method: 'POST', path: '/api/v1/transcribe', body: { text: question, language: 'en' }, times: 1 });
      await openQuickAsk(ui);
      const heldSeconds = await holdMic(ui, ms);
      await ui.find('[data-testid="answer"]', `For "${question}"`, { exact: false, timeout: 30_000 });
      const item = await newestVoiceItem(service);
      await assertFinished(service, item.id, { indexes: [0], minSeconds: ms / 1000 - 0.2, maxSeconds: heldSeconds + TAIL_SECONDS });
      await ui.type('input[aria-label="Question"]', ESCAPE);
      await ui.waitForSize(320, 500);
    });
  }

  test('closing quick ask while speaking keeps the audio as an unfinished note; Retry finishes it', async () => {
    await openQuickAsk(ui);
    const since = (await service.requests({ bodies: false })).at(-1)?.seq ?? 0;
    const pressed = performance.now();
    await pressMic(ui);
    await sleep(2000);
    await pressEscape(ui);
    await ui.waitForSize(320, 500);
    // The note holds what was heard between the recorder's start and the
    // close: never more than the time from the press to the closed view.
    const heldSeconds = (performance.now() - pressed) / 1000;
    await releaseMic(ui, { elsewhere: true });
    await ui.find(BANNER, 'You have an unfinished voice note saved on this device.', { exact: false });
    const stored = await storedVoiceNotes(ui.session);
    assert.deepEqual(stored.sessions.map((s) => s.status), ['uploading']);
    assert.deepEqual(stored.segments.map((s) => [s.index, s.checkpoint]), [[0, false]]);
    for (const type of [stored.sessions[0].mimeType, stored.segments[0].type]) assert.match(type, MP4);
    assert.deepEqual(await voiceCalls(service, since), ['/api/v1/items 201'], 'nothing is sent before the user asks');

    await ui.click(`${BANNER} button`, 'Retry upload');
    await service.waitFor({ method: 'POST', path: '/api/v1/items/*/finalize-recording', since });
    await ui.session.waitFor((s) => !document.querySelector(s), { what: 'the banner to go' }, BANNER);
    const item = await newestVoiceItem(service);
    assert.equal(item.id, stored.sessions[0].itemId);
    await assertFinished(service, item.id, { indexes: [0], minSeconds: 1.5, maxSeconds: heldSeconds + TAIL_SECONDS });
    assert.deepEqual(await storedVoiceNotes(ui.session), { sessions: [], segments: [] });
  });

  test('a failing segment upload keeps the note stored; after a restart the banner lists it and Retry finishes it', async () => {
    await service.script({ method: 'POST', path: SEGMENT_PATH, status: 503, body: { error: 'Storage unavailable' }, times: 3 });
    await openQuickAsk(ui);
    const since = (await service.requests({ bodies: false })).at(-1)?.seq ?? 0;
    const heldSeconds = await holdMic(ui, 2000);
    // The question is still answered; the note waits on the device.
    await ui.find('[data-testid="answer"]', 'For "What did I save about the design review?"', { exact: false, timeout: 30_000 });
    await ui.find('[data-testid="quick-ask-body"] p', UPLOAD_PAUSED);
    assert.deepEqual(await voiceCalls(service, since), [
      '/api/v1/items 201',
      '/api/v1/items/ID/voice-segment 503',
      '/api/v1/items/ID/voice-segment 503',
      '/api/v1/items/ID/voice-segment 503',
      '/api/v1/transcribe 200',
      '/api/v1/ask 200',
    ]);
    const stored = await storedVoiceNotes(ui.session);
    assert.deepEqual(stored.sessions.map((s) => s.status), ['uploading']);
    assert.match(stored.sessions[0].mimeType, MP4);
    assert.deepEqual(stored.segments.map((s) => [s.index, s.checkpoint]), [[0, false]]);

    // The program ends without a word (its window and web view killed) and
    // starts again in the same home.
    const restarted = await restartAndRetry();
    await ui.session.waitFor((s) => !document.querySelector(s), { what: 'the banner to go' }, BANNER);
    assert.deepEqual(await voiceCalls(service, restarted), [
      '/api/v1/items/ID/voice-segment 200',
      '/api/v1/items/ID/voice-manifest 200',
      '/api/v1/items/ID/finalize-recording 200',
    ]);
    await assertFinished(service, stored.sessions[0].itemId, { indexes: [0], minSeconds: 1.2, maxSeconds: heldSeconds + TAIL_SECONDS });
    assert.deepEqual(await storedVoiceNotes(ui.session), { sessions: [], segments: [] });
  });

  // The program used to end at once, and a question being spoken with it.
  test('quitting while the microphone is held keeps the question; after a restart Retry sends it', async () => {
    await openQuickAsk(ui);
    await pressMic(ui);
    await sleep(2000); // the user speaks
    // The quit command never answers, and the program may end before
    // WebDriver has heard back from the page.
    await ui.session.execute(() => void window.__SHOTHARBOR_BRIDGE__.invoke('quit_app', {})).catch(() => {});
    await until(() => runningInstances(user).length === 0, 'the program to quit', 15_000);
    const item = await newestVoiceItem(service);
    await restartAndRetry();
    const note = await service.voiceNote(item.id);
    assert.equal(note.item.voice_recording_pending, false);
    const audio = measureWav(await service.voiceAudio(item.id, { wav: true }));
    assert.ok(audio.seconds >= 1.5, `the note holds ${audio.seconds} s of the 2 s said`);
    assert.ok(audio.meanVolume > -40, `mean volume ${audio.meanVolume} dB: silent`);
  });

  // 150 s: segment 0 (0-90 s) is stored and uploaded, the checkpoint of
  // 120 s holds 90-120 s; the program is killed at 150 s and started again.
  // Everything the device held reaches the service: both rows, about 115 s
  // of audio (a new recorder's data lags a few seconds behind the speech, and
  // what was said after the last checkpoint died with the program). Sending
  // segment 0 alone would give 91 s.
  test('a 150 s note cut by SIGKILL is retried from the banner whole', { skip: process.env.VOICE_E2E_LONG !== '1' && 'set VOICE_E2E_LONG=1 (takes 3 minutes)' }, async () => {
    await openQuickAsk(ui);
    await pressMic(ui);
    await sleep(150_000);
    const stored = await storedVoiceNotes(ui.session);
    assert.deepEqual(stored.segments.map((s) => [s.index, s.checkpoint]), [[0, false], [1, true]]);
    for (const pid of descendants(ui.driver.child.pid)) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    await releaseMic(ui, { elsewhere: true }).catch(() => undefined);
    await ui.close();
    ui = await openUi(user);
    await ui.find(BANNER, 'You have an unfinished voice note saved on this device.', { exact: false });
    const restarted = (await service.requests({ bodies: false })).at(-1)?.seq ?? 0;
    await ui.click(`${BANNER} button`, 'Retry upload');
    await service.waitFor({ method: 'POST', path: '/api/v1/items/*/finalize-recording', since: restarted, timeoutMs: 60_000 });
    await ui.session.waitFor((s) => !document.querySelector(s), { what: 'the banner to go' }, BANNER);
    await assertFinished(service, stored.sessions[0].itemId, { indexes: [0, 1], minSeconds: 110, maxSeconds: 152 });
    assert.deepEqual(await storedVoiceNotes(ui.session), { sessions: [], segments: [] });
  });
});

// What the user said from the press to the release, measured with tones: a
// pipe microphone fed in real time plays FIRST_WORD right after the press and
// LAST_WORD just before the release, and the note the service finished must
// hold most of both. The first press after each start counts most: the
// page's capture was cold then.
const FIRST_WORD = { frequency: 1000, seconds: 0.3, kept: 0.2 };
const LAST_WORD = { frequency: 1500, seconds: 0.4, kept: 0.3 };
// The first word of a question pressed right after the last one's release:
// most of it in its own note, hardly any in the last one.
const NEXT_WORD = { frequency: 2000, seconds: 0.3, kept: 0.15, leaked: 0.1 };
const NEXT_PRESS_MS = 300;

describe('every word of a held question', () => {
  let service;
  let user;
  let pulse;
  let microphone;
  let ui;

  // The program's first start in a new home also sets up what WebKit keeps
  // there; the starts measured are a user's later ones.
  before(async () => {
    ({ service, user, pulse, microphone, ui } = await signedInWithMicrophone(toneMicrophone));
  });
  after(async () => {
    await ui?.close();
    await microphone?.stop();
    await pulse?.stop();
    await service?.stop();
  });

  // Presses, speaks the two words `ms` apart and lets go; answers the
  // seconds of each word in the finished note.
  async function ask(ms) {
    await service.script({ method: 'POST', path: '/api/v1/transcribe', body: { text: `Held ${ms} ms?`, language: 'en' }, times: 1 });
    await openQuickAsk(ui);
    const since = (await service.requests({ bodies: false })).at(-1)?.seq ?? 0;
    const pressed = performance.now();
    await pressMicNow(ui);
    microphone.tone(FIRST_WORD.frequency, FIRST_WORD.seconds);
    await sleep(pressed + ms - LAST_WORD.seconds * 1000 - performance.now());
    microphone.tone(LAST_WORD.frequency, LAST_WORD.seconds);
    await sleep(pressed + ms - performance.now());
    await releaseMic(ui);
    await service.waitFor({ method: 'POST', path: '/api/v1/items/*/finalize-recording', since, timeoutMs: 30_000 });
    await ui.find('[data-testid="answer"]', `For "Held ${ms} ms?"`, { exact: false, timeout: 30_000 });
    const item = await newestVoiceItem(service);
    const wav = await service.voiceAudio(item.id, { wav: true });
    const pcm = wav.subarray(44);
    await ui.type('input[aria-label="Question"]', ESCAPE);
    await ui.waitForSize(320, 500);
    return { first: toneSeconds(pcm, FIRST_WORD.frequency), last: toneSeconds(pcm, LAST_WORD.frequency), seconds: pcm.length / 96_000 };
  }

  // The seconds of each word in a finished note.
  async function wordsIn(id) {
    const pcm = (await service.voiceAudio(id, { wav: true })).subarray(44);
    return { last: toneSeconds(pcm, LAST_WORD.frequency), next: toneSeconds(pcm, NEXT_WORD.frequency), seconds: pcm.length / 96_000 };
  }

  // A second question pressed NEXT_PRESS_MS after the first one's release,
  // its first word said at once: each note holds its own question's words.
  test('a question pressed 0.3 s after the last release has its first word in its own note, not the last one', async (t) => {
    for (const held of [1600, 2300, 2900]) {
      await openQuickAsk(ui);
      const since = (await service.requests({ bodies: false })).at(-1)?.seq ?? 0;
      const pressed = performance.now();
      await pressMicNow(ui);
      await sleep(pressed + held - LAST_WORD.seconds * 1000 - performance.now());
      microphone.tone(LAST_WORD.frequency, LAST_WORD.seconds);
      await sleep(pressed + held - performance.now());
      const released = performance.now();
      await releaseMic(ui);
      await sleep(released + NEXT_PRESS_MS - performance.now());
      await pressMicNow(ui);
      microphone.tone(NEXT_WORD.frequency, NEXT_WORD.seconds);
      await sleep(1500);
      await releaseMic(ui);
      await service.waitFor({ method: 'POST', path: '/api/v1/items/*/finalize-recording', since, count: 2, timeoutMs: 30_000 });
      const [second, first] = (await service.library()).filter((item) => item.type === 'voice');
      const [before, after] = [await wordsIn(first.id), await wordsIn(second.id)];
      const said = `held ${held} ms: the first note (${before.seconds.toFixed(2)} s) holds ${before.last} s of its last word and ${before.next} s of the next question's first; the second holds ${after.next} s of it`;
      t.diagnostic(said);
      assert.ok(before.last >= LAST_WORD.kept, said);
      assert.ok(before.next <= NEXT_WORD.leaked, said);
      assert.ok(after.next >= NEXT_WORD.kept, said);
      await ui.find('[data-testid="answer"]', 'For "', { exact: false, timeout: 30_000 });
      await ui.type('input[aria-label="Question"]', ESCAPE);
      await ui.waitForSize(320, 500);
    }
  });

  // Each start's first press, then later ones, from 0.5 to 8 s.
  for (const holds of [[500, 1200, 3100, 7900], [2000]]) {
    test(`after a start, holds of ${holds.map((ms) => ms / 1000).join(', ')} s keep the first and the last word`, async (t) => {
      await ui.close();
      ui = await openUi(user);
      for (const ms of holds) {
        const kept = await ask(ms);
        const said = `held ${ms} ms (note of ${kept.seconds.toFixed(2)} s): first word ${kept.first} s, last word ${kept.last} s`;
        t.diagnostic(said);
        assert.ok(kept.first >= FIRST_WORD.kept, said);
        assert.ok(kept.last >= LAST_WORD.kept, said);
      }
    });
  }
});
