// A screen recording with the microphone in the real program under Xvfb, with
// a private PulseAudio whose microphone is a pipe fed a voice-like sound in
// real time, and the fake service on loopback: our CPU while recording, and the stop split into its
// steps, each taken from the program's own process tree.
//
//   desktop/tests/run-with-keyring xvfb-run -a -s "-screen 0 1280x800x24" node bench/recording-bench.mjs [seconds] [form] [rounds]
//
// seconds: the recording's length (60). form: "fragmented" (the recorder's
// output as the program writes it), "faststart" (the form it replaced: one
// index, moved to the front when the recorder finishes) or "both" (default:
// the two taking turns in one program). rounds: recordings of each form (1);
// with more, each figure is the median. The old form is made by an `ffmpeg`
// first on the program's PATH that rewrites the recorder's output options
// and becomes the real ffmpeg (exec: same process, same signals); it stands
// in both forms, so both pay its few shell instructions alike.
//
// The screen shows a moving test picture (ffplay, full screen), so the
// recorder, the watermark's encode and the verifying decodes work on real
// frames, not on a black screen that encodes to nothing.
//
// While recording: CPU time from /proc of the program, its web views, the
// recorder (ffmpeg) and processes it reaped, over the recording, in percent
// of one core. The stop: its children (the recorder, the remux's stream
// copy, each verifying decode, the watermark's audio check and encode, the
// ffprobe read check) are watched in /proc every few milliseconds from their
// first sight to their exit (a zombie until the program reaps it). The
// program's log line "recording_uploaded" gives the stop's total and the
// upload's time, and, by its wall-clock stamp, when the stop began: "finish"
// runs from there to the recorder's exit. "ours" is what remains of the
// total: the program's own work and its waits between steps (it reaps a
// finished ffmpeg at its next poll), also shown step by step. The program's
// extra peak memory over the stop is VmHWM reset before it (clear_refs).
// Each figure is printed beside last time's for the same length
// (build/bench/recording-bench-last.json).
// Goals: ours under 200 ms; the program's own CPU while recording under 1% of
// a core; extra peak memory under 32 MB; the fragmented form raises neither
// the stop's total nor our CPU while recording by more than 5%.

import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';

import { DEFAULT_KEY, start as startFakeService } from '../tests/fake-service/client.mjs';
import { pipeMicrophone, startPulseAudio } from '../tests/e2e/lib/microphone.mjs';
import { newUser, sleep } from '../tests/e2e/lib/program.mjs';
import { ROOT, freePort, openWindow } from '../tests/e2e/lib/webdriver.mjs';

const seconds = Number(process.argv[2] ?? 60);
const formArg = process.argv[3] ?? 'both';
const rounds = Number(process.argv[4] ?? 1);
const FORMS = formArg === 'both' ? ['fragmented', 'faststart'] : [formArg];
if (!(seconds > 0) || !(rounds >= 1) || FORMS.some((form) => !['fragmented', 'faststart'].includes(form))) {
  console.error('usage: node bench/recording-bench.mjs [seconds] [fragmented|faststart|both] [rounds]');
  process.exit(2);
}
const LAST_RUN = join(ROOT, 'build/bench/recording-bench-last.json');
const TICKS = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());
const POLL_MS = 5;
// Wall-clock milliseconds, finer than Date.now(): the program's log is stamped on the wall clock.
const now = () => performance.timeOrigin + performance.now();

// --- /proc readings

function stat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return {
      state: fields[0],
      own: (Number(fields[11]) + Number(fields[12])) / TICKS, // utime + stime
      reaped: (Number(fields[13]) + Number(fields[14])) / TICKS, // cutime + cstime
    };
  } catch {
    return null; // gone
  }
}

const argv = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').slice(0, -1);
  } catch {
    return null;
  }
};
const comm = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
};

// The program's children, from each of its threads' lists (a child is listed
// under the thread that started it): a few reads, not a scan of all /proc.
function childrenOf(pid) {
  const found = [];
  let tasks = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return found;
  }
  for (const task of tasks) {
    try {
      const text = readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim();
      if (text) found.push(...text.split(' ').map(Number));
    } catch {
      // the thread ended meanwhile
    }
  }
  return found;
}

