// Voice questions in the real window against the fake service, with WebKit's
// mock microphone: the time from letting go of the microphone button to the
// answer shown, split by the calls it waits on, and the page's memory (the
// web process's PSS and RSS) before, during and after a long recording.
//
//   desktop/tests/run-with-keyring xvfb-run -a -s "-screen 0 1280x800x24" node bench/voice-bench.mjs
//
// VOICE_BENCH_QUESTIONS (default 5) short questions of 3 s are timed;
// VOICE_BENCH_SECONDS (default 600) is the long recording's length.
// Goals: release to the last upload's start under 300 ms beyond the wait for
// the recorder's last fragment (the page's "stopped" step, at most about 1.5
// s); page memory growth under 20 MB over 10 minutes of recording. The
// release → answer time is printed beside the last run's.

import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

import { start as startFakeService } from '../tests/fake-service/client.mjs';
import { MOCK_MICROPHONE_ENV } from '../tests/e2e/lib/microphone.mjs';
import { newUser, sleep } from '../tests/e2e/lib/program.mjs';
import { openUi, seedSettings } from '../tests/e2e/lib/ui.mjs';
import { MIC, connect, holdMic, openQuickAsk, pressMic, releaseMic } from '../tests/e2e/lib/voice.mjs';
import { ROOT, descendants, processName } from '../tests/e2e/lib/webdriver.mjs';
import { pssKiB } from './proc.mjs';

const QUESTIONS = Number(process.env.VOICE_BENCH_QUESTIONS ?? 5);
// This run's release → answer times, kept for the next run to print beside its own.
const LAST_RUN = join(ROOT, 'build/bench/voice-bench-last.json');
const LONG_SECONDS = Number(process.env.VOICE_BENCH_SECONDS ?? 600);
const SAMPLE_EVERY_MS = 30_000;
const ESCAPE = '\uE00C';
const CALLS = [
  ['upload', /\/voice-segment$/],
  ['manifest', /\/voice-manifest$/],
  ['finalise', /\/finalize-recording$/],
  ['transcribe', /^\/api\/v1\/transcribe$/],
  ['ask', /^\/api\/v1\/ask$/],
];

// The page's web process (the one that runs the page's script) of the
// program whose pid the instance file names.
function webProcess(user) {
  const program = Number(readFileSync(user.pidFile, 'utf8').trim());
  const pid = descendants(program).find((p) => processName(p) === 'WebKitWebProces');
  if (!pid) throw new Error('no web process below the program');
  return pid;
}

