// Web UI benchmark, beside a bare GTK + WebKitGTK window (same hardware
// acceleration policy) in the same run. Both are started as a user starts
// them, not under WebDriver (which adds its own memory to each):
//
//   desktop/tests/run-with-keyring xvfb-run -a -s "-screen 0 1280x800x24" node bench/webui-bench.mjs [rounds]
//
// - first paint: from the start of the process to the first frame of its
//   window that shows the view's content (more than a few colours in the
//   region where the view shows it, the window's image read every
//   millisecond: not the window's controls or the panel's border, which are
//   painted before any view); ours is a first start, which presents the guide;
// - idle PSS of the program and its webview processes, signed in to the fake
//   service, hidden (a start by the login item) and shown (after a second
//   start brings the window up), with the bare window running alongside and
//   measured at the same moments;
// - where ours spends the time to its first paint: from the start to its
//   window on screen and to the first frame with content (as above), and inside the page, from its navigation's start (a first start
//   under WebDriver): the script running, the page loaded, the fonts
//   loaded, the settings answered, the guide's script loaded, the guide
//   mounted and its first frame;
// - the brotli size of the scripts the first view loads, as the program
//   serves them (read back through the page: no dist/ folder is needed);
// - the page's answers in the first 6 s after a start, each timed from its
//   call (or from when it was due) to its answer running in the page: the
//   page's own calls from its very first moment (it keeps a measure of each
//   for its first 6 s), and, from as soon as WebDriver can run a script, one
//   command at a time; for a hidden start and for one whose window a second
//   start brings up meanwhile (goal: every answer within 300 ms; nothing the
//   page does at start may hold its thread); then, to 10 s, the slowest answer
//   and when the microphone warm-up ran;
// - a view switch, timed in the page (under WebDriver, which only adds
//   memory): from the click to the new view painted at its size; then the
//   switch to the history view signed in with libraries of 5, 100 and 1,000
//   items, to its rows painted.
// Memory is shared and noisy on a busy machine: read the ratios of one round.

