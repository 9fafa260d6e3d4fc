// Idle benchmark: how often the hidden program wakes up and how much CPU it
// spends while nothing happens, signed in to the fake service, beside a bare
// GTK + WebKitGTK window (the floor of the stack) measured over the same
// interval. Run under X with a key store:
//
//   desktop/tests/run-with-keyring xvfb-run -a node bench/idle-bench.mjs [seconds]
//
// Wake-ups are the voluntary context switches of every thread (each time a
// thread slept and was woken); involuntary ones (a thread preempted) follow
// the machine's load, not the program, and are shown apart. CPU is each
// thread's run time from schedstat, in nanoseconds (not the 10 ms ticks of
// /proc/<pid>/stat), sampled every second so a thread that ends meanwhile
// keeps what it had used up to its last sample. Then both by process and
// thread, to show where ours differs. Prints its figures; it asserts nothing.

import { spawn, execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

import { start as startFakeService } from '../tests/fake-service/client.mjs';
import { ROOT, descendants } from '../tests/e2e/lib/webdriver.mjs';
import { exited, newUser, sleep, startInstance } from '../tests/e2e/lib/program.mjs';
import { signedInUser } from './signed-in.mjs';

const BARE_BINARY = join(ROOT, 'build/bin/bare_webview');
const RUN_WITH_KEYRING = join(ROOT, 'desktop/tests/run-with-keyring');
const SECONDS = Number(process.argv[2] ?? 180);
// Start-up work settles first: the account refresh, the webview's first load
// and the page's first garbage collection, and the first update check, which
// runs 30 s after start (later ones come 6 hours apart).
const SETTLE_MS = 45_000;
const SAMPLE_MS = 1000;
const TICKS_PER_SECOND = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

function processName(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '?';
  }
}

// Every thread of `pid` and of the processes below it: its name, its
// process's, its voluntary and involuntary switches and its run time in ns.
function sample(pid, into = new Map()) {
  for (const id of [pid, ...descendants(pid)]) {
    let tids;
    try {
      tids = readdirSync(`/proc/${id}/task`);
    } catch {
      continue; // a short-lived child ended meanwhile
    }
    const processLabel = id === pid ? 'main' : processName(id);
    for (const tid of tids) {
      try {
        const status = readFileSync(`/proc/${id}/task/${tid}/status`, 'utf8');
        const schedstat = readFileSync(`/proc/${id}/task/${tid}/schedstat`, 'utf8');
        into.set(`${id}/${tid}`, {
          pid: id,
          process: processLabel,
          name: /^Name:\s+(.*)$/m.exec(status)[1],
          voluntary: Number(/^voluntary_ctxt_switches:\s+(\d+)/m.exec(status)[1]),
          involuntary: Number(/^nonvoluntary_ctxt_switches:\s+(\d+)/m.exec(status)[1]),
          ns: Number(schedstat.split(' ')[0]),
        });
      } catch {
        // the thread ended meanwhile
      }
    }
  }
  return into;
}

// The CPU of children the main process ran and waited for meanwhile (tools
// too short-lived to be sampled); the kernel keeps it only in ticks.
function reapedTicks(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[13]) + Number(fields[14]);
}

// Samples a tree until the time `until`: the last sample of every thread seen,
// and the keys alive at the end.
async function track(pid, until) {
  const latest = new Map();
  while (Date.now() < until) {
    sample(pid, latest);
    await sleep(Math.min(SAMPLE_MS, Math.max(0, until - Date.now())));
  }
  const alive = sample(pid);
  for (const [key, thread] of alive) latest.set(key, thread);
  return { latest, alive };
}

// Per minute over the interval, for the threads `keep` selects; threads born
// meanwhile count from zero.
function perMinute(before, after, seconds, keep = () => true) {
  const scale = 60 / seconds;
  let wakeups = 0;
  let preempted = 0;
  let ns = 0;
  for (const [key, thread] of after.latest) {
    if (!keep(thread)) continue;
    const old = before.get(key);
    wakeups += thread.voluntary - (old?.voluntary ?? 0);
    preempted += thread.involuntary - (old?.involuntary ?? 0);
    ns += thread.ns - (old?.ns ?? 0);
  }
  return { wakeups: wakeups * scale, preempted: preempted * scale, cpuMs: (ns / 1e6) * scale };
}

// By process and thread name (threads of one name summed), busiest first:
// where the difference from the bare window lies.
function byThread(before, after, seconds) {
  const rows = new Map();
  const scale = 60 / seconds;
  for (const [key, thread] of after.latest) {
    const old = before.get(key);
    const label = `${thread.process}: ${thread.name}${after.alive.has(key) ? '' : ' (ended)'}`;
    const row = rows.get(label) ?? { label, wakeups: 0, preempted: 0, cpuMs: 0, count: 0 };
    row.wakeups += (thread.voluntary - (old?.voluntary ?? 0)) * scale;
    row.preempted += (thread.involuntary - (old?.involuntary ?? 0)) * scale;
    row.cpuMs += ((thread.ns - (old?.ns ?? 0)) / 1e6) * scale;
    row.count += 1;
    rows.set(label, row);
  }
  return [...rows.values()].filter((row) => row.wakeups >= 0.5 || row.cpuMs >= 0.05).sort((a, b) => b.wakeups - a.wakeups);
}

