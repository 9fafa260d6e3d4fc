// Nothing is lost offline: saves made while the probe finds no network wait
// in the queue, exactly as stored, and the worker uploads each once when the
// network is back.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';

import { DEFAULT_KEY, start as startFakeService } from '../fake-service/client.mjs';
import { freePort, openWindow } from './lib/webdriver.mjs';
import { newUser, sleep } from './lib/program.mjs';

describe('offline queue', () => {
  let service;
  let driver;
  let invoke;
  let user;
  let probePort;
  let probe;
  before(async () => {
    service = await startFakeService({ quiet: true });
    user = newUser();
    probePort = await freePort();
    Object.assign(user.env, service.env(), { SHOTHARBOR_PROBE_ADDR: `127.0.0.1:${probePort}` });
    ({ driver, invoke } = await openWindow(user.env));
  });
  after(async () => {
    probe?.close();
    await driver?.stop();
    await service?.stop();
  });

  test('saves made offline are queued in the stored format, then uploaded once when back online', async () => {
    // Sign in while the service answers; the probe port stays closed.
    assert.deepEqual(await invoke('save_api_key', { apiKey: DEFAULT_KEY }), { ok: true, value: null });
    // The service drops every upload: the program then asks the probe, finds
    // no network and queues.
    await service.script({ path: '/api/v1/items', method: 'POST', behaviour: 'drop', times: 100 });
    await service.script({ path: '/api/v1/capture-file', method: 'POST', behaviour: 'drop', times: 100 });

    assert.deepEqual(await invoke('save_link', { url: 'https://example.com/a', title: 'A link' }), {
      ok: true,
      value: null,
    });
    assert.deepEqual(await invoke('save_text', { content: 'Remember the milk', title: 'A note' }), {
      ok: true,
      value: null,
    });
    const dropped = join(user.home, 'drop me.txt');
    writeFileSync(dropped, 'dropped while offline');
    assert.deepEqual(await invoke('handle_dropped_files', { paths: [dropped] }), { ok: true, value: null });

    const queueFile = join(user.dataDir, 'offline_queue', 'queue.json');
    assert.ok(existsSync(queueFile));
    const queue = JSON.parse(readFileSync(queueFile, 'utf8'));
    const kinds = queue.map((entry) => entry.item_type.type);
    assert.deepEqual(kinds.slice(0, 2), ['Link', 'Text']);
    assert.deepEqual(Object.keys(queue[0]), ['id', 'item_type', 'created_at', 'retry_count', 'is_private']);
    assert.deepEqual(queue[0].item_type, { type: 'Link', url: 'https://example.com/a', title: 'A link' });
    const file = queue.find((entry) => entry.item_type.type === 'File');
    assert.ok(file, JSON.stringify(queue));
    assert.equal(file.item_type.filename, 'drop me.txt');
    assert.equal(readFileSync(file.item_type.data_path, 'utf8'), 'dropped while offline');
    assert.equal((await invoke('get_app_state')).value.offlineQueueCount, queue.length);

    // The network comes back: the probe answers and the service takes items.
    await service.reset();
    probe = createServer((socket) => socket.destroy()).listen(probePort, '127.0.0.1');
    let left = queue.length;
    for (let i = 0; i < 450 && left > 0; i++) {
      await sleep(100);
      left = JSON.parse(readFileSync(queueFile, 'utf8')).length;
    }
    assert.equal(left, 0, 'the worker did not empty the queue');
    assert.equal(readFileSync(queueFile, 'utf8').trim(), '[]');
    const seen = await service.requests();
    const links = seen.filter((r) => r.pathname === '/api/v1/items' && r.json?.source_url === 'https://example.com/a');
    const texts = seen.filter((r) => r.pathname === '/api/v1/items' && r.json?.content_text === 'Remember the milk');
    assert.equal(links.length, 1);
    assert.equal(texts.length, 1);
    const files = seen.filter((r) => r.pathname === '/api/v1/capture-file');
    assert.equal(files.length, 1);
    assert.equal(files[0].payload.bytes, 'dropped while offline'.length);
  });

  test('an entry the service answered 2xx for is delivered, though the answer was cut off', async () => {
    // Offline again: the saves are queued.
    await new Promise((closed) => probe.close(closed));
    probe = undefined;
    await service.reset();
    await service.script({ path: '/api/v1/items', method: 'POST', behaviour: 'drop', times: 2 });
    for (const url of ['https://example.com/b', 'https://example.com/c']) {
      assert.deepEqual(await invoke('save_link', { url, title: 'Queued' }), { ok: true, value: null });
    }
    const queueFile = join(user.dataDir, 'offline_queue', 'queue.json');
    assert.equal(JSON.parse(readFileSync(queueFile, 'utf8')).length, 2);

    // The service stores each, then its answer breaks off.
    await service.script({ path: '/api/v1/items', method: 'POST', behaviour: 'cut', status: 201, body: { id: 'stored' }, partialBytes: 3 });
    probe = createServer((socket) => socket.destroy()).listen(probePort, '127.0.0.1');
    assert.deepEqual(await invoke('sync_offline_queue'), { ok: true, value: 2 });
    assert.deepEqual(JSON.parse(readFileSync(queueFile, 'utf8')), []);
    assert.deepEqual(await invoke('sync_offline_queue'), { ok: true, value: 0 });
    const sent = (await service.requests({ path: '/api/v1/items' })).filter((r) => r.answer.behaviour === 'cut');
    assert.deepEqual(sent.map((r) => r.json.source_url).sort(), ['https://example.com/b', 'https://example.com/c']);
  });
});
