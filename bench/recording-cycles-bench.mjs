// Recordings started and stopped one after another on a loaded machine: the
// real program under Xvfb with real ffmpeg, signed in to the fake service,
// beside busy loops of our own (one per core unless told), with the release
// check preloaded that notes on which thread WebKit's replies and script
// objects are let go of.
//
//   desktop/tests/run-with-keyring xvfb-run -a -s "-screen 0 1280x800x24" node bench/recording-cycles-bench.mjs [cycles] [busy-loops]
//
// cycles: start/stop pairs (50). busy-loops: processes spinning meanwhile
// (the number of cores). Each cycle starts a screen recording, stops it once
// the recorder has written something, and waits for the stop's answer.
// Printed per cycle: the start's and the stop's answer times and what they
// answered; at the end the cycles answered, whether the program is still
// alive, the releases seen off the window's thread, and the load average.
// Goal: every cycle answered, the program alive after all 50, no release off
// the window's thread.

import { spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { availableParallelism, loadavg } from 'node:os';
import { join } from 'node:path';

import { DEFAULT_KEY, start as startFakeService } from '../tests/fake-service/client.mjs';
import { newUser, sleep } from '../tests/e2e/lib/program.mjs';
import { ROOT, openWindow } from '../tests/e2e/lib/webdriver.mjs';

const cycles = Number(process.argv[2] ?? 50);
const loops = Number(process.argv[3] ?? availableParallelism());
if (!(cycles >= 1) || !(loops >= 0)) {
  console.error('usage: node bench/recording-cycles-bench.mjs [cycles] [busy-loops]');
  process.exit(2);
}
const RELEASE_CHECK = join(ROOT, 'build/test-support/libshotharbor-release-check.so');
if (!existsSync(RELEASE_CHECK)) {
  console.error(`build first: ${RELEASE_CHECK}`);
  process.exit(2);
}

const alive = (pid) => {
  try {
    return !/State:\s+Z/.test(readFileSync(`/proc/${pid}/status`, 'utf8'));
  } catch {
    return false;
  }
};

const busy = [];
const endBusyLoops = () => {
  for (const child of busy) child.kill('SIGKILL');
  busy.length = 0;
};
process.on('SIGINT', () => {
  endBusyLoops();
  process.exit(130);
});

const service = await startFakeService({ quiet: true });
const user = newUser();
Object.assign(user.env, service.env());
const report = join(user.home, 'releases.txt');
user.env.LD_PRELOAD = RELEASE_CHECK;
user.env.SHOTHARBOR_RELEASE_CHECK_FILE = report;
const app = await openWindow(user.env);
const pid = Number(readFileSync(user.pidFile, 'utf8').trim());
const recordings = () => {
  const folder = join(user.env.TMPDIR, `shotharbor-${process.getuid()}`);
  return existsSync(folder) ? readdirSync(folder).filter((name) => name.endsWith('.mp4')).map((name) => join(folder, name)) : [];
};
const timed = async (work) => {
  const begun = performance.now();
  const answer = await work();
  return { answer, ms: Math.round(performance.now() - begun) };
};

let answered = 0;
try {
  const signedIn = await app.invoke('save_api_key', { apiKey: DEFAULT_KEY });
  if (!signedIn.ok) throw new Error(`sign-in failed: ${JSON.stringify(signedIn)}`);
  for (let i = 0; i < loops; i++) busy.push(spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' }));
  console.log(`${cycles} cycles beside ${loops} busy loops`);
  for (let cycle = 1; cycle <= cycles && alive(pid); cycle++) {
    const known = recordings();
    const start = await timed(() => app.invoke('start_recording', { recordingType: 'screen', includeAudio: false }));
    if (start.answer.ok) {
      for (let waited = 0; waited < 30_000; waited += 50) {
        const [output] = recordings().filter((path) => !known.includes(path));
        if (output && statSync(output).size > 0) break;
        await sleep(50);
      }
    }
    const stop = await timed(() => app.invoke('stop_recording'));
    answered += 1;
    const text = (outcome) => (outcome.ok ? 'ok' : `failed: ${outcome.error}`);
    console.log(
      `cycle ${String(cycle).padStart(2)}: start ${String(start.ms).padStart(6)} ms ${text(start.answer)}; ` +
        `stop ${String(stop.ms).padStart(6)} ms ${text(stop.answer)}; load ${loadavg()[0].toFixed(1)}`,
    );
  }
} catch (error) {
  console.log(`ended early: ${error.message}`);
} finally {
  endBusyLoops();
}
const offThread = existsSync(report)
  ? readFileSync(report, 'utf8').split('\n').filter((line) => line.startsWith('worker '))
  : [];
console.log(`cycles answered: ${answered} of ${cycles}`);
console.log(`program alive: ${alive(pid) ? 'yes' : 'NO'}`);
console.log(`released off the window's thread: ${offThread.length}${offThread.length ? ` (${[...new Set(offThread)].join(', ')})` : ''}`);
await app.close();
await service.stop();
