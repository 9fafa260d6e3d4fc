// The real program in a real window under Xvfb, driven through WebKitWebDriver:
// the page, its policy, the bridge, commands and events.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { createServer } from 'node:http';

import { DESKTOP_BINARY, Driver, freshHome } from './lib/webdriver.mjs';

describe('desktop shell', () => {
  let driver;
  let session;
  let releases;
  let latestVersion = '9.9.9';
  let home;

  before(async () => {
    assert.ok(existsSync(DESKTOP_BINARY), `build the program first: ${DESKTOP_BINARY}`);
    // A release manifest with a newer version, so the panel has an update to show.
    releases = createServer((request, response) => {
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.end(JSON.stringify({ version: latestVersion, url: 'https://example.com/download' }));
    });
    await new Promise((done) => releases.listen(0, '127.0.0.1', done));
    const manifestUrl = `http://127.0.0.1:${releases.address().port}/latest.json`;
    const fresh = freshHome();
    home = fresh.home;
    driver = await Driver.start({ env: { ...fresh.env, SHOTHARBOR_RELEASE_MANIFEST_URL: manifestUrl } });
    // Started as the login item would: no onboarding window comes up by itself.
    session = await driver.newSession(undefined, ['--automation', '--autostart']);
    await session.waitFor(() => document.readyState === 'complete' && !!window.__SHOTHARBOR_BRIDGE__, {
      what: 'the page and its bridge',
    });
  });

  after(async () => {
    await session?.close();
    await driver?.stop();
    releases?.close();
  });

  test('no window is visible at start', () => {
    let visible = '';
    try {
      visible = execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^ShotHarbor$']).toString();
    } catch {
      // xdotool exits 1 when it finds nothing
    }
    assert.equal(visible.trim(), '');
  });

  test("the page's process runs our extension: no compiler or marking helper threads", async () => {
    // Enough garbage for the collector to run: its helper threads start with
    // the first collection.
    await session.execute(() => {
      let kept = 0;
      for (let i = 0; i < 200000; i++) kept += new Array(64).fill(i).length;
      return kept;
    });
    const pid = readFileSync(join(home, '.local/share/app.shotharbor.desktop/instance.pid'), 'utf8').trim();
    const name = (path) => readFileSync(path, 'utf8').trim();
    const pages = readdirSync('/proc')
      .filter((entry) => /^\d+$/.test(entry))
      .filter((entry) => {
        try {
          const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
          return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1] === pid && name(`/proc/${entry}/comm`) === 'WebKitWebProces';
        } catch {
          return false;
        }
      });
    assert.equal(pages.length, 1, `one page process under ${pid}`);
    assert.match(readFileSync(`/proc/${pages[0]}/maps`, 'utf8'), /\/web-extensions\/libshotharbor-page-process\.so$/m);
    // The page has rendered by now: with background compiling on, its
    // compiler threads would exist.
    const threads = readdirSync(`/proc/${pages[0]}/task`).map((task) => name(`/proc/${pages[0]}/task/${task}/comm`));
    assert.ok(threads.length > 1, 'the page process has threads');
    assert.ok(!threads.includes('JITWorker'), `compiler threads: ${threads.join(', ')}`);
    // One per core otherwise.
    assert.ok(!threads.includes('HeapHelper'), `marking helper threads: ${threads.join(', ')}`);
  });

  test('our process shares two allocator heaps between its threads', () => {
    const pid = readFileSync(join(home, '.local/share/app.shotharbor.desktop/instance.pid'), 'utf8').trim();
    // glibc's heaps besides the main one: 64 MiB reserved at a 64 MiB
    // boundary, the part in use readable and writable, the rest inaccessible.
    const HEAP = 64n << 20n;
    const maps = readFileSync(`/proc/${pid}/maps`, 'utf8')
      .trim()
      .split('\n')
      .map((line) => {
        const [range, perms, , , inode, path] = line.split(/\s+/);
        const [start, end] = range.split('-').map((address) => BigInt(`0x${address}`));
        return { start, end, perms, anonymous: inode === '0' && !path };
      });
    const heaps = maps.filter((mapping, i) => {
      if (!mapping.anonymous || mapping.perms !== 'rw-p' || mapping.start % HEAP !== 0n) return false;
      const rest = maps[i + 1];
      const end = rest?.anonymous && rest.perms === '---p' && rest.start === mapping.end ? rest.end : mapping.end;
      return end - mapping.start === HEAP;
    });
    const threads = readdirSync(`/proc/${pid}/task`).length;
    // Left to itself, the allocator gives most of these threads a heap each.
    assert.ok(threads > 16, `${threads} threads`);
    assert.ok(heaps.length <= 1, `${heaps.length} heaps besides the main one for ${threads} threads`);
  });

  test('the page comes from our scheme with the content-security policy', async () => {
    const page = await session.executeAsync(async (done) => {
      const response = await fetch(location.href);
      done({ href: location.href, policy: response.headers.get('content-security-policy') });
    });
    assert.equal(page.href, 'shotharbor-app://main/index.html');
    const directives = page.policy.split('; ').map((d) => d.split(' ')[0]);
    assert.deepEqual(directives, ['default-src', 'img-src', 'media-src', 'connect-src', 'style-src', 'script-src']);
    assert.match(page.policy, /script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+$/);
  });

  test('invokeCommand of a real command answers: a new user gets the first-run guide', async () => {
    // The root shows nothing until get_settings answers onboardingComplete false.
    const heading = await session.waitFor(
      () => document.querySelector('[data-testid="onboarding"]') && document.querySelector('h1')?.textContent,
      { what: 'the guide after get_settings answered' },
    );
    assert.equal(heading, 'Welcome');
  });

  test('bad calls reject with texts that name what was wrong', async () => {
    const results = await session.executeAsync(async (done) => {
      const bridge = window.__SHOTHARBOR_BRIDGE__;
      const outcome = (promise) =>
        promise.then(
          (value) => ({ ok: true, value }),
          (error) => ({ ok: false, type: typeof error, error }),
        );
      done({
        unknown: await outcome(bridge.invoke('Copy_Recent_Logs', {})),
        missing: await outcome(bridge.invoke('log_js_error', {})),
        wrongType: await outcome(bridge.invoke('log_js_error', { message: 5 })),
        fine: await outcome(bridge.invoke('log_js_error', { message: 'from the e2e test' })),
        refusedService: await outcome(bridge.invoke('window:close', {})),
      });
    });
    assert.deepEqual(results.unknown, { ok: false, type: 'string', error: "Unknown command 'Copy_Recent_Logs'" });
    assert.equal(results.missing.type, 'string');
    assert.match(results.missing.error, /log_js_error.*'message'/);
    assert.equal(results.wrongType.type, 'string');
    assert.match(results.wrongType.error, /log_js_error.*'message'.*got 5/);
    assert.deepEqual(results.fine, { ok: true, value: null });
    assert.equal(results.refusedService.ok, false);
    assert.match(results.refusedService.error, /window:close/);
  });

  test('an event the backend emits reaches listenEvent handlers', async () => {
    // The window starts hidden; sizing it through automation maps it, then the
    // X server gives it focus, which the backend reports as app-focused.
    await session.executeAsync(async (done) => {
      window.__focusEvents = [];
      await window.__SHOTHARBOR_BRIDGE__.listen('app-focused', (e) => window.__focusEvents.push(e));
      done();
    });
    await session.command('POST', '/window/rect', { width: 320, height: 480 });
    const windowId = execFileSync('xdotool', ['search', '--sync', '--onlyvisible', '--name', '^ShotHarbor$'])
      .toString()
      .trim()
      .split('\n')[0];
    execFileSync('xdotool', ['windowfocus', '--sync', windowId]);
    const events = await session.waitFor(() => window.__focusEvents.length > 0 && window.__focusEvents, {
      what: 'app-focused',
    });
    assert.equal(events[0].event, 'app-focused');
    assert.equal(events[0].payload, null);
    // Past the guide, the panel's update banner subscribed through listenEvent
    // on mount: a dismissed banner comes back when the backend reports a
    // newer update.
    const skip = await session.command('POST', '/element', { using: 'xpath', value: "//button[normalize-space()='Skip']" });
    await session.command('POST', `/element/${Object.values(skip)[0]}/click`, {});
    const banner = () => document.querySelector('[role="status"]')?.textContent ?? '';
    await session.waitFor(() => document.querySelector('[role="status"]')?.textContent.includes('New version v9.9.9 available.'), {
      what: 'the update banner',
    });
    const dismiss = await session.command('POST', '/element', { using: 'xpath', value: "//button[normalize-space()='Dismiss']" });
    await session.command('POST', `/element/${Object.values(dismiss)[0]}/click`, {});
    await session.waitFor(() => !document.querySelector('[role="status"]'), { what: 'the banner dismissed' });
    // The backend stays quiet about the dismissed version; a newer one is told.
    latestVersion = '9.9.10';
    await session.executeAsync((done) => window.__SHOTHARBOR_BRIDGE__.invoke('check_for_updates', {}).then(done, done));
    const shown = await session.waitFor(banner, { what: 'the banner back after update-check' });
    assert.match(shown, /New version v9\.9\.10 available\./);
  });

  test('calls without the bridge channel token are refused, from any frame', async () => {
    const results = await session.executeAsync(async (done) => {
      const frame = document.createElement('iframe');
      document.body.appendChild(frame);
      const forged = JSON.stringify({ token: 'guess', name: 'copy_recent_logs', args: {} });
      const outcome = (send) =>
        send().then(
          (reply) => JSON.parse(reply),
          (error) => ({ thrown: String(error) }),
        );
      const fromTop = await outcome(() => window.webkit.messageHandlers.shotharbor.postMessage(forged));
      const fromFrame = await outcome(() => frame.contentWindow.webkit.messageHandlers.shotharbor.postMessage(forged));
      frame.remove();
      done({ fromTop, fromFrame });
    });
    assert.deepEqual(results.fromTop, { ok: false, error: 'This page may not call ShotHarbor commands' });
    assert.notEqual(results.fromFrame.ok, true);
  });

  test('navigation away from our pages and new windows are refused', async () => {
    const result = await session.executeAsync(async (done) => {
      const opened = window.open('https://outside.example.invalid/', '_blank');
      location.href = 'https://outside.example.invalid/';
      await new Promise((r) => setTimeout(r, 500));
      done({ opened: opened !== null, href: location.href });
    });
    assert.equal(result.opened, false);
    assert.equal(result.href, 'shotharbor-app://main/index.html');
  });

  test('a fetch outside the policy is blocked by the webview', async () => {
    const result = await session.executeAsync(async (done) => {
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) =>
        violations.push({ directive: e.violatedDirective, blocked: e.blockedURI }),
      );
      let fetched;
      try {
        await fetch('https://outside.example.invalid/data.json');
        fetched = 'allowed';
      } catch (error) {
        fetched = String(error);
      }
      await new Promise((r) => setTimeout(r, 100));
      done({ fetched, violations });
    });
    assert.notEqual(result.fetched, 'allowed');
    assert.ok(
      result.violations.some((v) => v.directive.startsWith('connect-src') && v.blocked.includes('outside.example.invalid')),
      JSON.stringify(result.violations),
    );
  });
});
