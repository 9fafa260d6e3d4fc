// The clipboard as a user meets it: the real program under Xvfb with real
// xclip owners, the monitor's announcements on clipboard-detected, a stopped
// clipboard owner, and saving the clipboard into the library or the queue.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';

import { DEFAULT_KEY, start as startFakeService } from '../fake-service/client.mjs';
import { descendants, freePort, openWindow } from './lib/webdriver.mjs';
import { newUser, sleep } from './lib/program.mjs';
import { pngPixel, pngSize } from './lib/png.mjs';

const UPLOAD = '/api/v1/capture-file';

// Puts `input` on the clipboard; xclip stays as its owner in the background.
function copy(input, target) {
  const args = ['-selection', 'clipboard', '-i'];
  if (target) args.push('-t', target);
  execFileSync('xclip', args, { input, stdio: ['pipe', 'ignore', 'ignore'] });
}

// A 24-bit BMP, bottom-up rows: width x height, every pixel `rgb`.
function bmp(width, height, [r, g, b]) {
  const rowBytes = Math.ceil((width * 3) / 4) * 4;
  const pixels = Buffer.alloc(rowBytes * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) pixels.set([b, g, r], y * rowBytes + x * 3);
  }
  const header = Buffer.alloc(54);
  header.write('BM');
  header.writeUInt32LE(54 + pixels.length, 2);
  header.writeUInt32LE(54, 10);
  header.writeUInt32LE(40, 14);
  header.writeInt32LE(width, 18);
  header.writeInt32LE(height, 22);
  header.writeUInt16LE(1, 26);
  header.writeUInt16LE(24, 28);
  header.writeUInt32LE(pixels.length, 34);
  return Buffer.concat([header, pixels]);
}

