// The folders the real program makes are ours alone, and a link where one of
// them should be is refused rather than followed.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { lstatSync, mkdirSync, mkdtempSync, readdirSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { openWindow } from './lib/webdriver.mjs';
import { APP_ID, newUser } from './lib/program.mjs';

const modeOf = (path) => lstatSync(path).mode & 0o777;

describe('private folders', () => {
  test('every folder made at start, the web view data included, is 0700 under a 022 umask', async () => {
    const previous = process.umask(0o022);
    const user = newUser();
    const cache = join(user.env.XDG_CACHE_HOME, 'shotharbor');
    const app = await openWindow(user.env);
    try {
      assert.equal((await app.invoke('get_settings')).ok, true);
      const folders = [
        user.dataDir,
        join(user.dataDir, 'webview'),
        cache,
        join(cache, 'webview'),
        join(user.env.XDG_STATE_HOME, APP_ID),
        user.logDir,
      ];
      for (const folder of folders) assert.equal(modeOf(folder).toString(8), '700', folder);
    } finally {
      await app.close();
      process.umask(previous);
    }
  });

  test('a web view data folder that is a link is not followed; the window still works', async () => {
    const user = newUser();
    const elsewhere = mkdtempSync(join(tmpdir(), 'shotharbor-e2e-elsewhere-'));
    mkdirSync(user.dataDir, { recursive: true });
    symlinkSync(elsewhere, join(user.dataDir, 'webview'));
    const app = await openWindow(user.env);
    try {
      assert.equal((await app.invoke('get_settings')).ok, true);
      assert.deepEqual(readdirSync(elsewhere), []);
    } finally {
      await app.close();
    }
  });
});