// CPU seconds of the program and each child, by kind, at one moment.
function cpuSnapshot(pid) {
  const program = stat(pid);
  const snapshot = { program: program.own, reaped: program.reaped, children: new Map() };
  for (const child of childrenOf(pid)) {
    const s = stat(child);
    if (!s) continue;
    const name = comm(child);
    const kind = name.startsWith('WebKit') ? 'web views' : name === 'ffmpeg' ? 'recorder (ffmpeg)' : name;
    snapshot.children.set(child, { kind, cpu: s.own + s.reaped });
  }
  return snapshot;
}

// Percent of one core per kind between two snapshots; a child gone by the
// second is counted in "reaped" (the program's cutime), one new since the
// first from zero.
function cpuShares(before, after, span) {
  const shares = new Map([['program', after.program - before.program]]);
  for (const [pid, entry] of after.children) {
    const from = before.children.get(pid)?.cpu ?? 0;
    shares.set(entry.kind, (shares.get(entry.kind) ?? 0) + entry.cpu - from);
  }
  shares.set('reaped meanwhile', after.reaped - before.reaped);
  const percent = new Map([...shares].map(([kind, cpu]) => [kind, (cpu / span) * 100]));
  percent.set('all of ours', ([...shares.values()].reduce((a, b) => a + b, 0) / span) * 100);
  return percent;
}

// Every child of the program from its first sight to its exit, seen every
// POLL_MS: its arguments once it has become the program it runs (a vforked
// child shows ours until its exec), and the moment it is a zombie or gone.
class ChildWatch {
  constructor(pid) {
    this.pid = pid;
    this.seen = new Map();
    this.running = true;
    this.done = this.#loop();
  }

  async #loop() {
    while (this.running) {
      this.#poll();
      await sleep(POLL_MS);
    }
    this.#poll();
  }

  #poll() {
    const at = now();
    const live = new Set(childrenOf(this.pid));
    for (const pid of live) {
      let entry = this.seen.get(pid);
      if (!entry) this.seen.set(pid, (entry = { pid, first: at, argv: null, end: null }));
      if (entry.end !== null) continue;
      const s = stat(pid);
      if (!s || s.state === 'Z') {
        entry.end = at;
        continue;
      }
      const args = argv(pid);
      if (args?.length && !args[0].includes('shotharbor')) entry.argv = args;
    }
    for (const entry of this.seen.values()) if (entry.end === null && !live.has(entry.pid)) entry.end = at;
  }

  async stop() {
    this.running = false;
    await this.done;
    return [...this.seen.values()];
  }
}

// What a child of the stop is, from its arguments.
function stepOf(args) {
  if (!args?.length) return null;
  // Seen before our ffmpeg stand-in's exec: the shell running it.
  if (['sh', 'dash'].includes(args[0].split('/').at(-1))) args = args.slice(1);
  const name = args[0].split('/').at(-1);
  const has = (arg) => args.includes(arg);
  if (name === 'ffprobe') return 'probe (ffprobe read check)';
  if (name !== 'ffmpeg') return name.startsWith('WebKit') ? null : name;
  if (has('x11grab')) return 'recorder';
  if (has('-filter_complex')) return 'watermark (encode)';
  if (has('-c') && args[args.indexOf('-c') + 1] === 'copy') return 'remux (stream copy)';
  if (has('libx264')) return 'remux (re-encode)';
  if (has('null')) return args[args.indexOf('-i') + 1].endsWith('-wm.mp4') ? 'verify watermark (decode)' : 'verify remux (decode)';
  if (args.length === 4 && has('-i')) return 'audio check (ffmpeg -i)';
  return `ffmpeg ${args.slice(1).join(' ')}`;
}

// --- the program's own log

function uploadedLines(logFile) {
  try {
    return readFileSync(logFile, 'utf8').split('\n').filter((line) => line.includes(' recording_uploaded '));
  } catch {
    return [];
  }
}

