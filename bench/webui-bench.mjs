// Web UI benchmark, beside a bare GTK + WebKitGTK window (same hardware
// acceleration policy) in the same run. Both are started as a user starts
// them, not under WebDriver (which adds its own memory to each):
//
//   desktop/tests/run-with-keyring xvfb-run -a -s "-screen 0 1280x800x24" node bench/webui-bench.mjs [rounds]
//
// - first paint: from the start of the process to its window showing painted
//   page content (more than a few colours in an X screenshot of the window);
//   ours is a first start, which presents the guide;
// - idle PSS of the program and its webview processes, hidden (a start by the
//   login item) and shown (after a second start brings the window up);
// - the brotli size of the scripts the first view loads;
// - a view switch, timed in the page (under WebDriver, which only adds
//   memory): from the click to the new view painted at its size.
// Memory is shared and noisy on a busy machine: read the ratios of one round.

import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

import { DESKTOP_BINARY, ROOT } from '../tests/e2e/lib/webdriver.mjs';
import { children, distinctKiB, pssKiB } from './proc.mjs';
import { newUser, runToEnd, sleep } from '../tests/e2e/lib/program.mjs';
import { openUi, seedSettings } from '../tests/e2e/lib/ui.mjs';

const BARE_BINARY = join(ROOT, 'build/bin/bare_webview');
const ROUNDS = Number(process.argv[2] ?? 3);
const SETTLE_MS = 5000;

// PSS (the goal's figure) and the tree's own memory, each page once (see
// distinctKiB): on this shared machine PSS also moves with other programs
// that map the same libraries, the own figure does not.
function treeMemory(pid) {
  const tree = [pid];
  for (let i = 0; i < tree.length; i++) tree.push(...children(tree[i]));
  let kib = 0;
  for (const p of tree) {
    try {
      kib += pssKiB(p);
    } catch {
      // gone meanwhile
    }
  }
  const own = distinctKiB(tree);
  return { pss: kib / 1024, own: own === null ? NaN : own / 1024 };
}

function visibleWindow(name) {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--name', name]).toString().trim().split('\n')[0] || null;
  } catch {
    return null;
  }
}

function colours(windowId) {
  try {
    return Number(execFileSync('import', ['-window', windowId, '-format', '%k', 'info:'], { stdio: ['ignore', 'pipe', 'ignore'] }).toString());
  } catch {
    return 0;
  }
}

async function firstPaint(binary, args, title, env) {
  const started = performance.now();
  const child = spawn(binary, args, { env, stdio: 'ignore' });
  try {
    for (;;) {
      if (performance.now() - started > 30_000) throw new Error(`${binary}: no painted window`);
      const id = visibleWindow(title);
      if (id && colours(id) > 8) return { ms: performance.now() - started, child };
      await sleep(10);
    }
  } catch (error) {
    child.kill('SIGKILL');
    throw error;
  }
}

async function stop(child) {
  child.kill('SIGTERM');
  await new Promise((done) => {
    if (child.exitCode !== null) return done();
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      done();
    }, 5000);
    child.once('exit', () => {
      clearTimeout(timer);
      done();
    });
  });
}

async function round() {
  // Bare window: shown at start.
  const bare = await firstPaint(BARE_BINARY, ['--show'], '^bare$', process.env);
  await sleep(SETTLE_MS);
  const bareMemory = treeMemory(bare.child.pid);
  await stop(bare.child);

  // Ours, first start: the guide is presented.
  const fresh = newUser();
  const ours = await firstPaint(DESKTOP_BINARY, [], '^ShotHarbor$', fresh.env);
  await stop(ours.child);

  // Ours after the guide: hidden at a login-item start, then brought up.
  const user = newUser();
  seedSettings(user);
  const hidden = spawn(DESKTOP_BINARY, ['--autostart'], { env: user.env, stdio: 'ignore' });
  await sleep(SETTLE_MS);
  const hiddenMemory = treeMemory(hidden.pid);
  await runToEnd(user, []);
  await sleep(SETTLE_MS);
  const shownMemory = treeMemory(hidden.pid);
  await stop(hidden);
  return { barePaint: bare.ms, oursPaint: ours.ms, bare: bareMemory, hidden: hiddenMemory, shown: shownMemory };
}

