// The browser extension's path to the desktop, end to end: the real program
// writes the host manifests with install_native_messaging_hosts, then Debian's
// Chromium, headless, with its user-data folder where the program put the
// manifest, loads a test extension of the configured id and reaches
// shotharbor-native-host through that manifest.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';

import { DEFAULT_KEY, start as startFakeService } from '../fake-service/client.mjs';
import { extensionId, launchWithExtensions, serviceWorkerOf } from './lib/chromium.mjs';
import { ROOT, openWindow } from './lib/webdriver.mjs';
import { APP_ID, newUser } from './lib/program.mjs';

const EXTENSION = join(ROOT, 'native-messaging-host/tests/extension');
const HOST_BINARY = join(ROOT, 'build/bin/shotharbor-native-host');

describe('browser extension setup', () => {
  const id = extensionId(JSON.parse(readFileSync(join(EXTENSION, 'manifest.json'), 'utf8')).key);
  let user;
  let app;

  before(async () => {
    user = newUser();
    user.env.SHOTHARBOR_CHROME_EXTENSION_ID = id;
    app = await openWindow(user.env);
  });

  after(async () => {
    await app?.close();
    if (user) rmSync(user.home, { recursive: true, force: true });
  });

  test('install_native_messaging_hosts writes every manifest and the status agrees', async () => {
    const installed = await app.invoke('install_native_messaging_hosts');
    assert.equal(installed.ok, true);
    const config = user.env.XDG_CONFIG_HOME;
    const manifestOf = (folder) => join(config, folder, 'NativeMessagingHosts', `${APP_ID}.json`);
    const firefox = join(user.home, '.mozilla/native-messaging-hosts', `${APP_ID}.json`);
    assert.deepEqual(installed.value, [
      { browser: 'Chrome', installed: true, manifestPath: manifestOf('google-chrome'), error: null },
      { browser: 'Chromium', installed: true, manifestPath: manifestOf('chromium'), error: null },
      { browser: 'Brave', installed: true, manifestPath: manifestOf('BraveSoftware/Brave-Browser'), error: null },
      { browser: 'Edge', installed: true, manifestPath: manifestOf('microsoft-edge'), error: null },
      { browser: 'Arc', installed: false, manifestPath: null, error: 'Not available on Linux' },
      { browser: 'Firefox', installed: true, manifestPath: firefox, error: null },
    ]);
    assert.deepEqual(JSON.parse(readFileSync(manifestOf('chromium'), 'utf8')), {
      name: APP_ID,
      description: 'ShotHarbor Desktop native messaging host',
      path: HOST_BINARY,
      type: 'stdio',
      allowed_origins: [`chrome-extension://${id}/`],
    });
    assert.deepEqual((await app.invoke('get_native_messaging_status')).value, installed.value);

    // The installer made Edge's folder; Edge is still not installed here.
    const setup = (await app.invoke('get_browser_extension_setup')).value;
    const edge = setup.browsers.find((row) => row.id === 'edge');
    assert.equal(edge.browserPresent, existsSync('/usr/share/applications/microsoft-edge.desktop'));
    assert.equal(setup.browsers.find((row) => row.id === 'chromium').browserPresent, true);
    assert.equal(setup.chromiumExtensionId, id);
  });

  test('Chromium starts the host through the manifest the program wrote', async () => {
    const userData = join(user.env.XDG_CONFIG_HOME, 'chromium');
    assert.ok(existsSync(join(userData, 'NativeMessagingHosts', `${APP_ID}.json`)), 'run the install test first');
    const context = await launchWithExtensions(userData, [EXTENSION], user.env);
    try {
      const worker = await serviceWorkerOf(context, id);
      assert.deepEqual(await worker.evaluate((m) => globalThis.sendOnce(m), { type: 'PING' }), {
        reply: { ok: true, data: { app_installed: true, version: '0.1.0' } },
      });
    } finally {
      await context.close();
    }
  });
});

describe('manifests at the program\'s own moments', () => {
  let service;
  let user;
  before(async () => {
    service = await startFakeService({ quiet: true });
    user = newUser();
    Object.assign(user.env, service.env(), { SHOTHARBOR_CHROME_EXTENSION_ID: 'abcdefghijklmnopabcdefghijklmnop' });
  });
  after(async () => {
    await service?.stop();
    if (user) rmSync(user.home, { recursive: true, force: true });
  });

  test('a stored key writes them, and a start-up with a connected account writes them again', async () => {
    const chrome = join(user.env.XDG_CONFIG_HOME, 'google-chrome/NativeMessagingHosts', `${APP_ID}.json`);
    const firefox = join(user.home, '.mozilla/native-messaging-hosts', `${APP_ID}.json`);
    let app = await openWindow(user.env);
    try {
      assert.equal(existsSync(chrome), false, 'written before any account was connected');
      assert.deepEqual(await app.invoke('save_api_key', { apiKey: DEFAULT_KEY, apiBase: null }), { ok: true, value: null });
      assert.equal(existsSync(chrome), true);
      assert.equal(existsSync(firefox), true);
    } finally {
      await app.close();
    }
    rmSync(chrome);
    rmSync(firefox);
    app = await openWindow(user.env);
    try {
      assert.equal(existsSync(chrome), true);
      assert.equal(existsSync(firefox), true);
    } finally {
      await app.close();
    }
  });
});
