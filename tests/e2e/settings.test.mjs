// The settings commands through the real window, and config.json on disk.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';

import { openWindow } from './lib/webdriver.mjs';
import { newUser, sleep } from './lib/program.mjs';


describe('settings', () => {
  test('update_settings writes config.json and get_settings reads it back', async () => {
    const user = newUser();
    const app = await openWindow(user.env);
    try {
      const defaults = await app.invoke('get_settings');
      assert.equal(defaults.ok, true);
      // Key order is read in the page: the driver's own JSON does not keep it.
      const keys = await app.session.executeAsync(async (done) =>
        done(Object.keys(await window.__SHOTHARBOR_BRIDGE__.invoke('get_settings', {}))),
      );
      assert.deepEqual(keys, [
        'launchAtLogin', 'showInDock', 'captureSound', 'notifications', 'clipboardMonitoring', 'watchFolders',
        'watchFolderPaths', 'annotateBeforeSave', 'ocrOnCapture', 'capturePrivate', 'shortcuts',
        'onboardingComplete', 'dismissedUpdateVersion',
      ]);
      const changed = { ...defaults.value, captureSound: false, launchAtLogin: false, watchFolderPaths: ['~/Pictures'] };
      assert.deepEqual(await app.invoke('update_settings', { settings: changed }), { ok: true, value: null });
      const stored = JSON.parse(readFileSync(user.configFile, 'utf8'));
      assert.equal(stored.settings.captureSound, false);
      assert.deepEqual(stored.settings.watchFolderPaths, ['~/Pictures']);
      assert.equal(statSync(user.configFile).mode & 0o777, 0o600);
      assert.deepEqual((await app.invoke('get_settings')).value, changed);

      const missing = { ...changed };
      delete missing.showInDock;
      const refused = await app.invoke('update_settings', { settings: missing });
      assert.equal(refused.ok, false);
      assert.match(refused.error, /update_settings.*settings.*missing field `showInDock`/);
    } finally {
      await app.close();
    }
  });

  test('a config.json that does not parse is kept aside and the defaults are answered', async () => {
    const user = newUser();
    mkdirSync(user.dataDir, { recursive: true });
    writeFileSync(user.configFile, '{"settings": {"captureSound": false,,}');
    const app = await openWindow(user.env);
    try {
      const settings = await app.invoke('get_settings');
      assert.equal(settings.value.captureSound, true);
      const aside = readdirSync(user.dataDir).filter((name) => name.startsWith('config.json.') && name !== 'config.json');
      assert.equal(aside.length, 1, `files: ${readdirSync(user.dataDir)}`);
      assert.equal(readFileSync(`${user.dataDir}/${aside[0]}`, 'utf8'), '{"settings": {"captureSound": false,,}');
    } finally {
      await app.close();
    }
  });

  test('SIGKILL during a stream of settings saves never leaves a config.json that does not parse', async () => {
    const user = newUser();
    for (let round = 0; round < 5; round++) {
      const app = await openWindow(user.env);
      const pid = Number(
        readFileSync(`${user.dataDir}/instance.pid`, 'utf8').trim(),
      );
      // Saves run back to back until the program dies under them.
      app.session
        .executeAsync(async (done) => {
          const bridge = window.__SHOTHARBOR_BRIDGE__;
          const base = await bridge.invoke('get_settings', {});
          for (let i = 0; ; i++) {
            await bridge.invoke('update_settings', {
              settings: { ...base, watchFolderPaths: [`~/folder-${i}`, 'x'.repeat(i % 500)] },
            });
          }
          done();
        })
        .catch(() => {});
      await sleep(200 + Math.floor(Math.random() * 600));
      process.kill(pid, 'SIGKILL');
      await app.close().catch(() => {});
      assert.ok(existsSync(user.configFile), 'no config.json after saves');
      const text = readFileSync(user.configFile, 'utf8');
      assert.doesNotThrow(() => JSON.parse(text), `round ${round}: ${text.slice(0, 200)}`);
    }
  });
});