const fieldsOf = (line) => Object.fromEntries([...line.matchAll(/(\w+)=(\S+)/g)].map(([, k, v]) => [k, v]));

// Each figure's median over the rounds (a step that ran in some rounds only, over those).
function medianRun(runs) {
  const median = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const middle = Math.floor(sorted.length / 2);
    return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
  };
  const group = (name) => {
    const keys = [...new Set(runs.flatMap((run) => Object.keys(run[name])))];
    return Object.fromEntries(keys.map((key) => [key, median(runs.map((run) => run[name][key]).filter((v) => v !== undefined))]));
  };
  return { steps: group('steps'), gaps: group('gaps'), cpu: group('cpu'), peakMb: median(runs.map((r) => r.peakMb)), bytes: median(runs.map((r) => r.bytes)) };
}

// --- last time's figures

function readLastRun() {
  try {
    return JSON.parse(readFileSync(LAST_RUN, 'utf8'));
  } catch {
    return null;
  }
}

// --- setup

const realFfmpeg = execFileSync('sh', ['-c', 'command -v ffmpeg']).toString().trim();
const scratch = mkdtempSync(join(tmpdir(), 'shotharbor-recording-bench-'));
const tools = join(scratch, 'bin');
mkdirSync(tools);
const formFile = join(tools, 'form');
writeFileSync(formFile, 'fragmented\n');
// Builtins only (read, case, set): no process of its own before the exec.
writeFileSync(
  join(tools, 'ffmpeg'),
  `#!/bin/sh
read -r form < '${formFile}'
if [ "$form" = faststart ]; then
  skip=
  for a do
    shift
    if [ -n "$skip" ]; then skip=; continue; fi
    case $a in
      -flush_packets|-frag_duration) skip=1; continue ;;
      +frag_keyframe*) a=+faststart ;;
    esac
    set -- "$@" "$a"
  done
fi
exec '${realFfmpeg}' "$@"
`,
);
chmodSync(join(tools, 'ffmpeg'), 0o755);

const service = await startFakeService({ quiet: true });
const probePort = await freePort();
const probe = createServer((socket) => socket.destroy()).listen(probePort, '127.0.0.1');
const user = newUser();
Object.assign(user.env, service.env(), {
  SHOTHARBOR_PROBE_ADDR: `127.0.0.1:${probePort}`,
  PATH: `${tools}:${process.env.PATH}`,
});
const logFile = join(user.logDir, 'shotharbor.log');
const pulse = await startPulseAudio(user.env);
// Fed at real-time pace, a little at a time, as a real microphone delivers
// its sound: the sine source hands PulseAudio's clients seconds at once, and
// the recorder, told to stop, waits for the next of those.
const microphone = await pipeMicrophone(pulse, { signal: 'speech' });
const picture = spawn(
  'ffplay',
  ['-hide_banner', '-loglevel', 'error', '-an', '-noborder', '-left', '0', '-top', '0', '-x', '1280', '-y', '800',
    '-f', 'lavfi', '-i', 'testsrc2=size=1280x800:rate=30'],
  { env: { ...process.env, SDL_AUDIODRIVER: 'dummy' }, stdio: 'ignore' },
);

