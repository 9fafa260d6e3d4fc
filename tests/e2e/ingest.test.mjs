// Files dropped on the real window or opened with a second launch reach the
// fake service, one upload each, with their bytes; a folder and an unlisted
// type are only counted.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { createConnection } from 'node:net';
import { join } from 'node:path';

import { DEFAULT_KEY, start as startFakeService } from '../fake-service/client.mjs';
import { openWindow } from './lib/webdriver.mjs';
import { APP_ID, newUser, runToEnd, sleep } from './lib/program.mjs';

const IDLE_CONNECTIONS = 50;

// Connections that say nothing; answers once each has connected or failed.
function openIdleConnections(socketPath, count) {
  return Promise.all(
    Array.from(
      { length: count },
      () =>
        new Promise((done) => {
          const socket = createConnection(socketPath);
          const state = { socket, connected: false, closed: false };
          socket.once('connect', () => {
            state.connected = true;
            done(state);
          });
          socket.once('error', () => done(state));
          socket.once('close', () => (state.closed = true));
          // A connect the instance never takes counts as not connected.
          setTimeout(() => done(state), 3000);
        }),
    ),
  );
}

describe('dropped files', () => {
  let service;
  let driver;
  let invoke;
  let user;
  before(async () => {
    service = await startFakeService({ quiet: true });
    user = newUser();
    Object.assign(user.env, service.env());
    ({ driver, invoke } = await openWindow(user.env));
  });
  after(async () => {
    await driver?.stop();
    await service?.stop();
  });

  test('supported files are uploaded once each; the rest are skipped', async () => {
    assert.deepEqual(await invoke('save_api_key', { apiKey: DEFAULT_KEY, apiBase: null }), { ok: true, value: null });
    const files = join(user.home, 'drop');
    mkdirSync(files);
    const png = join(files, 'Screen Shot.PNG');
    const notes = join(files, 'notes.md');
    const tool = join(files, 'tool.exe');
    const folder = join(files, 'album.png');
    const pipe = join(files, 'pipe.pdf');
    writeFileSync(png, Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
    writeFileSync(notes, '# Notes — café\n');
    writeFileSync(tool, 'MZ');
    mkdirSync(folder);
    execFileSync('mkfifo', [pipe]);

    const since = (await service.requests()).at(-1)?.seq;
    const dropped = await invoke('handle_dropped_files', { paths: [png, tool, folder, pipe, notes] });
    assert.deepEqual(dropped, { ok: true, value: null });

    const uploads = await service.requests({ method: 'POST', path: '/api/v1/capture-file', since });
    assert.equal(uploads.length, 2);
    assert.equal(uploads[0].json.filename, 'Screen Shot.PNG');
    assert.equal(uploads[0].json.mime_type, 'image/png');
    assert.equal(Buffer.from(uploads[0].json.content_base64, 'base64').toString('hex'), '89504e470d0a1a0a');
    assert.equal(uploads[1].json.filename, 'notes.md');
    assert.equal(uploads[1].json.mime_type, 'text/markdown');
    assert.equal(Buffer.from(uploads[1].json.content_base64, 'base64').toString(), '# Notes — café\n');
    const titles = (await service.library()).map((item) => item.title);
    assert.ok(titles.includes('notes'), titles.join(', '));
  });

  test('a file opened with a second launch is handed to the running instance and uploaded', async () => {
    const opened = join(user.home, 'drop', 'opened report.pdf');
    writeFileSync(opened, '%PDF-1.4 opened');
    const since = (await service.requests()).at(-1)?.seq;
    const second = await runToEnd(user, [opened]);
    assert.equal(second.code, 0, second.stderr);
    const [upload] = await service.waitFor({ method: 'POST', path: '/api/v1/capture-file', since });
    assert.equal(upload.json.filename, 'opened report.pdf');
    assert.equal(upload.json.mime_type, 'application/pdf');
    assert.equal(Buffer.from(upload.json.content_base64, 'base64').toString(), '%PDF-1.4 opened');
  });

  test('a file opened by a second launch is taken within 2 s while 50 idle connections hold the socket', async (t) => {
    const socketPath = join(user.env.XDG_RUNTIME_DIR, APP_ID, 'instance.sock');
    const idle = await openIdleConnections(socketPath, IDLE_CONNECTIONS);
    try {
      assert.equal(idle.filter((c) => c.connected).length, IDLE_CONNECTIONS, 'not every idle connection was taken');

      const folder = join(user.home, 'handover');
      mkdirSync(folder);
      const opened = join(folder, 'while busy.pdf');
      writeFileSync(opened, '%PDF-1.4 busy');
      const since = (await service.requests()).at(-1)?.seq;
      const begin = Date.now();
      const second = await runToEnd(user, [opened], { timeout: 15_000 });
      const took = Date.now() - begin;
      assert.equal(second.code, 0, second.stderr);
      t.diagnostic(`second launch with ${IDLE_CONNECTIONS} idle connections open: ${took} ms`);
      assert.ok(took < 2000, `the second launch took ${took} ms`);
      const [upload] = await service.waitFor({ method: 'POST', path: '/api/v1/capture-file', since });
      assert.equal(upload.json.filename, 'while busy.pdf');

      // The instance does not wait long for a request that never comes.
      for (let i = 0; i < 100 && idle.some((c) => !c.closed); i++) await sleep(100);
      assert.equal(idle.filter((c) => !c.closed).length, 0, 'idle connections were kept open');
    } finally {
      for (const { socket } of idle) socket.destroy();
    }
  });
});
