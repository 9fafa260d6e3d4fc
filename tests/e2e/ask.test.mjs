// Connecting with a pasted key, asking and transcribing through the real
// window, against the fake service.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { DEFAULT_KEY, start as startFakeService } from '../fake-service/client.mjs';
import { openWindow } from './lib/webdriver.mjs';
import { newUser } from './lib/program.mjs';

describe('account and ask', () => {
  let service;
  let driver;
  let invoke;
  before(async () => {
    service = await startFakeService({ quiet: true });
    const user = newUser();
    Object.assign(user.env, service.env());
    ({ driver, invoke } = await openWindow(user.env));
  });
  after(async () => {
    await driver?.stop();
    await service?.stop();
  });

  test('asking before connecting fails, a wrong key is refused and nothing is stored', async () => {
    await invoke('disconnect'); // the Secret Service is shared by every test user
    assert.deepEqual(await invoke('ask_library', { question: 'anything' }), {
      ok: false,
      error: 'Not connected to ShotHarbor',
    });
    const wrong = await invoke('save_api_key', { apiKey: 'not-a-key' });
    assert.equal(wrong.ok, false);
    assert.equal(wrong.error, 'Session expired. Open Settings and reconnect your API key.');
    assert.equal((await invoke('get_api_config')).value.apiKey, null);
    const foreign = await invoke('save_api_key', { apiKey: DEFAULT_KEY, apiBase: 'ftp://example.com' });
    assert.equal(foreign.ok, false);
    assert.equal((await invoke('get_api_config')).value.connected, false);
  });

  test('a pasted key connects; ask cites library items and transcription trims the MIME type', async () => {
    assert.deepEqual(await invoke('save_api_key', { apiKey: DEFAULT_KEY, apiBase: null }), { ok: true, value: null });
    const state = (await invoke('get_app_state')).value;
    assert.equal(state.connected, true);
    assert.equal(state.itemCount, 5);
    assert.equal(state.recentCaptures[0].title, 'Design review — sprint 14');

    const asked = await invoke('ask_library', { question: 'What did the design review decide?' });
    assert.equal(asked.ok, true, asked.error);
    assert.match(asked.value.answer, /Design review/);
    assert.deepEqual(asked.value.sources[0], {
      id: '5b0e8a62-3f4d-4c1a-9e27-8d6f1a2b3c41',
      title: 'Design review — sprint 14',
      type: 'screenshot',
      capturedAt: '',
    });

    for (const [given, sent] of [['  audio/ogg  ', 'audio/ogg'], ['   ', 'audio/webm'], [null, 'audio/webm']]) {
      const transcribed = await invoke('transcribe_audio', { audioBase64: 'AAAA', mimeType: given });
      assert.deepEqual(transcribed, { ok: true, value: 'What did I save about the design review?' });
      const [request] = (await service.requests()).filter((r) => r.pathname === '/api/v1/transcribe').slice(-1);
      assert.deepEqual(request.json, { audio_base64: 'AAAA', mime_type: sent });
    }

    await service.script({ method: 'POST', path: '/api/v1/ask', status: 200, body: { cited_items: [] } });
    const broken = await invoke('ask_library', { question: 'x' });
    assert.equal(broken.ok, false);
    assert.match(broken.error, /^HTTP request failed: /);
  });

  test('disconnect forgets the account', async () => {
    assert.deepEqual(await invoke('disconnect'), { ok: true, value: null });
    const state = (await invoke('get_app_state')).value;
    assert.equal(state.connected, false);
    assert.equal(state.tier, 'none');
    assert.equal((await invoke('get_api_config')).value.apiKey, null);
  });
});