const app = await openWindow(user.env);
const results = Object.fromEntries(FORMS.map((form) => [form, []]));
try {
  const pid = Number(readFileSync(user.pidFile, 'utf8').trim());
  if (!(await app.invoke('save_api_key', { apiKey: DEFAULT_KEY })).ok) throw new Error('sign-in failed');
  const ready = (await app.invoke('check_recording_ready', { recordingType: 'screen', includeAudio: true })).value;
  if (ready.blockedReason) throw new Error(`recording not ready: ${JSON.stringify(ready)}`);

  // One recording and its stop in `form`.
  const record = async (form) => {
    writeFileSync(formFile, `${form}\n`);
    const started = await app.invoke('start_recording', { recordingType: 'screen', includeAudio: true, audioInputId: 'default' });
    if (!started.ok) throw new Error(`start failed: ${JSON.stringify(started)}`);
    const recordingFrom = now();
    const cpuBefore = cpuSnapshot(pid);
    const pictureBefore = stat(picture.pid)?.own ?? NaN;
    await sleep(seconds * 1000);
    const span = (now() - recordingFrom) / 1000;
    const cpu = cpuShares(cpuBefore, cpuSnapshot(pid), span);
    // Not ours: how hard the picture worked, for reading the recorder's figure.
    cpu.set('(the picture: ffplay)', (((stat(picture.pid)?.own ?? NaN) - pictureBefore) / span) * 100);

    // The stop runs longer than a WebDriver call may wait: the page keeps its
    // answer and its own clock's readings, and is asked for them.
    const lines = uploadedLines(logFile).length;
    writeFileSync(`/proc/${pid}/clear_refs`, '5');
    const rssBefore = Number(/^VmRSS:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
    const watch = new ChildWatch(pid);
    await app.session.execute(() => {
      const stop = (window.__recordingBench = { sent: Date.now(), answered: null, answer: null });
      window.__SHOTHARBOR_BRIDGE__.invoke('stop_recording').then(
        (value) => Object.assign(stop, { answered: Date.now(), answer: { ok: true, value } }),
        (error) => Object.assign(stop, { answered: Date.now(), answer: { ok: false, error } }),
      );
    });
    // Watched in the log, not the page, so as not to busy the program meanwhile.
    const answer = () => app.session.execute(() => window.__recordingBench.answered && window.__recordingBench);
    let stop = null;
    for (let i = 0; !stop && uploadedLines(logFile).length === lines; i++) {
      if (i * 100 > 30 * 60_000) throw new Error('the stop did not end within 30 minutes');
      await sleep(100);
      if (i % 50 === 49) stop = await answer(); // it failed: no log line comes
    }
    stop ??= await app.session.waitFor(() => window.__recordingBench.answered && window.__recordingBench, { what: 'the stop' });
    const peak = Number(/^VmHWM:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
    const children = await watch.stop();
    if (!stop.answer.ok) throw new Error(`stop failed: ${JSON.stringify(stop.answer)}`);
    const line = uploadedLines(logFile).at(-1) ?? '';
    const logged = fieldsOf(line);
    if (!logged.ms) throw new Error('no recording_uploaded line in the log');

    // Placed on one clock: the log line is stamped when the upload has
    // ended, `ms` after the stop began.
    const loggedAt = Date.parse(line.slice(0, line.indexOf(' ')));
    const stopStart = loggedAt - Number(logged.ms);
    const recorder = children.find((child) => stepOf(child.argv) === 'recorder');
    if (recorder?.end == null) throw new Error('the recorder was not seen to end');
    const spans = [{ step: 'finish (the recorder ends)', from: stopStart, to: recorder.end }];
    for (const child of children.filter((c) => c.first >= recorder.end).sort((a, b) => a.first - b.first)) {
      const step = stepOf(child.argv);
      if (step !== null) spans.push({ step, from: child.first, to: child.end ?? now() });
    }
    spans.push({ step: 'upload', from: loggedAt - Number(logged.upload_ms), to: loggedAt });
    const rows = spans.map(({ step, from, to }) => [step, to - from]);
    const total = Number(logged.ms);
    rows.push(['ours (the rest)', total - rows.reduce((sum, [, ms]) => sum + ms, 0)]);
    rows.push(["total (the program's log)", total]);
    rows.push(['answer through the page', stop.answered - stop.sent]);
    // Where ours falls: the time from each step's end to the next one's start.
    const gaps = spans.slice(1).map((span, i) => [span.step, span.from - spans[i].to]);
    return {
      steps: Object.fromEntries(rows),
      gaps: Object.fromEntries(gaps),
      cpu: Object.fromEntries(cpu),
      peakMb: (peak - rssBefore) / 1024,
      bytes: Number(logged.bytes),
    };
  };
  // The forms take turns, so that a busy spell of the machine falls on both.
  for (let round = 0; round < rounds; round++) {
    for (const form of FORMS) results[form].push(await record(form));
  }
  const summary = Object.fromEntries(Object.entries(results).map(([form, runs]) => [form, medianRun(runs)]));

  // --- print, beside last time's figures
  // Kept by length: a quick run does not replace the figures of a full one.
  const lastRuns = readLastRun() ?? {};
  const last = lastRuns[seconds];
  const then = (form, group, key) => {
    const value = last?.forms?.[form]?.[group]?.[key];
    return value === undefined ? '' : `   (last time ${group === 'cpu' ? `${value.toFixed(2)}%` : `${Math.round(value)} ms`})`;
  };
  const at = last ? `last time: ${last.at}` : 'no earlier run of this length';
  console.log(`Recording benchmark: ${seconds} s of screen (1280x800, a moving picture) + microphone, ` +
    `${rounds === 1 ? 'one round' : `medians of ${rounds} rounds`}; ${at}`);
  for (const form of FORMS) {
    const result = summary[form];
    console.log(`\n${form}${form === 'fragmented' ? ' (as the program writes it)' : ' (the form it replaced)'}:`);
    console.log('  CPU while recording, % of one core:');
    for (const [kind, value] of Object.entries(result.cpu)) {
      console.log(`    ${kind.padEnd(28)} ${value.toFixed(2).padStart(8)}%${then(form, 'cpu', kind)}`);
    }
    console.log(`  stop (uploaded ${(result.bytes / 1e6).toFixed(1)} MB), ms:`);
    for (const [step, ms] of Object.entries(result.steps)) {
      console.log(`    ${step.padEnd(28)} ${Math.round(ms).toString().padStart(8)}${then(form, 'steps', step)}`);
    }
    const gaps = Object.entries(result.gaps).map(([step, ms]) => `${Math.round(ms)} before ${step}`);
    console.log(`  ours between the steps, ms: ${gaps.join(', ')}`);
    console.log(`  extra peak memory of the program over the stop: ${result.peakMb.toFixed(1)} MB   (goal: under 32 MB)`);
  }
  const frag = summary.fragmented;
  if (frag) {
    const ours = frag.steps['ours (the rest)'];
    const own = frag.cpu.program;
    console.log(`\ngoals: ours ${Math.round(ours)} ms (under 200: ${ours < 200 ? 'met' : 'NOT met'}); ` +
      `the program's own CPU ${own.toFixed(2)}% (under 1%: ${own < 1 ? 'met' : 'NOT met'})`);
  }
  if (summary.fragmented && summary.faststart) {
    const ratio = (pick) => pick(summary.fragmented) / pick(summary.faststart);
    const verdict = (value) => `${value.toFixed(3)} (${value <= 1.05 ? 'within' : 'NOT within'} 1.05)`;
    console.log(`fragmented / faststart: the stop's total ${verdict(ratio((r) => r.steps["total (the program's log)"]))}, ` +
      `our CPU while recording ${verdict(ratio((r) => r.cpu['all of ours']))}`);
    // The steps the form itself changes; the rest moves with the picture and the machine's load.
    const formSteps = (r) => r.steps['finish (the recorder ends)'] + r.steps['remux (stream copy)'] + r.steps['verify remux (decode)'];
    console.log(`  of which the form's own steps (finish + remux + its verification) ${verdict(ratio(formSteps))}, ` +
      `the recorder's CPU ${verdict(ratio((r) => r.cpu['recorder (ffmpeg)']))}`);
  }
  mkdirSync(dirname(LAST_RUN), { recursive: true });
  lastRuns[seconds] = { at: new Date().toISOString(), rounds, forms: { ...last?.forms, ...summary } };
  writeFileSync(LAST_RUN, JSON.stringify(lastRuns));
} finally {
  picture.kill('SIGTERM');
  probe.close();
  await app.close();
  microphone.stop();
  await pulse.stop();
  await service.stop();
  rmSync(scratch, { recursive: true, force: true });
}