function memory(pid) {
  const rss = Number(/^VmRSS:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
  return { pss: pssKiB(pid) / 1024, rss: rss / 1024 };
}

// Marks in the page, on the wall clock the fake service also stamps its
// requests with: the button let go, and the answer shown.
function markReleaseAndAnswer(session) {
  return session.execute((mic) => {
    const marks = (window.__voiceBench = { release: null, answer: null });
    document.addEventListener('mouseup', (event) => {
      if (marks.release === null && event.target.closest?.(mic)) marks.release = Date.now();
    }, { capture: true });
    const observer = new MutationObserver(() => {
      if (marks.answer === null && document.querySelector('[data-testid="answer"]')) {
        marks.answer = Date.now();
        observer.disconnect();
      }
    });
    observer.observe(document.body, { childList: true, subtree: true });
  }, MIC);
}

// With the page's own marks of the release's steps, on the same wall clock.
const STEPS = ['voice-stopped', 'voice-segment-stored', 'voice-segment-upload', 'voice-segment-encoded'];

async function marksAfterAnswer(ui) {
  return ui.session.waitFor(
    (steps) => {
      const marks = window.__voiceBench;
      if (!marks?.answer) return null;
      const at = (name) => performance.getEntriesByName(name, 'mark').at(-1);
      const steps_ = {};
      for (const name of steps) {
        const mark = at(name);
        steps_[name] = mark ? performance.timeOrigin + mark.startTime : null;
      }
      return { ...marks, steps: steps_ };
    },
    { timeout: 120_000, what: 'the answer' },
    STEPS,
  );
}

// The page's steps between the release and the last upload, in ms after the
// release (a step the release did not reach, or that came before it, is –).
function printSteps(marks) {
  const parts = STEPS.map((name) => {
    const at = marks.steps?.[name];
    const ms = at === null || at === undefined || at < marks.release ? NaN : at - marks.release;
    return `${name.replace('voice-', '')} ${fmt(ms).trim()}`;
  });
  console.log(`  page: ${parts.join(', ')}`);
}

// When each call of the finished question reached the service (ms since the
// release; the last of each kind, so the last segment's upload).
async function callTimes(service, since, release) {
  const requests = await service.requests({ since, bodies: false });
  const times = {};
  for (const [name, pattern] of CALLS) {
    const last = requests.filter((r) => r.method === 'POST' && pattern.test(r.pathname)).at(-1);
    times[name] = last ? Date.parse(last.at) - release : NaN;
  }
  return times;
}

const lastSeq = async (service) => (await service.requests({ bodies: false })).at(-1)?.seq ?? 0;
const fmt = (n) => (Number.isFinite(n) ? n.toFixed(0).padStart(6) : '     –');
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

async function shortQuestion(ui, service) {
  await openQuickAsk(ui);
  await markReleaseAndAnswer(ui.session);
  const since = await lastSeq(service);
  await holdMic(ui, 3000);
  const marks = await marksAfterAnswer(ui);
  const times = await callTimes(service, since, marks.release);
  await ui.type('input[aria-label="Question"]', ESCAPE);
  await ui.waitForSize(320, 500);
  return { ...times, shown: marks.answer - marks.release, marks };
}

function printTimes(label, rows) {
  console.log(`\n${label} (ms after the release; each call as it reached the service)`);
  console.log('         upload manifest finalise transcribe    ask  shown');
  rows.forEach((t, i) => console.log(`  ${String(i + 1).padStart(3)}  ${[t.upload, t.manifest, t.finalise, t.transcribe, t.ask, t.shown].map(fmt).join('   ')}`));
  if (rows.length > 1) {
    const m = (key) => median(rows.map((t) => t[key]));
    console.log(`  med  ${['upload', 'manifest', 'finalise', 'transcribe', 'ask', 'shown'].map((k) => fmt(m(k))).join('   ')}`);
  }
}

async function longRecording(ui, service, user) {
  await openQuickAsk(ui);
  const web = webProcess(user);
  await sleep(5000);
  const before = memory(web);
  await markReleaseAndAnswer(ui.session);
  const since = await lastSeq(service);
  await pressMic(ui);
  const started = Date.now();
  const samples = [];
  while (Date.now() - started < LONG_SECONDS * 1000) {
    await sleep(Math.min(SAMPLE_EVERY_MS, LONG_SECONDS * 1000 - (Date.now() - started)));
    samples.push({ s: (Date.now() - started) / 1000, ...memory(web) });
  }
  await releaseMic(ui);
  const marks = await marksAfterAnswer(ui);
  const times = await callTimes(service, since, marks.release);
  // The uploads are the POSTs: the first one to a note's address also brings
  // the engine's CORS preflight (an OPTIONS, answered 204 and cached 600 s).
  const toSegments = (await service.requests({ since, bodies: false })).filter((r) => /\/voice-segment$/.test(r.pathname));
  const segments = toSegments.filter((r) => r.method === 'POST');
  const preflights = toSegments.filter((r) => r.method === 'OPTIONS').length;
  // Each upload as the service saw it, and how often it holds each index.
  const itemId = decodeURIComponent(segments[0]?.pathname.split('/')[4] ?? '');
  const note = itemId ? await service.voiceNote(itemId) : null;
  const uploads = segments.map((r) => ({
    s: (Date.parse(r.at) - started) / 1000,
    item: decodeURIComponent(r.pathname.split('/')[4]),
    status: r.answer?.status,
    bytes: r.payload?.bytes,
  }));
  await sleep(5000);
  const after = memory(web);
  return { before, samples, after, times: { ...times, shown: marks.answer - marks.release }, marks, uploads, preflights, note };
}

function readLastRun() {
  try {
    return JSON.parse(readFileSync(LAST_RUN, 'utf8'));
  } catch {
    return null;
  }
}

// Release → answer shown: the recorder runs on until a fragment delivered
// well after the release has arrived (up to about 1.5 s) before the upload
// starts; the page's "stopped" step above is that wait.
function printReleaseToAnswer(rows) {
  const now = { median: median(rows.map((t) => t.shown)), worst: Math.max(...rows.map((t) => t.shown)), at: new Date().toISOString() };
  const last = readLastRun();
  const then = last ? `last time (${last.at}): median ${fmt(last.median).trim()}, worst ${fmt(last.worst).trim()}` : 'no earlier run';
  console.log(`\nRelease → answer shown: median ${fmt(now.median).trim()} ms, worst ${fmt(now.worst).trim()} ms; ${then}`);
  mkdirSync(dirname(LAST_RUN), { recursive: true });
  writeFileSync(LAST_RUN, JSON.stringify(now));
}

const service = await startFakeService({ quiet: true });
const user = newUser();
Object.assign(user.env, service.env(), MOCK_MICROPHONE_ENV);
seedSettings(user);
const ui = await openUi(user);
try {
  await connect(ui);
  await service.script({ method: 'POST', path: '/api/v1/transcribe', body: { text: 'What did the design review decide?', language: 'en' } });

  const rows = [];
  for (let i = 0; i < QUESTIONS; i++) rows.push(await shortQuestion(ui, service));
  printTimes(`${QUESTIONS} questions of 3 s`, rows);
  for (const row of rows) printSteps(row.marks);
  printReleaseToAnswer(rows);

  console.log(`\nA recording of ${LONG_SECONDS} s with the mock microphone: the web process's memory (MB)`);
  const long = await longRecording(ui, service, user);
  console.log(`  before           PSS ${long.before.pss.toFixed(1)}  RSS ${long.before.rss.toFixed(1)}`);
  for (const s of long.samples) console.log(`  at ${String(Math.round(s.s)).padStart(4)} s        PSS ${s.pss.toFixed(1)}  RSS ${s.rss.toFixed(1)}`);
  console.log(`  after the answer PSS ${long.after.pss.toFixed(1)}  RSS ${long.after.rss.toFixed(1)}`);
  const last = long.samples.at(-1);
  console.log(`  growth while recording: PSS ${(last.pss - long.before.pss).toFixed(1)} MB, RSS ${(last.rss - long.before.rss).toFixed(1)} MB (goal: under 20 MB for 600 s)`);
  console.log(`  segment uploads: ${long.uploads.length} (and ${long.preflights} CORS preflight)`);
  for (const u of long.uploads) console.log(`    at ${u.s.toFixed(1).padStart(6)} s  ${u.status}  ${u.bytes} bytes${u.item === long.uploads[0].item ? '' : `  item ${u.item}`}`);
  if (long.note) console.log(`  the note's segments (index × uploads): ${long.note.segments.map((s) => `${s.index}×${s.uploads}`).join(' ')}`);
  printTimes('Its release', [long.times]);
  printSteps(long.marks);
  // The recorder's wait for its last fragment comes off: the goal is what follows it.
  const afterStop = (t) => t.upload - Math.max(0, (t.marks.steps?.['voice-stopped'] ?? t.marks.release) - t.marks.release);
  const worst = Math.max(afterStop({ ...long.times, marks: long.marks }), ...rows.map(afterStop));
  console.log(`\nRecorder stopped to the last upload reaching the service, worst of all: ${worst.toFixed(0)} ms (goal: under 300 ms)`);
} finally {
  await ui.close();
  await service.stop();
}
