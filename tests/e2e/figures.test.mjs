// The account's figures (the item count and the Recent list) are read again
// after saves only while someone can see them: a hidden program's saves cost
// the service no reads, and one read follows when the window is next shown.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';

import { DEFAULT_KEY, start as startFakeService } from '../fake-service/client.mjs';
import { freePort, openWindow } from './lib/webdriver.mjs';
import { newUser, runToEnd, sleep, visibleWindows } from './lib/program.mjs';

const FIGURES = ['/api/v1/stats', '/api/v1/context'];
// Twice the time a read waits for further saves to join it.
const SETTLE_MS = 2000;

let service;
let app;
let probe;
before(async () => {
  service = await startFakeService({ quiet: true });
  const user = newUser();
  const probePort = await freePort();
  probe = createServer((socket) => socket.destroy()).listen(probePort, '127.0.0.1');
  Object.assign(user.env, service.env(), { SHOTHARBOR_PROBE_ADDR: `127.0.0.1:${probePort}` });
  app = { user, ...(await openWindow(user.env)) };
});
after(async () => {
  probe?.close();
  await app?.close();
  await service?.stop();
});

const figureReads = async (since) =>
  (await service.requests({ method: 'GET', since, bodies: false })).filter((r) => FIGURES.includes(r.pathname));

test('saves while the window is hidden read no figures; showing it reads them once', async () => {
  assert.deepEqual(await app.invoke('save_api_key', { apiKey: DEFAULT_KEY }), { ok: true, value: null });
  const signedIn = (await service.requests({ bodies: false })).at(-1).seq;
  // Started as the login item starts it: hidden.
  assert.deepEqual(visibleWindows(), []);

  for (let i = 0; i < 3; i++) {
    assert.deepEqual(await app.invoke('save_link', { url: `https://example.com/${i}`, title: `Link ${i}` }), { ok: true, value: null });
  }
  const file = join(app.user.home, 'notes.txt');
  writeFileSync(file, 'saved while hidden');
  assert.deepEqual(await app.invoke('handle_dropped_files', { paths: [file] }), { ok: true, value: null });
  // A read would follow its saves within this.
  await sleep(SETTLE_MS);
  assert.deepEqual(await figureReads(signedIn), []);

  // A second launch shows the window.
  assert.equal((await runToEnd(app.user, [])).code, 0);
  for (const path of FIGURES) await service.waitFor({ method: 'GET', path, since: signedIn });
  await sleep(SETTLE_MS);
  assert.deepEqual((await figureReads(signedIn)).map((r) => r.pathname), FIGURES);
});
