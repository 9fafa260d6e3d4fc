// Files dropped on the real window reach the fake service, one upload each,
// with their bytes; a folder and an unlisted type are only counted.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';

import { DEFAULT_KEY, start as startFakeService } from '../fake-service/client.mjs';
import { openWindow } from './lib/webdriver.mjs';
import { newUser, runToEnd } from './lib/program.mjs';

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
});
