// Idle benchmark: how often the hidden program wakes up and how much CPU it
// spends while nothing happens, signed in to the fake service, beside a bare
// GTK + WebKitGTK window (the floor of the stack) measured over the same
// interval. Run under X with a key store:
//
//   desktop/tests/run-with-keyring xvfb-run -a node bench/idle-bench.mjs [seconds]
//
// Wake-ups are context switches (voluntary and not) of every thread; CPU is
// user and system time. Prints its figures; it asserts nothing.

import { spawn, execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

import { DEFAULT_KEY, start as startFakeService } from '../tests/fake-service/client.mjs';
import { ROOT, descendants, freePort, freshHome, openWindow } from '../tests/e2e/lib/webdriver.mjs';
import { exited, newUser, sleep, startInstance } from '../tests/e2e/lib/program.mjs';

const BARE_BINARY = join(ROOT, 'build/bin/bare_webview');
const SECONDS = Number(process.argv[2] ?? 60);
// Start-up work (the account refresh, the webview's first load) settles first.
const SETTLE_MS = 10_000;
const TICKS_PER_SECOND = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

// Context switches per thread of `pid`.
function switchesByThread(pid) {
  const counts = new Map();
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      const status = readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
      const voluntary = Number(/^voluntary_ctxt_switches:\s+(\d+)/m.exec(status)[1]);
      const forced = Number(/^nonvoluntary_ctxt_switches:\s+(\d+)/m.exec(status)[1]);
      counts.set(`${pid}/${tid}`, voluntary + forced);
    } catch {
      // the thread ended meanwhile
    }
  }
  return counts;
}

function cpuTicks(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(fields[11]) + Number(fields[12]); // utime, stime
}

// The process and, separately, its whole tree (the webview's processes).
function snapshot(pid) {
  const take = (pids) => {
    const threads = new Map();
    let ticks = 0;
    for (const id of pids) {
      for (const [key, count] of switchesByThread(id)) threads.set(key, count);
      ticks += cpuTicks(id);
    }
    return { threads, ticks };
  };
  return { own: take([pid]), tree: take([pid, ...descendants(pid)]) };
}

// Per minute between two snapshots; threads born meanwhile count from zero.
function perMinute(before, after, seconds) {
  let switches = 0;
  for (const [key, count] of after.threads) switches += count - (before.threads.get(key) ?? 0);
  const scale = 60 / seconds;
  return {
    wakeups: switches * scale,
    cpuMs: ((after.ticks - before.ticks) * 1000 * scale) / TICKS_PER_SECOND,
  };
}

async function signedInUser(service) {
  const user = newUser();
  const probePort = await freePort(); // closed: nothing leaves the machine
  Object.assign(user.env, service.env(), {
    SHOTHARBOR_PROBE_ADDR: `127.0.0.1:${probePort}`,
    SHOTHARBOR_RELEASE_MANIFEST_URL: `${service.url}/release-manifest.json`,
  });
  const { driver, invoke } = await openWindow(user.env);
  try {
    const saved = await invoke('save_api_key', { apiKey: DEFAULT_KEY, apiBase: null });
    if (!saved.ok) throw new Error(`sign-in failed: ${JSON.stringify(saved)}`);
  } finally {
    await driver.stop();
  }
  return user;
}

const service = await startFakeService({ quiet: true });
let program;
let bare;
try {
  const user = await signedInUser(service);
  const since = (await service.requests()).at(-1)?.seq;
  // As the login item starts it: hidden.
  program = await startInstance(user, ['--autostart']);
  await service.waitFor({ method: 'GET', path: '/api/v1/capabilities', since, bodies: false });
  bare = spawn(BARE_BINARY, [], { env: { ...process.env, ...freshHome().env }, stdio: 'ignore' });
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
} finally {
  for (const child of [program, bare]) {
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
