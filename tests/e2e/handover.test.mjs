// A second launch hands its file to the running instance over the instance
// socket, even while other clients hold connections open and send nothing.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createConnection } from 'node:net';
import { join } from 'node:path';

import { DEFAULT_KEY, start as startFakeService } from '../fake-service/client.mjs';
import { openWindow } from './lib/webdriver.mjs';
import { APP_ID, newUser, runToEnd } from './lib/program.mjs';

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

describe('handing over to the running instance', () => {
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

  test('a file opened by a second launch is taken within 2 s while 50 idle connections hold the socket', async () => {
    assert.deepEqual(await invoke('save_api_key', { apiKey: DEFAULT_KEY, apiBase: null }), { ok: true, value: null });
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
      assert.ok(took < 2000, `the second launch took ${took} ms`);
      const [upload] = await service.waitFor({ method: 'POST', path: '/api/v1/capture-file', since });
      assert.equal(upload.json.filename, 'while busy.pdf');

      // The instance does not wait long for a request that never comes.
      for (let i = 0; i < 100 && idle.some((c) => !c.closed); i++) await new Promise((r) => setTimeout(r, 100));
      assert.equal(idle.filter((c) => !c.closed).length, 0, 'idle connections were kept open');
    } finally {
      for (const { socket } of idle) socket.destroy();
    }
  });
});
