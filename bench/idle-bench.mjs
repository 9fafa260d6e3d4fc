// Idle benchmark: how often the hidden program wakes up and how much CPU it
// spends while nothing happens, signed in to the fake service, beside a bare
// GTK + WebKitGTK window (the floor of the stack) measured over the same
// interval. Run under X with a key store:
//
//   desktop/tests/run-with-keyring xvfb-run -a node bench/idle-bench.mjs [seconds]
//
// Wake-ups are context switches (voluntary and not) of every thread; CPU is
// user and system time. Then both again by process and thread, to show where
// ours differs. Prints its figures; it asserts nothing.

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
const TICKS_PER_SECOND = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

// Per thread of `pid`: its name, context switches and CPU ticks.
function threadsOf(pid) {
  const threads = new Map();
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      const status = readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
      const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      threads.set(`${pid}/${tid}`, {
        name: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')),
        switches:
          Number(/^voluntary_ctxt_switches:\s+(\d+)/m.exec(status)[1]) +
          Number(/^nonvoluntary_ctxt_switches:\s+(\d+)/m.exec(status)[1]),
        ticks: Number(fields[11]) + Number(fields[12]), // utime, stime
      });
    } catch {
      // the thread ended meanwhile
    }
  }
  return threads;
}

function processName(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '?';
  }
}

// utime and stime; with `reaped`, also those of the children it has waited
// for (programs it ran meanwhile count against it).
function cpuTicks(pid, reaped = false) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const own = Number(fields[11]) + Number(fields[12]);
  return reaped ? own + Number(fields[13]) + Number(fields[14]) : own;
}

// The process and, separately, its whole tree (the webview's processes).
// CPU is the process's own figure (it keeps the time of threads that ended).
function snapshot(pid) {
  const take = (pids, reaped) => {
    const threads = new Map();
    const processes = new Map();
    let ticks = 0;
    for (const id of pids) {
      let own;
      let found;
      try {
        found = threadsOf(id);
        own = cpuTicks(id, reaped && id === pid);
      } catch {
        continue; // a short-lived child ended meanwhile
      }
      const name = id === pid ? 'main' : processName(id);
      for (const [key, thread] of found) threads.set(key, { ...thread, process: name });
      processes.set(id, { name, ticks: own });
      ticks += own;
    }
    return { threads, processes, ticks };
  };
  return { own: take([pid], false), tree: take([pid, ...descendants(pid)], true) };
}

// Per minute between two snapshots; threads born meanwhile count from zero.
function perMinute(before, after, seconds) {
  let switches = 0;
  for (const [key, thread] of after.threads) switches += thread.switches - (before.threads.get(key)?.switches ?? 0);
  const scale = 60 / seconds;
  return {
    wakeups: switches * scale,
    cpuMs: ((after.ticks - before.ticks) * 1000 * scale) / TICKS_PER_SECOND,
  };
}

// Wake-ups and CPU per minute by process and thread name (threads of one name
// summed), busiest first: where the difference from the bare window lies.
function byThread(before, after, seconds) {
  const rows = new Map();
  const scale = 60 / seconds;
  for (const [key, thread] of after.threads) {
    const earlier = before.threads.get(key);
    const label = `${thread.process}: ${thread.name}`;
    const row = rows.get(label) ?? { label, wakeups: 0, cpuMs: 0, count: 0 };
    row.wakeups += (thread.switches - (earlier?.switches ?? 0)) * scale;
    row.cpuMs += ((thread.ticks - (earlier?.ticks ?? 0)) * 1000 * scale) / TICKS_PER_SECOND;
    row.count += 1;
    rows.set(label, row);
  }
  // A process's CPU beyond its live threads' was spent by threads that ended
  // meanwhile (their wake-ups are lost with them).
  for (const [pid, proc] of after.processes) {
    const earlier = before.processes.get(pid);
    if (!earlier) continue;
    let live = 0;
    let born = 0;
    for (const [key, thread] of after.threads) {
      if (!key.startsWith(`${pid}/`)) continue;
      const old = before.threads.get(key);
      if (!old) born += 1;
      live += thread.ticks - (old?.ticks ?? 0);
    }
    let ended = 0;
    for (const key of before.threads.keys()) if (key.startsWith(`${pid}/`) && !after.threads.has(key)) ended += 1;
    const cpuMs = ((proc.ticks - earlier.ticks - live) * 1000 * scale) / TICKS_PER_SECOND;
    // (Without threads ending, a few ms here are only the rounding of
    // per-thread against per-process times.)
    if (ended > 0) {
      rows.set(`${proc.name}: ended`, {
        label: `${proc.name}: threads born ${born}, ended ${ended}; CPU of ended`,
        wakeups: Number.NaN,
        cpuMs,
        count: 1,
      });
    }
  }
  return [...rows.values()]
    .filter((row) => Number.isNaN(row.wakeups) || row.wakeups >= 0.5 || row.cpuMs > 0)
    .sort((a, b) => (Number.isNaN(b.wakeups) ? -1 : Number.isNaN(a.wakeups) ? 1 : b.wakeups - a.wakeups));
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

  const before = { ours: snapshot(program.pid), bare: snapshot(bare.pid) };
  await sleep(SECONDS * 1000);
  const after = { ours: snapshot(program.pid), bare: snapshot(bare.pid) };

  const fmt = (n) => n.toFixed(0);
  const row = (label, ours, floor, unit) =>
    console.log(
      `${label.padEnd(34)} shotharbor ${fmt(ours).padStart(6)} ${unit}   bare ${fmt(floor).padStart(6)} ${unit}   ratio ${(ours / floor).toFixed(2)} (goal <= 1.2)`,
    );
  console.log(`idle benchmark over ${SECONDS} s, hidden, signed in; the bare window measured alongside`);
  for (const [scope, label] of [
    ['own', 'main process'],
    ['tree', 'with its webview processes'],
  ]) {
    const ours = perMinute(before.ours[scope], after.ours[scope], SECONDS);
    const floor = perMinute(before.bare[scope], after.bare[scope], SECONDS);
    row(`wake-ups per minute, ${label}`, ours.wakeups, floor.wakeups, '/min');
    row(`CPU per minute, ${label}`, ours.cpuMs, floor.cpuMs, 'ms ');
  }
  for (const [name, side] of [
    ['shotharbor', 'ours'],
    ['bare', 'bare'],
  ]) {
    console.log(`\nby thread, ${name} (wake-ups /min, CPU ms/min)`);
    const names = (snap) => new Map([...snap.processes].map(([id, proc]) => [id, proc.name]));
    const [was, is] = [names(before[side].tree), names(after[side].tree)];
    const changed = [
      ...[...is].filter(([id]) => !was.has(id)).map(([id, name]) => `${name} (${id}) started`),
      ...[...was].filter(([id]) => !is.has(id)).map(([id, name]) => `${name} (${id}) ended`),
    ];
    if (changed.length > 0) console.log(`  processes: ${changed.join(', ')}`);
    for (const row of byThread(before[side].tree, after[side].tree, SECONDS)) {
      const label = row.count > 1 ? `${row.label} (x${row.count})` : row.label;
      const wakeups = Number.isNaN(row.wakeups) ? '' : fmt(row.wakeups);
      console.log(`  ${label.padEnd(40)} ${wakeups.padStart(6)}  ${fmt(row.cpuMs).padStart(6)}`);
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
