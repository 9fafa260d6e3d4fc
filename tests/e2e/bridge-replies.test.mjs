// The page's calls answered from other threads: WebKit's reply to each call
// and the script objects that carry its answer are let go of on the window's
// thread only, however the answers race the workers that made them. The real
// program under Xvfb, signed in to the fake service, with a check preloaded
// that notes the thread each of those is let go of on.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';

import { DEFAULT_KEY, start as startFakeService } from '../fake-service/client.mjs';
import { ROOT, openWindow } from './lib/webdriver.mjs';
import { newUser, sleep } from './lib/program.mjs';

const RELEASE_CHECK = join(ROOT, 'build/test-support/libshotharbor-release-check.so');
// Commands that run on the task runtime, some answering from the service,
// some failing: each answer races the end of the task that made it.
const TASK_CALLS = [
  ['get_library_stats', {}],
  ['get_recent_items', { limit: 5 }],
  ['sync_offline_queue', {}],
  ['list_recording_orphans', {}],
  ['ask_library', { question: 'what did I save?' }],
  ['get_recent_items', { limit: -1 }],
];
const CYCLES = Number(process.env.SHOTHARBOR_RECORDING_CYCLES ?? 3);

const alive = (pid) => {
  try {
    return !/State:\s+Z/.test(readFileSync(`/proc/${pid}/status`, 'utf8'));
  } catch {
    return false;
  }
};

describe('answers from other threads', () => {
  let service;
  let user;
  let app;
  let pid;
  let report;

  const releases = () => (existsSync(report) ? readFileSync(report, 'utf8').trim().split('\n').filter(Boolean) : []);
  const recordingFiles = () => {
    const folder = join(user.env.TMPDIR, `shotharbor-${process.getuid()}`);
    return existsSync(folder) ? readdirSync(folder).filter((name) => name.endsWith('.mp4')).map((name) => join(folder, name)) : [];
  };

  before(async () => {
    assert.ok(existsSync(RELEASE_CHECK), `build first: ${RELEASE_CHECK}`);
    service = await startFakeService({ quiet: true });
    user = newUser();
    Object.assign(user.env, service.env());
    report = join(user.home, 'releases.txt');
    user.env.LD_PRELOAD = RELEASE_CHECK;
    user.env.SHOTHARBOR_RELEASE_CHECK_FILE = report;
    app = await openWindow(user.env);
    pid = Number(readFileSync(user.pidFile, 'utf8').trim());
    assert.deepEqual(await app.invoke('save_api_key', { apiKey: DEFAULT_KEY }), { ok: true, value: null });
    // A loaded machine takes its time over 300 calls.
    await app.session.command('POST', '/timeouts', { script: 300_000 });
  });
  after(async () => {
    await app?.close();
    await service?.stop();
  });

  test("300 task commands: every reply and script object is let go of on the window's thread", async () => {
    const before = releases().length;
    const answers = await app.session.executeAsync(
      async (calls, done) => {
        const settled = [];
        // Thirty at a time, so answers come back while tasks still end.
        for (let round = 0; round < 10; round++) {
          const batch = [];
          for (let i = 0; i < 30; i++) {
            const [name, args] = calls[(round * 30 + i) % calls.length];
            batch.push(window.__SHOTHARBOR_BRIDGE__.invoke(name, args).then(() => 'ok', () => 'failed'));
          }
          settled.push(...(await Promise.all(batch)));
        }
        done(settled);
      },
      TASK_CALLS,
    );
    assert.equal(answers.length, 300);
    assert.ok(answers.includes('ok') && answers.includes('failed'), answers.join());
    const seen = releases().slice(before);
    // The check saw each call's reply go.
    assert.ok(seen.filter((line) => line.endsWith(' WebKitScriptMessageReply')).length >= 300, `${seen.length} releases`);
    assert.deepEqual(seen.filter((line) => !line.startsWith('window ')), []);
  });

  test(`${CYCLES} recordings started and stopped: answered, the program alive, nothing let go of off the window's thread`, async () => {
    for (let cycle = 1; cycle <= CYCLES; cycle++) {
      const known = recordingFiles();
      const started = await app.invoke('start_recording', { recordingType: 'screen', includeAudio: false });
      assert.deepEqual(started, { ok: true, value: null }, `cycle ${cycle}`);
      // Stopped once the recorder has written something.
      for (let waited = 0; ; waited += 50) {
        const [output] = recordingFiles().filter((path) => !known.includes(path));
        if (output && statSync(output).size > 0) break;
        assert.ok(waited < 30_000, `cycle ${cycle}: the recorder wrote nothing`);
        await sleep(50);
      }
      const stopped = await app.invoke('stop_recording');
      assert.equal(stopped.ok, true, `cycle ${cycle}: ${JSON.stringify(stopped)}`);
      assert.ok(alive(pid), `the program died in cycle ${cycle}`);
    }
    assert.deepEqual(releases().filter((line) => !line.startsWith('window ')), []);
  });
});