// The bare window's process, once its keyring wrapper has started it
// (bounded: the wrapper starts a bus and a key store first).
async function bareWindowUnder(wrapper) {
  for (let waited = 0; waited < 15_000; waited += 50) {
    const pid = descendants(wrapper.pid).find((id) => {
      try {
        return readFileSync(`/proc/${id}/comm`, 'utf8').trim() === 'bare_webview';
      } catch {
        return false;
      }
    });
    if (pid) return pid;
    if (wrapper.exitCode !== null) break;
    await sleep(50);
  }
  throw new Error('the bare window did not start');
}

const service = await startFakeService({ quiet: true });
let program;
let bareWrapper;
try {
  // A fresh user starts with no key in the run's one Secret Service, so the
  // bare window's user is made before ours signs in; and the bare window gets
  // a session bus and key store of its own, so nothing it does reaches ours.
  const bareUser = newUser();
  const user = await signedInUser(service);
  const since = (await service.requests()).at(-1)?.seq;
  // Both start together, neither with --automation, each with a fresh user
  // of the same shape (HOME, XDG folders, runtime and temporary folders) and
  // its own key store.
  bareWrapper = spawn(RUN_WITH_KEYRING, [BARE_BINARY], { env: bareUser.env, stdio: 'ignore' });
  // As the login item starts it: hidden.
  program = await startInstance(user, ['--autostart']);
  const bare = { pid: await bareWindowUnder(bareWrapper) };
  await service.waitFor({ method: 'GET', path: '/api/v1/capabilities', since, bodies: false });
  await sleep(SETTLE_MS);
  if (!existsSync(`/proc/${program.pid}`) || !existsSync(`/proc/${bare.pid}`)) throw new Error('a program ended early');

  const before = { ours: sample(program.pid), bare: sample(bare.pid) };
  const reapedBefore = reapedTicks(program.pid);
  const until = Date.now() + SECONDS * 1000;
  const [oursAfter, bareAfter] = await Promise.all([track(program.pid, until), track(bare.pid, until)]);
  const after = { ours: oursAfter, bare: bareAfter };
  const reapedMs = ((reapedTicks(program.pid) - reapedBefore) * 1000) / TICKS_PER_SECOND;

  const fmt = (n) => n.toFixed(0);
  const fmt1 = (n) => n.toFixed(1);
  const row = (label, ours, floor, unit, format = fmt) =>
    console.log(
      `${label.padEnd(48)} shotharbor ${format(ours).padStart(7)} ${unit}   bare ${format(floor).padStart(7)} ${unit}   ratio ${(ours / floor).toFixed(2)} (goal <= 1.2)`,
    );
  console.log(`idle benchmark over ${SECONDS} s, hidden, signed in; the bare window measured alongside; load average ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
  for (const [label, keep] of [
    ['main process', (pid) => (thread) => thread.pid === pid],
    ['with its webview processes', () => () => true],
  ]) {
    const ours = perMinute(before.ours, after.ours, SECONDS, keep(program.pid));
    const floor = perMinute(before.bare, after.bare, SECONDS, keep(bare.pid));
    row(`wake-ups per minute, ${label}`, ours.wakeups, floor.wakeups, '/min');
    row(`CPU per minute, ${label}`, ours.cpuMs, floor.cpuMs, 'ms ', fmt1);
    console.log(`${''.padEnd(48)} (preempted by the load, not counted: ours ${fmt(ours.preempted)}/min, bare ${fmt(floor.preempted)}/min)`);
  }
  console.log(`CPU of programs ours ran and reaped meanwhile: ${fmt1((reapedMs * 60) / SECONDS)} ms per minute (10 ms ticks)`);
  for (const [name, side] of [
    ['shotharbor', 'ours'],
    ['bare', 'bare'],
  ]) {
    console.log(`\nby thread, ${name} (wake-ups /min, preempted /min, CPU ms/min)`);
    for (const row of byThread(before[side], after[side], SECONDS)) {
      const label = row.count > 1 ? `${row.label} (x${row.count})` : row.label;
      console.log(`  ${label.padEnd(44)} ${fmt(row.wakeups).padStart(6)} ${fmt(row.preempted).padStart(6)} ${fmt1(row.cpuMs).padStart(8)}`);
    }
  }
} finally {
  // The bare window ended first lets its wrapper end its bus and remove its
  // key store's folder; whatever is left is killed below.
  if (bareWrapper && bareWrapper.exitCode === null) {
    for (const pid of descendants(bareWrapper.pid)) {
      try {
        if (readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'bare_webview') process.kill(pid, 'SIGTERM');
      } catch {
        // already gone
      }
    }
    await exited(bareWrapper, 5_000).catch(() => {});
  }
  for (const child of [program, bareWrapper]) {
    if (!child) continue;
    for (const pid of descendants(child.pid)) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    child.kill('SIGKILL');
    await exited(child).catch(() => {});
  }
  await service.stop();
}