describe('clipboard', () => {
  let service;
  let user;
  let app;
  let invoke;
  let pid;
  let probePort;
  let probe;

  const settings = async (change) => {
    const current = (await invoke('get_settings')).value;
    assert.deepEqual(await invoke('update_settings', { settings: { ...current, ...change } }), { ok: true, value: null });
  };
  const listen = () =>
    app.session.executeAsync(async (done) => {
      window.__detected = [];
      if (!window.__listening) {
        window.__listening = true;
        await window.__SHOTHARBOR_BRIDGE__.listen('clipboard-detected', (e) => window.__detected.push(e.payload));
      }
      done(true);
    });
  const detected = () => app.session.execute(() => window.__detected);
  // Waits a little longer than a monitor needs to notice and read a change.
  const settle = () => sleep(1500);

  before(async () => {
    service = await startFakeService({ quiet: true });
    user = newUser();
    probePort = await freePort();
    probe = createServer((socket) => socket.destroy());
    await new Promise((done) => probe.listen(probePort, '127.0.0.1', done));
    Object.assign(user.env, service.env(), { SHOTHARBOR_PROBE_ADDR: `127.0.0.1:${probePort}` });
    app = await openWindow(user.env);
    invoke = app.invoke;
    pid = Number(readFileSync(user.pidFile, 'utf8').trim());
    assert.deepEqual(await invoke('save_api_key', { apiKey: DEFAULT_KEY }), { ok: true, value: null });
  });
  after(async () => {
    probe?.close();
    await app?.close();
    await service?.stop();
  });

  test('a changed text is announced once, only while connected', async () => {
    copy('on the clipboard before monitoring');
    await listen();
    await settings({ clipboardMonitoring: true });
    await settle();
    assert.deepEqual(await detected(), []);

    copy('https://example.com/page');
    await settle();
    copy('https://example.com/page');
    await settle();
    copy('const x = 1;');
    await settle();
    assert.deepEqual(await detected(), [
      { content: 'https://example.com/page', type: 'url', fullLength: 24 },
      { content: 'const x = 1;', type: 'code', fullLength: 12 },
    ]);

    // Saving the settings again keeps one monitor: still one announcement.
    await settings({ clipboardMonitoring: true });
    await settings({ clipboardMonitoring: true });
    await settle();
    await listen();
    copy('~/notes/today.md');
    await settle();
    assert.deepEqual(await detected(), [{ content: '~/notes/today.md', type: 'path', fullLength: 16 }]);

    // Signed out nothing is announced, and not later either.
    await listen();
    assert.deepEqual(await invoke('disconnect'), { ok: true, value: null });
    copy('copied while signed out');
    await settle();
    assert.deepEqual(await invoke('save_api_key', { apiKey: DEFAULT_KEY }), { ok: true, value: null });
    await settle();
    assert.deepEqual(await detected(), []);
  });

  test('idle, the monitor starts no process', async () => {
    // (The web views' own processes are the program's children too.)
    const seen = new Set();
    for (let i = 0; i < 30; i++) {
      for (const child of descendants(pid)) {
        try {
          seen.add(readFileSync(`/proc/${child}/comm`, 'utf8').trim());
        } catch {
          // gone meanwhile
        }
      }
      await sleep(100);
    }
    assert.deepEqual([...seen].filter((name) => !name.startsWith('WebKit')), []);
  });

  test('a stopped clipboard owner does not stop the monitor', async () => {
    await listen();
    const owner = spawn('xclip', ['-selection', 'clipboard', '-i', '-quiet'], { stdio: ['pipe', 'ignore', 'ignore'] });
    owner.stdin.end('held by an owner that stops');
    await app.session.waitFor(() => window.__detected.length === 1, { what: 'the first text' });
    process.kill(owner.pid, 'SIGSTOP');
    try {
      // Reads of the stopped owner give up: the image read answers, and a
      // restarted monitor keeps trying for its baseline.
      const started = Date.now();
      assert.deepEqual(await invoke('save_clipboard_content', { content: '', contentType: 'image' }), {
        ok: false,
        error: 'No image in clipboard',
      });
      assert.ok(Date.now() - started < 5000);
      await settings({ clipboardMonitoring: true });
      await sleep(2500);
      copy('the new baseline');
      await settle();
      copy('copied after the hang');
      await settle();
    } finally {
      process.kill(owner.pid, 'SIGCONT');
      owner.kill();
    }
    assert.deepEqual((await detected()).map((d) => d.content), ['held by an owner that stops', 'copied after the hang']);
    await settings({ clipboardMonitoring: false });
  });

  test('save_clipboard_content saves a link, a text and the image as PNG', async () => {
    const since = (await service.requests({ bodies: false })).at(-1)?.seq ?? 0;
    for (const [content, contentType] of [
      ['https://example.com/saved', 'url'],
      ['a saved note', 'text'],
    ]) {
      assert.deepEqual(await invoke('save_clipboard_content', { content, contentType }), { ok: true, value: null });
    }
    const items = await service.requests({ method: 'POST', path: '/api/v1/items', since });
    assert.deepEqual(
      items.map((r) => [r.json.type, r.json.title, r.json.source_url ?? r.json.content_text]),
      [
        ['link', 'Saved from clipboard', 'https://example.com/saved'],
        ['text', 'Saved from clipboard', 'a saved note'],
      ],
    );

    const png = execFileSync('maim', ['-u', '-g', '40x30+0+0']);
    copy(png, 'image/png');
    assert.deepEqual(await invoke('save_clipboard_content', { content: '', contentType: 'image' }), {
      ok: true,
      value: null,
    });
    copy(bmp(5, 4, [200, 10, 20]), 'image/bmp');
    assert.deepEqual(await invoke('save_clipboard_content', { content: '', contentType: 'image' }), {
      ok: true,
      value: null,
    });
    const uploads = await service.waitFor({ method: 'POST', path: UPLOAD, since, count: 2 });
    assert.deepEqual(Buffer.from(uploads[0].json.content_base64, 'base64'), png);
    const converted = Buffer.from(uploads[1].json.content_base64, 'base64');
    assert.deepEqual(pngSize(converted), { width: 5, height: 4 });
    assert.deepEqual(pngPixel(converted, 2, 2), [200, 10, 20]);
    assert.match(uploads[1].json.filename, /^clipboard-\d+\.png$/);

    copy('only text now');
    assert.deepEqual(await invoke('save_clipboard_content', { content: 'x', contentType: 'image' }), {
      ok: false,
      error: 'No image in clipboard',
    });
  });

  test('offline, the clipboard text waits in the queue', async () => {
    await new Promise((done) => probe.close(done));
    await service.script({ method: 'POST', path: '/api/v1/items', behaviour: 'drop', times: 1 });
    assert.deepEqual(await invoke('save_clipboard_content', { content: 'kept offline', contentType: 'text' }), {
      ok: true,
      value: null,
    });
    const queue = JSON.parse(readFileSync(join(user.dataDir, 'offline_queue', 'queue.json'), 'utf8'));
    assert.deepEqual(queue.at(-1).item_type, { type: 'Text', content: 'kept offline', title: 'Saved from clipboard' });
  });
});
