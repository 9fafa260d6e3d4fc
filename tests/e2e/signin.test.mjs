// Signing in as a new user would: the program asks the system to open the
// service's connect page, real Chromium shows it, and the page hands the key
// back to the program's loopback listener.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { chromium } from 'playwright-core';

import { DEFAULT_KEY, start as startFakeService } from '../fake-service/client.mjs';
import { installRecordingOpener } from './lib/opener.mjs';
import { Driver, openWindow } from './lib/webdriver.mjs';
import { newUser, runToEnd, sleep } from './lib/program.mjs';

async function launchChromium(user) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run',
    ],
    env: { ...process.env, HOME: user.home },
    timeout: 30_000,
  });
}

describe('browser sign-in', () => {
  let service;
  before(async () => {
    service = await startFakeService({ quiet: true });
  });
  after(async () => {
    await service?.stop();
  });

  test('a sign-in link opened with the program completes the waiting sign-in, with the right state only', async () => {
    await service.reset();
    const user = newUser();
    Object.assign(user.env, service.env());
    const openedUrl = installRecordingOpener(user);
    const driver = await Driver.start({ env: user.env });
    try {
      const session = await driver.newSession(undefined, ['--automation', '--autostart']);
      await session.waitFor(() => !!window.__SHOTHARBOR_BRIDGE__, { what: 'the bridge' });
      const invoke = (name) =>
        session.executeAsync((name, done) => window.__SHOTHARBOR_BRIDGE__.invoke(name, {}).then(done, done), name);
      // The Secret Service is shared by every test user: start signed out.
      await invoke('disconnect');
      assert.equal(await invoke('open_connect_page'), null);
      const state = new URL(await openedUrl()).searchParams.get('state');
      const link = (s) => `shotharbor://connect?state=${s}&apiKey=${DEFAULT_KEY}`;

      const wrong = await runToEnd(user, [link('00000000-0000-4000-8000-000000000000')]);
      assert.equal(wrong.code, 0, wrong.stderr);
      await sleep(1000);
      assert.equal((await invoke('get_app_state')).connected, false);

      const right = await runToEnd(user, [link(state)]);
      assert.equal(right.code, 0, right.stderr);
      let connected = false;
      for (let i = 0; i < 100 && !connected; i++) {
        connected = (await invoke('get_app_state')).connected;
        if (!connected) await sleep(100);
      }
      assert.equal(connected, true);
      assert.equal((await invoke('get_api_config')).apiKey, DEFAULT_KEY);
      await session.close();
    } finally {
      await driver.stop();
    }
  });

  test('a new user signs in through the browser and the program is connected', async () => {
    await service.reset();
    const user = newUser();
    Object.assign(user.env, service.env());
    const openedUrl = installRecordingOpener(user);
    const { driver, session, invoke } = await openWindow(user.env);
    const browser = await launchChromium(user);
    try {
      await invoke('disconnect'); // the Secret Service is shared by every test user
      assert.deepEqual(await invoke('open_connect_page'), { ok: true, value: null });
      const connectUrl = new URL(await openedUrl());
      assert.equal(connectUrl.origin + connectUrl.pathname, `${service.webBase}/extension/connect`);
      assert.deepEqual([...connectUrl.searchParams.keys()], ['client', 'callback', 'state']);
      assert.match(connectUrl.searchParams.get('callback'), /^http:\/\/127\.0\.0\.1:\d+\/auth$/);

      const page = await browser.newPage();
      // A wrong state is refused and the attempt keeps waiting...
      await page.goto(`${connectUrl}&mode=fetch&key=${DEFAULT_KEY}&stateOverride=not-the-state`);
      await page.waitForFunction(() => document.body.dataset.result, null, { timeout: 15_000 });
      assert.equal(await page.evaluate(() => document.body.dataset.result), 'refused');
      // ...and the right one, sent as a form, signs in.
      await page.goto(`${connectUrl}&mode=form&key=${DEFAULT_KEY}`);
      await page.waitForLoadState('load');
      await page.waitForFunction(() => /connected|success|signed in/i.test(document.body.innerText), null, {
        timeout: 15_000,
      });

      let state;
      for (let i = 0; i < 100; i++) {
        state = (await invoke('get_app_state')).value;
        if (state.connected) break;
        await sleep(100);
      }
      assert.equal(state.connected, true);
      assert.equal(state.tier, 'pro');
      assert.deepEqual(state.captureFlags, { snapPage: true, saveLink: true, addFile: true, dropAudio: true });
      const config = (await invoke('get_api_config')).value;
      assert.equal(config.apiKey, DEFAULT_KEY);
      const stored = JSON.parse(readFileSync(user.configFile, 'utf8'));
      assert.equal(stored.api_base, service.apiBase);
      assert.equal(stored.web_base, service.webBase);
      assert.equal(stored.api_key, undefined, 'the key must not be stored in config.json');

      const seen = await service.requests();
      const bearer = (r) => r.headers.authorization === `Bearer ${DEFAULT_KEY}`;
      assert.ok(seen.some((r) => r.pathname === '/api/v1/capabilities' && bearer(r)));
      assert.ok(seen.some((r) => r.pathname === '/api/v1/stats' && bearer(r)));
      assert.ok(seen.some((r) => r.path === '/api/v1/context?limit=20' && bearer(r)));
      await session.close();
    } finally {
      await browser.close();
      await driver.stop();
    }
  });
});
