// The recorder's life is the program's: the real program under Xvfb with a
// stand-in ffmpeg first on PATH that records into its output until SIGINT
// or SIGTERM, and then finishes its file for 4.5 s. Ended in order, the
// program waits for that, but not for a recorder that ignores its stop;
// killed, it takes its recorder along at once, and what was written stays.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { descendants, openWindow, processName } from './lib/webdriver.mjs';
import { newUser, sleep } from './lib/program.mjs';

const FINISH = "n=0; while [ $n -lt 45 ]; do echo y >> \"$out\"; sleep 0.1; n=$((n+1)); done; echo done >> \"$out\"; exit 0";
const FAKE_FFMPEG = `#!/bin/sh
for a; do out=$a; done
echo $$ > "$(dirname "$0")/recorder.pid"
trap '${FINISH}' INT TERM
while :; do echo x >> "$out"; sleep 0.1; done
`;

// Ignores its stop and records on.
const STUCK_FFMPEG = `#!/bin/sh
for a; do out=$a; done
echo $$ > "$(dirname "$0")/recorder.pid"
trap '' INT TERM
while :; do echo x >> "$out"; sleep 0.1; done
`;

const waitUntil = async (done, ms, what) => {
  for (let waited = 0; !done(); waited += 100) {
    if (waited >= ms) assert.fail(`${what} within ${ms} ms`);
    await sleep(100);
  }
};
// Neither gone nor dead and waiting to be reaped (read once: it may go meanwhile).
const alive = (pid) => {
  try {
    return !/State:\s+Z/.test(readFileSync(`/proc/${pid}/status`, 'utf8'));
  } catch {
    return false;
  }
};

describe('the recorder ends with the program', () => {
  let user;
  let app;
  let tools;

  const recordings = () => {
    const folder = join(user.env.TMPDIR, `shotharbor-${process.getuid()}`);
    return existsSync(folder) ? readdirSync(folder).map((name) => join(folder, name)) : [];
  };
  const start = async () => {
    const before = recordings();
    app = await openWindow(user.env);
    const pid = Number(readFileSync(user.pidFile, 'utf8').trim());
    assert.deepEqual(await app.invoke('start_recording', { recordingType: 'screen', includeAudio: false }), { ok: true, value: null });
    const recorder = Number(readFileSync(join(tools, 'recorder.pid'), 'utf8').trim());
    assert.ok(descendants(pid).includes(recorder) && processName(recorder) === 'ffmpeg');
    const [output] = recordings().filter((path) => path.endsWith('.mp4') && !before.includes(path));
    return { pid, recorder, output };
  };

  before(() => {
    user = newUser();
    tools = join(user.home, 'tools');
    mkdirSync(tools);
    writeFileSync(join(tools, 'ffmpeg'), FAKE_FFMPEG);
    chmodSync(join(tools, 'ffmpeg'), 0o755);
    user.env.PATH = `${tools}:${user.env.PATH}`;
  });
  after(async () => {
    await app?.close();
  });

  test('on TERM the program waits for the last write, then ends', async () => {
    const { pid, recorder, output } = await start();
    process.kill(pid, 'SIGTERM');
    await waitUntil(() => !alive(pid), 30_000, 'the program ended');
    assert.ok(!alive(recorder), 'the recorder outlived the program');
    assert.match(readFileSync(output, 'utf8'), /y\ndone\n$/);
    await app.close();
    app = undefined;
  });

  test('killed, the program takes its recorder along; the next start lists what it wrote', async () => {
    const { pid, recorder, output } = await start();
    process.kill(pid, 'SIGKILL');
    await waitUntil(() => !alive(pid), 5_000, 'the program died');
    const deadline = Date.now() + 1000;
    while (alive(recorder) && Date.now() < deadline) await sleep(20);
    assert.ok(!alive(recorder), 'the recorder outlived the killed program by 1 s');
    assert.match(readFileSync(output, 'utf8'), /^(x\n)+$/);
    await app.close();
    app = await openWindow(user.env);
    const orphans = (await app.invoke('list_recording_orphans')).value.map((orphan) => orphan.path);
    assert.ok(orphans.includes(output), JSON.stringify(orphans));
    // The run file named the recorder that is gone: nothing else is left of it.
    await waitUntil(() => !recordings().some((path) => path.endsWith('.run')), 10_000, 'the run file went');
  });

  test('on TERM a recorder that ignores its stop is ended; the next start lists what it wrote', async () => {
    await app?.close();
    app = undefined;
    writeFileSync(join(tools, 'ffmpeg'), STUCK_FFMPEG);
    const { pid, recorder, output } = await start();
    process.kill(pid, 'SIGTERM');
    await waitUntil(() => !alive(pid), 20_000, 'the program ended');
    assert.ok(!alive(recorder), 'the recorder outlived the program');
    await app.close();
    app = await openWindow(user.env);
    const orphans = (await app.invoke('list_recording_orphans')).value.map((orphan) => orphan.path);
    assert.ok(orphans.includes(output), JSON.stringify(orphans));
  });
});
