// Screenshot and clipboard-monitor costs of the real program under Xvfb
// against the fake service on loopback.
//
//   xvfb-run -a -s "-screen 0 1280x800x24" node bench/capture-bench.mjs [runs] [idle seconds]
//
// The screen shows real content (an image with text, a gradient and a
// picture drawn on the root window), not a blank screen that encodes to
// nothing. Prints, over `runs` (20) runs each: the time from
// capture_screenshot "screen" to its answer (through the page bridge),
// `maim -u` alone started the way the program starts it (by vfork from a
// small C program, its output read through pipes, the file read back), and
// the same upload alone (the capture's request body posted straight to the
// fake service); the same again with the reachability probe's address behind
// a delay of about a second (bench/delayed-probe.py), where a capture that
// waited for a fresh check would show it; then the CPU the program spends per
// minute with clipboard monitoring on and nothing happening, beside the same
// with it off, the monitor thread's own share, and the processes the program
// started meanwhile (skipped with 0 idle seconds). Goals: the capture within
// 2 ms of maim plus the upload, beyond the bridge's own round trip, with the
// probe answering at once or late; the idle monitor under 0.1% of one core,
// and no process per poll.

import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { DEFAULT_KEY, start as startFakeService } from '../tests/fake-service/client.mjs';
import { ROOT, descendants, openWindow } from '../tests/e2e/lib/webdriver.mjs';
import { exited, newUser, sleep } from '../tests/e2e/lib/program.mjs';

const RUN_TOOL = join(ROOT, 'build/bin/bench_run_tool');

const runs = Number(process.argv[2] ?? 20);
const idleSeconds = Number(process.argv[3] ?? 60);
const TICKS = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const p90 = (values) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * 0.9))];
const ms = (value) => `${value.toFixed(1)} ms`;
const row = (label, values) => console.log(`${label.padEnd(34)} median ${ms(median(values)).padStart(10)}   p90 ${ms(p90(values)).padStart(10)}`);

function cpuSeconds(statText) {
  const fields = statText.slice(statText.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICKS; // utime + stime
}
const processCpu = (pid) => cpuSeconds(readFileSync(`/proc/${pid}/stat`, 'utf8'));
// A thread's time on the CPU in seconds, to the nanosecond (schedstat).
function threadCpu(pid, name) {
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      if (readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim() === name) {
        return Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]) / 1e9;
      }
    } catch {
      // gone meanwhile
    }
  }
  return null;
}
// The program's own CPU and that of its web views, which idle alongside it.
const treeCpu = (pid) => [pid, ...descendants(pid)].reduce((sum, id) => {
  try {
    return sum + processCpu(id);
  } catch {
    return sum;
  }
}, 0);