import { execFileSync, spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

import { start as startFakeService } from '../tests/fake-service/client.mjs';
import { seedItems } from '../tests/fake-service/library.mjs';
import { DESKTOP_BINARY, Driver, ROOT, descendants } from '../tests/e2e/lib/webdriver.mjs';
import { children, distinctKiB, pssKiB } from './proc.mjs';
import { newUser, runToEnd, runningInstances, sleep } from '../tests/e2e/lib/program.mjs';
import { openUi, seedSettings } from '../tests/e2e/lib/ui.mjs';
import { signedInUser } from './signed-in.mjs';

const BARE_BINARY = join(ROOT, 'build/bin/bare_webview');
const ROUNDS = Number(process.argv[2] ?? 3);
const SETTLE_MS = 5000;
// Where each window's view shows its content (left and top skipped, in
// pixels, and the part of the window's width and height the region spans).
// Ours: the top-left quarter inside the panel, below the strip holding the
// window's controls (painted with the frame, before any view) and clear of
// the panel's rounded border, whose edges alone give an empty frame many
// colours. The bare window: its whole page, a word at its top left.
const OURS_CONTENT = { left: 16, top: 48, fraction: 0.5 };
const BARE_CONTENT = { left: 0, top: 0, fraction: 1 };
const FIRST_FRAME = join(ROOT, 'build/bin/bench_first_frame');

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

// From the start of the process to the first frame of its window with
// content: the window found by its title, then its image read every
// millisecond (bench_first_frame) from the moment read.
async function firstPaint(binary, args, title, env, region) {
  const started = performance.timeOrigin + performance.now();
  const child = spawn(binary, args, { env, stdio: 'ignore' });
  try {
    let id = null;
    while (id === null) {
      if (performance.timeOrigin + performance.now() - started > 30_000) throw new Error(`${binary}: no window`);
      id = visibleWindow(title);
      if (id === null) await sleep(10);
    }
    const shown = performance.timeOrigin + performance.now() - started;
    const detector = spawn(FIRST_FRAME, [id, String(region.left), String(region.top), String(region.fraction), '30000'], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    let out = '';
    detector.stdout.on('data', (chunk) => (out += chunk));
    const code = await new Promise((done) => detector.once('exit', done));
    if (code !== 0) throw new Error(`${binary}: no painted window`);
    return { ms: Number(out) - started, shown, child };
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

async function round(service) {
  // First paint, one window at a time. Bare window: shown at start.
  const bare = await firstPaint(BARE_BINARY, ['--show'], '^bare$', process.env, BARE_CONTENT);
  await stop(bare.child);
  // Ours, first start: the guide is presented.
  const fresh = newUser();
  const ours = await firstPaint(DESKTOP_BINARY, [], '^ShotHarbor$', fresh.env, OURS_CONTENT);
  await stop(ours.child);

  // Memory, both at once: ours signed in and past the guide, hidden at a
  // login-item start and then brought up, beside the bare window shown.
  const user = await signedInUser(service, (u) => seedSettings(u));
  const since = (await service.requests()).at(-1)?.seq;
  const bareAlongside = spawn(BARE_BINARY, ['--show'], { env: process.env, stdio: 'ignore' });
  const hidden = spawn(DESKTOP_BINARY, ['--autostart'], { env: user.env, stdio: 'ignore' });
  try {
    await service.waitFor({ method: 'GET', path: '/api/v1/capabilities', since, bodies: false });
    await sleep(SETTLE_MS);
    if (hidden.exitCode !== null || hidden.signalCode !== null) {
      throw new Error(`the program ended while hidden (${hidden.exitCode ?? hidden.signalCode})`);
    }
    const hiddenMemory = treeMemory(hidden.pid);
    const bareMemory = treeMemory(bareAlongside.pid);
    await runToEnd(user, []);
    await sleep(SETTLE_MS);
    // A program that ended meanwhile would read as no memory at all.
    if (hidden.exitCode !== null || hidden.signalCode !== null) {
      throw new Error(`the program ended after being brought up (${hidden.exitCode ?? hidden.signalCode})`);
    }
    const shownMemory = treeMemory(hidden.pid);
    const bareShownMemory = treeMemory(bareAlongside.pid);
    return {
      barePaint: bare.ms,
      oursPaint: ours.ms,
      oursShown: ours.shown,
      bare: bareMemory,
      hidden: hiddenMemory,
      bareShown: bareShownMemory,
      shown: shownMemory,
    };
  } finally {
    await stop(hidden);
    await stop(bareAlongside);
  }
}

// The scripts the first view loads, as the program serves them (read back
// through the page; the engine keeps no resource timing for the program's own
// scheme): the entry, what the page preloads, and the shell modules the root
// loads at start, named in the entry.
async function firstViewScripts(session) {
  const scripts = await session.executeAsync((done) => {
    const text = (url) => fetch(url).then((response) => response.text());
    (async () => {
      const html = new DOMParser().parseFromString(await text(location.href), 'text/html');
      const urls = new Set(
        [...html.querySelectorAll('script[type="module"][src], link[rel="modulepreload"][href]')].map(
          (element) => new URL(element.getAttribute('src') ?? element.getAttribute('href'), location.href).href,
        ),
      );
      const entry = html.querySelector('script[type="module"][src]').getAttribute('src');
      for (const match of (await text(new URL(entry, location.href).href)).matchAll(/(core|event|window|dpi|webview)-[\w-]+\.js/g)) {
        urls.add(new URL(`/assets/${match[0]}`, location.href).href);
      }
      return Promise.all([...urls].map(text));
    })().then(done, (error) => done({ error: String(error) }));
  });
  if (!Array.isArray(scripts)) throw new Error(`the page's scripts could not be read: ${scripts.error}`);
  let raw = 0;
  let brotli = 0;
  for (const text of scripts) {
    const bytes = Buffer.from(text);
    raw += bytes.length;
    brotli += brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  }
  return { files: scripts.length, raw, brotli };
}

// A first start under WebDriver: the page's own moments, from its
// navigation's start (marks the page sets as it starts; a build without them
// shows none).
async function pageSplit() {
  const user = newUser();
  const driver = await Driver.start({ env: user.env });
  try {
    const session = await driver.newSession(undefined, ['--automation']);
    await session.waitFor(() => !!document.querySelector('[data-testid="onboarding"]'), { what: 'the guide' });
    return await session.execute(() => {
      const mark = (name) => performance.getEntriesByName(name)[0]?.startTime ?? null;
      return {
        script: mark('page-script'),
        fonts: mark('page-fonts'),
        settings: mark('page-settings'),
        guideScript: mark('page-guide-script'),
        guideMounted: mark('page-guide-mounted'),
        guideDrawn: mark('page-guide-drawn'),
        loaded: performance.getEntriesByType('navigation')[0]?.loadEventStart ?? null,
      };
    });
  } finally {
    await driver.stop();
  }
}

// From the moment the page can first be driven (on a loaded machine
// WebDriver gets there some seconds after the start) to 10 s after the start:
// `get_settings` called again and again, one at a time, 20 ms after the last
// answer; and the page's own calls from its first moment (its measures, kept
// for its first 6 s: WebDriver's calls go straight to the bridge and leave
// none). Answers the slowest of each within the first 6 s after the start,
// the slowest call after that, and when the web process first mapped the
// media stack (the microphone warm-up). With `present` a second start brings
// the window up as the calls begin, so its first showing falls inside.
const START_WINDOW_MS = 6000;
const WATCHED_MS = 10_000;
async function commandsAtStart(service, present) {
  const user = await signedInUser(service, (u) => seedSettings(u));
  const startedAt = Date.now();
  const ui = await openUi(user, { present: false });
  let warmedUpAt = null;
  const watch = setInterval(() => {
    if (warmedUpAt === null && mapsMediaStack(user)) warmedUpAt = Date.now() - startedAt;
  }, 50);
  try {
    const from = Date.now() - startedAt;
    const bringUp = present ? runToEnd(user, []) : Promise.resolve();
    const calls = await ui.session.executeAsync((until, done) => {
      const times = [];
      // Each call is timed from when it was due, not from when it went: a
      // held thread that makes it leave late counts too, as it would for a
      // click made then.
      const next = (due) => {
        if (Date.now() >= until) return done(times);
        window.__SHOTHARBOR_BRIDGE__.invoke('get_settings', {}).then(
          () => {
            const answered = performance.now();
            times.push({ due: performance.timeOrigin + due, ms: answered - due });
            setTimeout(() => next(answered + 20), 20);
          },
          (error) => done({ error: String(error) }),
        );
      };
      next(performance.now());
    }, startedAt + WATCHED_MS);
    await bringUp;
    if (!Array.isArray(calls)) throw new Error(`a command failed: ${calls.error}`);
    const own = await ui.session.execute(() => ({
      origin: performance.timeOrigin,
      calls: performance
        .getEntriesByType('measure')
        .filter((entry) => entry.name.startsWith('command '))
        .map((entry) => ({ name: entry.name.slice('command '.length), ms: entry.duration })),
    }));
    const slowestOf = (list) => list.reduce((slowest, call) => (call.ms > (slowest?.ms ?? -1) ? call : slowest), null);
    const early = calls.filter((call) => call.due - startedAt < START_WINDOW_MS);
    const late = calls.filter((call) => call.due - startedAt >= START_WINDOW_MS);
    const slowestLate = slowestOf(late);
    return {
      from,
      calls: early.length,
      slowest: slowestOf(early)?.ms ?? NaN,
      late: slowestLate && { ms: slowestLate.ms, at: slowestLate.due - startedAt },
      warmedUpAt,
      own: { from: own.origin - startedAt, calls: own.calls.length, slowest: slowestOf(own.calls) },
    };
  } finally {
    clearInterval(watch);
    await ui.close();
  }
}

// Whether a process of the user's program maps the media stack (GStreamer's
// plugins), which only the microphone warm-up or a recording loads.
function mapsMediaStack(user) {
  return runningInstances(user).some((pid) =>
    descendants(pid).some((child) => {
      try {
        return readFileSync(`/proc/${child}/maps`, 'utf8').includes('/gstreamer-1.0/');
      } catch {
        return false;
      }
    }),
  );
}

// A library of `count` items made from the seed's, an hour apart.
function library(count) {
  const seed = seedItems();
  return Array.from({ length: count }, (_, i) => {
    const item = seed[i % seed.length];
    return { ...item, id: `bench-${i}`, title: `${item.title} ${i}`, created_at: new Date(Date.now() - i * 3_600_000).toISOString().replace(/\.\d{3}Z$/, 'Z') };
  });
}

// From the click on the view's button to the view painted at its size; with
// `rows`, to its list shown too (rows, or its empty or failure text).
function timeSwitch(ui, label, testId, width, height, rows = false) {
  return ui.session.executeAsync(
    (label, testId, width, height, rows, done) => {
      const t0 = performance.now();
      document.querySelector(`[aria-label="${label}"]`).click();
      const check = () => {
        const view = document.querySelector(`[data-testid="${testId}"]`);
        const listed = !rows || (view && (view.querySelector('[data-testid="history-row"]') || /No captures|Could not load/.test(view.textContent)));
        if (view && listed && innerWidth === width && innerHeight === height) {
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
    rows,
  );
}

async function viewSwitches(service) {
  await service.setLibrary(seedItems());
  const user = await signedInUser(service, (u) => seedSettings(u));
  const ui = await openUi(user);
  try {
    await ui.waitForSize(320, 500);
    const scripts = await firstViewScripts(ui.session);
    const times = [];
    for (let i = 0; i < 5; i++) {
      for (const [label, testId, width, height] of [
        ['Settings', 'settings-view', 320, 540],
        ['Stats', 'stats-view', 320, 540],
        ['Recent captures', 'history-view', 380, 540],
      ]) {
        times.push(await timeSwitch(ui, label, testId, width, height));
        await ui.click('[aria-label="Back"]');
        await ui.waitForSize(320, 500);
      }
    }
    // The history view with its rows, as the library grows (the view asks
    // for the 50 newest).
    const history = [];
    for (const count of [5, 100, 1000]) {
      await service.setLibrary(library(count));
      const rows = [];
      for (let i = 0; i < 5; i++) {
        rows.push(await timeSwitch(ui, 'Recent captures', 'history-view', 380, 540, true));
        await ui.click('[aria-label="Back"]');
        await ui.waitForSize(320, 500);
      }
      history.push({ count, times: rows.sort((x, y) => x - y) });
    }
    return { times: times.sort((x, y) => x - y), history, scripts };
  } finally {
    await ui.close();
    await service.setLibrary(seedItems());
  }
}

const fmt = (n) => n.toFixed(1);
// Memory ratios to three places: the goal is a bound, and 1.204 is not 1.20.
const ratio = (n) => n.toFixed(3);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Each part is printed as soon as it is measured: on a loaded machine a
// later part may fail without taking the earlier figures with it.
const memory = (r, key) =>
  `hidden ${fmt(r.hidden[key])} MiB (${ratio(r.hidden[key] / r.bare[key])}) beside bare ${fmt(r.bare[key])} MiB, ` +
  `shown ${fmt(r.shown[key])} MiB (${ratio(r.shown[key] / r.bareShown[key])}) beside bare ${fmt(r.bareShown[key])} MiB`;
const at = (value) => (value === null || value === undefined ? 'n/a' : `${fmt(value)} ms`);

const service = await startFakeService({ quiet: true });
const rounds = [];
try {
  console.log(`web UI benchmark, ${ROUNDS} rounds (each round measures both windows; memory signed in, both running at once)`);
  for (let i = 0; i < ROUNDS; i++) {
    const r = await round(service);
    rounds.push(r);
    console.log(
      `round ${i + 1}: first paint ours ${fmt(r.oursPaint)} ms, bare ${fmt(r.barePaint)} ms, ratio ${(r.oursPaint / r.barePaint).toFixed(2)} (goal <= 1.2); ` +
        `idle PSS ${memory(r, 'pss')} (goal <= 1.2); own memory, each page once: ${memory(r, 'own')}`,
    );
    console.log(`  ours: window on screen after ${fmt(r.oursShown)} ms, first content ${fmt(r.oursPaint - r.oursShown)} ms later`);
  }
  console.log(
    `median first-paint ratio ${median(rounds.map((r) => r.oursPaint / r.barePaint)).toFixed(2)}; ` +
      `median PSS ratio hidden ${ratio(median(rounds.map((r) => r.hidden.pss / r.bare.pss)))}, shown ${ratio(median(rounds.map((r) => r.shown.pss / r.bareShown.pss)))}; ` +
      `median own-memory ratio hidden ${ratio(median(rounds.map((r) => r.hidden.own / r.bare.own)))}, shown ${ratio(median(rounds.map((r) => r.shown.own / r.bareShown.own)))}`,
  );
  const split = await pageSplit();
  console.log(
    `first start inside the page (under WebDriver, from its navigation's start): script running ${at(split.script)}, ` +
      `page loaded ${at(split.loaded)}, fonts loaded ${at(split.fonts)}, settings answered ${at(split.settings)}, ` +
      `guide's script loaded ${at(split.guideScript)}, guide mounted ${at(split.guideMounted)}, its first frame ${at(split.guideDrawn)}`,
  );
  for (const [label, present] of [
    ['hidden start', false],
    ['window brought up then', true],
  ]) {
    const answers = await commandsAtStart(service, present);
    const { own, late } = answers;
    console.log(
      `answers in the first ${START_WINDOW_MS / 1000} s after the start, ${label} (goal <= 300 ms): ` +
        (own.slowest
          ? `the page's own ${own.calls} calls from its first moment (${fmt(own.from)} ms after the start), slowest ${fmt(own.slowest.ms)} ms (${own.slowest.name}); `
          : "the page's own calls: none measured (a page without its measures); ") +
        `WebDriver's ${answers.calls} calls from ${fmt(answers.from)} ms, slowest ${fmt(answers.slowest)} ms`,
    );
    console.log(
      `  after that, to ${WATCHED_MS / 1000} s: slowest ${late ? `${fmt(late.ms)} ms, due ${fmt(late.at)} ms after the start` : '-'}; ` +
        `the microphone warm-up ${answers.warmedUpAt === null ? 'did not run' : `ran by ${fmt(answers.warmedUpAt)} ms after the start`}`,
    );
  }
  const switches = await viewSwitches(service);
  const { scripts } = switches;
  console.log(`first view's scripts: ${scripts.files} files, ${(scripts.raw / 1024).toFixed(1)} KiB, brotli ${(scripts.brotli / 1024).toFixed(1)} KiB (goal < 150 KB)`);
  console.log(`view switch (click to new view painted at its size): median ${fmt(median(switches.times))} ms, max ${fmt(switches.times.at(-1))} ms over ${switches.times.length} (goal < 50 ms)`);
  for (const { count, times } of switches.history) {
    console.log(`history with ${String(count).padStart(4)} items in the library (click to rows painted): median ${fmt(median(times))} ms, max ${fmt(times.at(-1))} ms over ${times.length} (goal < 50 ms)`);
  }
} finally {
  await service.stop();
}