function firstViewScripts() {
  const dist = join(ROOT, 'dist');
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  const entry = /<script type="module"[^>]*src="\/(assets\/[^"]+)"/.exec(html)[1];
  // The entry, what it preloads, and the shell modules the root loads at start.
  const files = new Set([entry, ...[...html.matchAll(/rel="modulepreload"[^>]*href="\/(assets\/[^"]+)"/g)].map((m) => m[1])]);
  for (const name of readdirSync(join(dist, 'assets'))) {
    if (/^(core|event|window|dpi|webview)-[\w-]+\.js$/.test(name)) files.add(`assets/${name}`);
  }
  let raw = 0;
  let brotli = 0;
  for (const file of files) {
    const bytes = readFileSync(join(dist, file));
    raw += bytes.length;
    brotli += brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  }
  return { files: files.size, raw, brotli };
}

async function viewSwitches() {
  const user = newUser();
  seedSettings(user);
  const ui = await openUi(user);
  try {
    await ui.waitForSize(320, 500);
    const times = [];
    for (let i = 0; i < 5; i++) {
      for (const [label, testId, width, height] of [
        ['Settings', 'settings-view', 320, 540],
        ['Stats', 'stats-view', 320, 540],
        ['Recent captures', 'history-view', 380, 540],
      ]) {
        times.push(
          await ui.session.executeAsync(
            (label, testId, width, height, done) => {
              const t0 = performance.now();
              document.querySelector(`[aria-label="${label}"]`).click();
              const check = () => {
                if (document.querySelector(`[data-testid="${testId}"]`) && innerWidth === width && innerHeight === height) {
                  // Painted: the frame after the one that laid it out.
                  requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - t0)));
                } else requestAnimationFrame(check);
              };
              check();
            },
            label,
            testId,
            width,
            height,
          ),
        );
        await ui.click('[aria-label="Back"]');
        await ui.waitForSize(320, 500);
      }
    }
    return times.sort((a, b) => a - b);
  } finally {
    await ui.close();
  }
}

const fmt = (n) => n.toFixed(1);
// Memory ratios to three places: the goal is a bound, and 1.204 is not 1.20.
const ratio = (n) => n.toFixed(3);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const rounds = [];
for (let i = 0; i < ROUNDS; i++) rounds.push(await round());
const scripts = firstViewScripts();
const switches = await viewSwitches();

console.log(`web UI benchmark, ${ROUNDS} rounds (each round measures both windows)`);
const memory = (r, key) =>
  `hidden ${fmt(r.hidden[key])} MiB (${ratio(r.hidden[key] / r.bare[key])}), shown ${fmt(r.shown[key])} MiB (${ratio(r.shown[key] / r.bare[key])}), bare ${fmt(r.bare[key])} MiB`;
for (const [i, r] of rounds.entries()) {
  console.log(
    `round ${i + 1}: first paint ours ${fmt(r.oursPaint)} ms, bare ${fmt(r.barePaint)} ms, ratio ${(r.oursPaint / r.barePaint).toFixed(2)} (goal <= 1.3); ` +
      `idle PSS ${memory(r, 'pss')} (goal <= 1.2); own memory, each page once: ${memory(r, 'own')}`,
  );
}
console.log(
  `median first-paint ratio ${median(rounds.map((r) => r.oursPaint / r.barePaint)).toFixed(2)}; ` +
    `median PSS ratio hidden ${ratio(median(rounds.map((r) => r.hidden.pss / r.bare.pss)))}, shown ${ratio(median(rounds.map((r) => r.shown.pss / r.bare.pss)))}; ` +
    `median own-memory ratio hidden ${ratio(median(rounds.map((r) => r.hidden.own / r.bare.own)))}, shown ${ratio(median(rounds.map((r) => r.shown.own / r.bare.own)))}`,
);
console.log(`first view's scripts: ${scripts.files} files, ${(scripts.raw / 1024).toFixed(1)} KiB, brotli ${(scripts.brotli / 1024).toFixed(1)} KiB (goal < 150 KB)`);
console.log(`view switch (click to new view painted at its size): median ${fmt(median(switches))} ms, max ${fmt(switches.at(-1))} ms over ${switches.length} (goal < 50 ms)`);
