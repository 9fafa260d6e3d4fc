// One instance per user, quitting and uninstalling, as a user runs them.

import { afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import {
  exited,
  newUser,
  readLog,
  runToEnd,
  runningInstances,
  sleep,
  startInstance,
  visibleWindows,
} from './lib/program.mjs';
import { DESKTOP_BINARY } from './lib/webdriver.mjs';

const ALREADY_RUNNING =
  "[ShotHarbor] Already running. Open it from the tray icon's menu (Show/Hide ShotHarbor) or run with --quit.\n";

describe('instance lifecycle', () => {
  const started = [];
  afterEach(async () => {
    for (const child of started.splice(0)) {
      child.kill('SIGKILL');
      await exited(child).catch(() => {});
    }
  });

  test('--smoke-test starts, logs its start line and quits on its own about 2 s later', async () => {
    const user = newUser();
    const begin = Date.now();
    const result = await runToEnd(user, ['--smoke-test']);
    const took = Date.now() - begin;
    assert.equal(result.code, 0, result.stderr);
    assert.ok(took >= 1900, `quit after ${took} ms`);
    assert.match(readLog(user), /INFO shotharbor_desktop: ShotHarbor desktop starting version=0\.2\.1/);
    assert.equal(existsSync(user.pidFile), false, 'the pid file is left behind');
    // Linux has no privacy permissions, so a new build has nothing to reset or announce.
    assert.doesNotMatch(result.stderr, /New install\/update detected/);
    assert.equal(typeof JSON.parse(readFileSync(user.configFile, 'utf8')).build_hash, 'string');
  });

  test('a smoke test beside the running instance leaves the guard and the pid file to it', async () => {
    const user = newUser();
    const instance = await startInstance(user, ['--autostart']);
    started.push(instance);
    const smoke = await runToEnd(user, ['--smoke-test']);
    assert.equal(smoke.code, 0, smoke.stderr);
    assert.equal(existsSync(user.pidFile) && readFileSync(user.pidFile, 'utf8'), String(instance.pid));
    const next = await runToEnd(user, ['--autostart'], { timeout: 8000 });
    assert.equal(next.code, 0);
    assert.equal(next.stderr, ALREADY_RUNNING);
    assert.deepEqual(runningInstances(user), [instance.pid]);
  });

  test('a second start by the login item leaves the window hidden', async () => {
    const user = newUser();
    const instance = await startInstance(user, ['--autostart']);
    started.push(instance);
    const second = await runToEnd(user, ['--autostart']);
    assert.equal(second.code, 0);
    assert.equal(second.stderr, ALREADY_RUNNING);
    await sleep(1500);
    assert.deepEqual(visibleWindows(), []);
    assert.deepEqual(runningInstances(user), [instance.pid]);
  });

  test('a second start hands over to the running instance, which shows its window', async () => {
    const user = newUser();
    const instance = await startInstance(user, ['--autostart']);
    started.push(instance);
    assert.deepEqual(visibleWindows(), []);
    const second = await runToEnd(user, []);
    assert.equal(second.code, 0);
    assert.equal(second.stderr, ALREADY_RUNNING);
    for (let i = 0; i < 50 && visibleWindows().length === 0; i++) await sleep(100);
    assert.equal(visibleWindows().length, 1, 'the running instance did not present its window');
    assert.equal(runningInstances(user).length, 1);
  });

  test('ten starts at the same moment leave exactly one instance', async () => {
    const user = newUser();
    const runs = Array.from({ length: 10 }, () => runToEnd(user, ['--autostart'], { timeout: 8000 }).catch((e) => e));
    // The one that wins keeps running, so its run never ends: give the others
    // time to hand over and exit.
    await sleep(6000);
    const alive = runningInstances(user);
    assert.equal(alive.length, 1, `instances running: ${alive}`);
    for (const pid of alive) process.kill(pid, 'SIGKILL');
    const results = await Promise.all(runs);
    const handedOver = results.filter((r) => r.code === 0 && r.stderr === ALREADY_RUNNING);
    assert.equal(handedOver.length, 9);
  });

  test('--quit ends the running instance, also one that does not react to TERM', async () => {
    for (const stubborn of [false, true]) {
      const user = newUser();
      const instance = await startInstance(user, ['--autostart']);
      started.push(instance);
      // A stopped process holds TERM pending; only KILL ends it.
      if (stubborn) process.kill(instance.pid, 'SIGSTOP');
      const quit = await runToEnd(user, ['--quit']);
      assert.equal(quit.code, 0, quit.stderr);
      assert.equal(quit.stderr, '[ShotHarbor] Quit complete.\n');
      await exited(instance);
      assert.equal(existsSync(user.pidFile), false);
    }
  });

  test('--quit and the counts of a test leave a copy started under another home alone', async () => {
    const beside = newUser();
    const other = await startInstance(beside, ['--autostart']);
    started.push(other);
    const user = newUser();
    const instance = await startInstance(user, ['--autostart']);
    started.push(instance);
    assert.deepEqual(runningInstances(user), [instance.pid]);
    const quit = await runToEnd(user, ['--quit']);
    assert.equal(quit.stderr, '[ShotHarbor] Quit complete.\n');
    await exited(instance);
    assert.equal(other.exitCode, null, 'the copy under another home was stopped');
    assert.equal(other.signalCode, null, 'the copy under another home was stopped');
    assert.deepEqual(runningInstances(beside), [other.pid]);
  });

  test('--uninstall stops the instance and removes every folder and file of ours', async () => {
    const user = newUser();
    const instance = await startInstance(user, ['--autostart']);
    started.push(instance);
    const autostart = join(user.env.XDG_CONFIG_HOME, 'autostart', 'ShotHarbor.desktop');
    mkdirSync(join(user.env.XDG_CONFIG_HOME, 'autostart'), { recursive: true });
    writeFileSync(autostart, '[Desktop Entry]\n');
    const cache = join(user.env.XDG_CACHE_HOME, 'shotharbor');
    mkdirSync(cache, { recursive: true });
    const temp = join(user.env.TMPDIR, `shotharbor-${process.getuid()}`);
    mkdirSync(temp, { recursive: true, mode: 0o700 });
    writeFileSync(join(temp, 'shotharbor-left.png'), 'x');
    // The menu entry `make run` writes is the user's to delete, with the build.
    const menuEntry = join(user.env.XDG_DATA_HOME, 'applications', 'shotharbor.desktop');
    mkdirSync(join(user.env.XDG_DATA_HOME, 'applications'), { recursive: true });
    writeFileSync(menuEntry, '[Desktop Entry]\n');

    const result = await runToEnd(user, ['--uninstall']);
    assert.equal(result.code, 0, result.stderr);
    assert.equal(
      result.stderr,
      '[ShotHarbor] Local data and login item removed.\n' +
        `[ShotHarbor] Delete the folder ShotHarbor was built in (this program is ${realpathSync(DESKTOP_BINARY)}) ` +
        `and its menu entry ${menuEntry} to finish uninstall.\n` +
        '[ShotHarbor] Your cloud library is unchanged.\n',
    );
    await exited(instance);
    for (const gone of [user.dataDir, user.logDir, cache, autostart, join(temp, 'shotharbor-left.png')]) {
      assert.equal(existsSync(gone), false, `${gone} is still there`);
    }
  });

  test('--message answers a status without an instance and never starts a UI', async () => {
    const user = newUser();
    const result = await runToEnd(user, ['--message', 'GET_STATUS']);
    assert.equal(result.code, 0, result.stderr);
    assert.match(result.stdout, /^\{"connected":false,"version":"[^"]+"\}\n$/);
    assert.equal(result.stderr, '');
    assert.deepEqual(runningInstances(user), []);
  });
});
