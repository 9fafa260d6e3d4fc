// A quit while a question is being spoken: the program gives the page a
// moment to keep what was said, and the next start's recovery banner sends
// it to the service.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { pipeMicrophone } from './lib/microphone.mjs';
import { runningInstances, sleep } from './lib/program.mjs';
import { until } from './lib/tray.mjs';
import { openUi } from './lib/ui.mjs';
import { BANNER, measureWav, newestVoiceItem, openQuickAsk, pressMic, signedInWithMicrophone } from './lib/voice.mjs';

describe('a quit mid-question', () => {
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

  test('quitting while the microphone is held keeps the question; after a restart Retry sends it', async () => {
    await openQuickAsk(ui);
    await pressMic(ui);
    await sleep(2000); // the user speaks
    // The quit command never answers, and the program may end before
    // WebDriver has heard back from the page.
    await ui.session.execute(() => void window.__SHOTHARBOR_BRIDGE__.invoke('quit_app', {})).catch(() => {});
    await until(() => runningInstances(user).length === 0, 'the program to quit', 15_000);
    const item = await newestVoiceItem(service);
    await ui.close();

    ui = await openUi(user);
    await ui.find(BANNER, 'You have an unfinished voice note saved on this device.', { exact: false });
    const restarted = (await service.requests({ bodies: false })).at(-1)?.seq ?? 0;
    await ui.click(`${BANNER} button`, 'Retry upload');
    await service.waitFor({ method: 'POST', path: '/api/v1/items/*/finalize-recording', since: restarted });
    const note = await service.voiceNote(item.id);
    assert.equal(note.item.voice_recording_pending, false);
    const audio = measureWav(await service.voiceAudio(item.id, { wav: true }));
    assert.ok(audio.seconds >= 1.5, `the note holds ${audio.seconds} s of the 2 s said`);
    assert.ok(audio.meanVolume > -40, `mean volume ${audio.meanVolume} dB: silent`);
  });
});