const service = await startFakeService({ quiet: true });
// The probe address, answering at once or behind a delay as the bench asks.
const probe = spawn('python3', [join(ROOT, 'bench/delayed-probe.py')], { stdio: ['pipe', 'pipe', 'inherit'] });
const probeLines = createInterface({ input: probe.stdout })[Symbol.asyncIterator]();
const probeAddress = (await probeLines.next()).value;
const probeMode = async (mode) => {
  probe.stdin.write(`${mode}\n`);
  await probeLines.next();
};
const user = newUser();
Object.assign(user.env, service.env(), { SHOTHARBOR_PROBE_ADDR: probeAddress });
const app = await openWindow(user.env);
try {
  const pid = Number(readFileSync(user.pidFile, 'utf8').trim());
  await app.invoke('save_api_key', { apiKey: DEFAULT_KEY });
  const settings = (await app.invoke('get_settings')).value;
  // Notifications and the sound as a user has them by default.
  console.log(`ShotHarbor capture benchmark: ${runs} runs, 1280x800 screen, captureSound ${settings.captureSound}, notifications ${settings.notifications}`);

  // Real content on the screen: drawn on the root window while our window
  // keeps the display open (the server would clear it with its last client).
  const scratch = mkdtempSync(join(tmpdir(), 'shotharbor-bench-'));
  const screen = join(scratch, 'screen.png');
  const text = readFileSync(join(ROOT, 'bench/README.md'), 'utf8').split('\n').slice(0, 55).join('\n');
  execFileSync('convert', [
    '-size', '1280x800', 'gradient:#1d3557-#f1faee',
    '(', 'logo:', '-resize', '50%', ')', '-gravity', 'east', '-composite',
    '-gravity', 'northwest', '-font', 'DejaVu-Sans', '-pointsize', '13', '-fill', '#111', '-annotate', '+24+24', text,
    screen,
  ]);
  // (display answers 1 even once it has drawn; the PNG sizes printed below
  // show what the screen held.)
  spawnSync('display', ['-window', 'root', screen], { stdio: 'ignore', timeout: 30_000 });

  // The floor: maim -u started by vfork from one long-lived C process.
  const runner = spawn(RUN_TOOL, ['maim', '-u'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const ran = createInterface({ input: runner.stdout })[Symbol.asyncIterator]();
  const maimAlone = async (file) => {
    runner.stdin.write(`${file}\n`);
    const { value } = await ran.next();
    const [elapsed, bytes] = (value ?? 'ended').split(' ');
    if (elapsed === 'failed' || elapsed === 'ended') throw new Error(`maim alone: ${value ?? 'ended'}`);
    return { elapsed: Number(elapsed), bytes: Number(bytes) };
  };

  // `runs` captures, each beside maim alone and the same upload alone.
  const captureRuns = async () => {
    const capture = [];
    const maim = [];
    const upload = [];
    const sizes = [];
    let queued = 0;
    await app.invoke('capture_screenshot', { captureType: 'screen' }); // warm up
    await service.reset();
    await app.invoke('save_api_key', { apiKey: DEFAULT_KEY }).catch(() => {});
    for (let i = 0; i < runs; i++) {
      let started = performance.now();
      const answer = await app.invoke('capture_screenshot', { captureType: 'screen' });
      capture.push(performance.now() - started);
      if (!answer.ok) throw new Error(`capture failed: ${answer.error}`);

      const alone = await maimAlone(join(scratch, `screen-${i}.png`));
      maim.push(alone.elapsed);

      const [sent] = await service.requests({ method: 'POST', path: '/api/v1/capture-file' }).then((all) => all.slice(-1));
      if (sent === undefined) {
        // Judged offline and queued: no upload to compare with.
        queued++;
        upload.push(Number.NaN);
        continue;
      }
      const body = JSON.stringify(sent.json);
      sizes.push({ png: alone.bytes, body: body.length });
      started = performance.now();
      const response = await fetch(`${service.apiBase}/api/v1/capture-file`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${DEFAULT_KEY}`, 'Content-Type': 'application/json' },
        body,
      });
      await response.arrayBuffer();
      upload.push(performance.now() - started);
      await service.reset();
      await app.invoke('save_api_key', { apiKey: DEFAULT_KEY }).catch(() => {});
    }
    return { capture, maim, upload, sizes, queued };
  };
  // What the page bridge and the driver add to any command, measured alike.
  const bridge = [];
  for (let i = 0; i < runs; i++) {
    const started = performance.now();
    await app.invoke('get_settings');
    bridge.push(performance.now() - started);
  }
  const report = (label, { capture, maim, upload, sizes, queued }) => {
    console.log(`${label}:`);
    const last = sizes.at(-1);
    if (last) console.log(`screen with content: maim's PNG ${(last.png / 1024).toFixed(0)} KiB, the upload's body ${(last.body / 1024).toFixed(0)} KiB`);
    if (queued > 0) console.log(`  ${queued} of ${runs} captures judged offline and queued`);
    const kept = capture.map((_, i) => i).filter((i) => !Number.isNaN(upload[i]));
    row('capture_screenshot "screen"', kept.map((i) => capture[i]));
    row('maim -u alone (vfork, from C)', kept.map((i) => maim[i]));
    row('upload alone', kept.map((i) => upload[i]));
    const floor = kept.map((i) => maim[i] + upload[i]);
    row('maim + upload (floor)', floor);
    const overhead = median(kept.map((i) => capture[i])) - median(floor);
    console.log(`overhead over the floor: median ${ms(overhead)}, ${ms(overhead - median(bridge))} without the bridge   (goal: at most 2 ms)`);
  };

  await probeMode('instant');
  report('probe answering at once', await captureRuns());
  await probeMode('delayed');
  report('probe behind a delay (each check about 1 s)', await captureRuns());
  await probeMode('instant');
  runner.stdin.end();
  await exited(runner);
  row('bridge round trip (get_settings)', bridge);
  console.log(`load average ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);

  // Idle: the same span with monitoring off, then on.
  if (idleSeconds > 0) await idleCosts();
  writeFileSync(join(scratch, 'done'), '');
  async function idleCosts() {
    const idle = async (monitoring) => {
      await app.invoke('update_settings', { settings: { ...settings, clipboardMonitoring: monitoring } });
      await sleep(2000);
      const names = new Set();
      const beforeTree = treeCpu(pid);
      const beforeProgram = processCpu(pid);
      const beforeThread = threadCpu(pid, 'clipboard-mon');
      const until = Date.now() + idleSeconds * 1000;
      while (Date.now() < until) {
        for (const child of descendants(pid)) {
          try {
            const name = readFileSync(`/proc/${child}/comm`, 'utf8').trim();
            if (!name.startsWith('WebKit')) names.add(`${name}:${child}`);
          } catch {
            // gone meanwhile
          }
        }
        await sleep(20);
      }
      const perMinute = (value) => (value * 60) / idleSeconds;
      const thread = threadCpu(pid, 'clipboard-mon');
      return {
        program: perMinute(processCpu(pid) - beforeProgram),
        tree: perMinute(treeCpu(pid) - beforeTree),
        thread: thread === null || beforeThread === null ? null : perMinute(thread - beforeThread),
        children: names.size,
      };
    };
    const off = await idle(false);
    const on = await idle(true);
    const share = (seconds) => `${((seconds / 60) * 100).toFixed(3)}% of one core`;
    console.log(`idle ${idleSeconds} s each, CPU per minute (clock tick ${1000 / TICKS} ms):`);
    console.log(`  monitoring off: program ${off.program.toFixed(2)} s (${share(off.program)}), with its web views ${off.tree.toFixed(2)} s`);
    console.log(`  monitoring on:  program ${on.program.toFixed(2)} s (${share(on.program)}), with its web views ${on.tree.toFixed(2)} s`);
    console.log(`  monitor thread: ${on.thread === null ? 'not found' : `${(on.thread * 1000).toFixed(3)} ms (${share(on.thread)})`}   (goal: under 0.1%)`);
    console.log(`  processes started while idle with monitoring on: ${on.children}   (goal: 0)`);
  }
} finally {
  probe.stdin.end();
  await app.close();
  await service.stop();
}
