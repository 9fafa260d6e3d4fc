// The real program in a real window under Xvfb, driven through WebKitWebDriver:
// the page, its policy, the bridge, commands and events.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';

import { DESKTOP_BINARY, Driver, freshHome } from './lib/webdriver.mjs';

describe('desktop shell', () => {
  let driver;
  let session;

  before(async () => {
    assert.ok(existsSync(DESKTOP_BINARY), `build the program first: ${DESKTOP_BINARY}`);
    driver = await Driver.start({ env: freshHome().env });
    session = await driver.newSession();
    await session.waitFor(() => document.readyState === 'complete' && !!window.__SHOTHARBOR_BRIDGE__, {
      what: 'the page and its bridge',
    });
  });

  after(async () => {
    await session?.close();
    await driver?.stop();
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

  test('invokeCommand of a real command answers: the panel shows the recent log lines', async () => {
    const answer = await session.waitFor(
      () => document.querySelector('[data-testid="placeholder-answer"]')?.textContent,
      { what: 'the answer of copy_recent_logs' },
    );
    assert.match(answer, /ShotHarbor desktop starting version=0\.2\.1/);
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
