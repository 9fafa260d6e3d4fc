// Shell benchmark: start to first paint, the invoke round trip through the
// real bridge, and idle memory (PSS of the program and its webview
// processes), each beside a bare GTK + WebKitGTK window, the floor of the
// stack. Run under X (make test's Xvfb or a desktop):
//
//   xvfb-run -a node bench/shell-bench.mjs [runs]
//
// Prints its figures; it asserts nothing.

import { readFileSync } from 'node:fs';
import { join } from 'node:path';

import { DESKTOP_BINARY, Driver, ROOT, freshHome } from '../tests/e2e/lib/webdriver.mjs';
import { children, pssKiB } from './proc.mjs';

const BARE_BINARY = join(ROOT, 'build/bin/bare_webview');
const RUNS = Number(process.argv[2] ?? 5);
const ROUND_TRIPS = 1000;
const TRIP_BLOCK = 10;
const IDLE_MS = 3000;
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

function commName(pid) {
  return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
}

// The program the driver started, and every process below it.
function processTree(driverPid, binaryName) {
  const app = children(driverPid).find((pid) => commName(pid) === binaryName.slice(0, 15));
  if (!app) throw new Error(`no ${binaryName} under the driver`);
  const tree = [app];
  for (let i = 0; i < tree.length; i++) tree.push(...children(tree[i]));
  return tree;
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function measure(binary, { roundTrip }) {
  const driver = await Driver.start({ env: freshHome().env });
  try {
    const started = Date.now();
    // As the login item starts it: the window stays hidden until shown below.
    const session = await driver.newSession(binary, ['--automation', '--autostart']);
    // Our window starts hidden, so both windows are shown the same way.
    await session.command('POST', '/window/rect', { width: 320, height: 480 });
    const paintAt = await session.waitFor(
      () => {
        const paint = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
        return paint ? performance.timeOrigin + paint.startTime : 0;
      },
      { what: 'first contentful paint' },
    );
    let trips = null;
    if (roundTrip) {
      // The page's clock ticks in whole milliseconds, so calls are timed in
      // blocks of ten and each block gives its mean per call.
      trips = await session.executeAsync(async (count, block, done) => {
        const bridge = window.__SHOTHARBOR_BRIDGE__;
        const times = [];
        for (let i = 0; i < count; i += block) {
          const t0 = performance.now();
          for (let j = 0; j < block; j++) await bridge.invoke('window:is_maximized', {});
          times.push((performance.now() - t0) / block);
        }
        done(times);
      }, ROUND_TRIPS, TRIP_BLOCK);
    }
    await sleep(IDLE_MS);
    const tree = processTree(driver.child.pid, binary.split('/').pop());
    const pss = tree.reduce((sum, pid) => sum + pssKiB(pid), 0);
    await session.close();
    return { firstPaintMs: paintAt - started, pssMiB: pss / 1024, processes: tree.length, trips };
  } finally {
    await driver.stop();
  }
}

const ours = [];
const bare = [];
for (let run = 0; run < RUNS; run++) {
  ours.push(await measure(DESKTOP_BINARY, { roundTrip: true }));
  bare.push(await measure(BARE_BINARY, { roundTrip: false }));
}

const trips = ours.flatMap((r) => r.trips).sort((a, b) => a - b);
const oursPaint = median(ours.map((r) => r.firstPaintMs));
const barePaint = median(bare.map((r) => r.firstPaintMs));
const oursPss = median(ours.map((r) => r.pssMiB));
const barePss = median(bare.map((r) => r.pssMiB));
const fmt = (n) => n.toFixed(1);

console.log(`shell benchmark, ${RUNS} runs each, medians`);
console.log(`start to first paint   shotharbor ${fmt(oursPaint)} ms   bare ${fmt(barePaint)} ms   ratio ${(oursPaint / barePaint).toFixed(2)} (goal <= 1.5)`);
console.log(`invoke round trip      p50 ${(percentile(trips, 50) * 1000).toFixed(0)} us   p99 ${(percentile(trips, 99) * 1000).toFixed(0)} us over ${trips.length * TRIP_BLOCK} calls, per block of ${TRIP_BLOCK} (goal p99 < 1 ms)`);
console.log(`idle memory (PSS)      shotharbor ${fmt(oursPss)} MiB in ${ours[0].processes} processes   bare ${fmt(barePss)} MiB in ${bare[0].processes} processes   ratio ${(oursPss / barePss).toFixed(2)} (goal <= 1.25)`);
