// The browser extension's whole chain under Xvfb: real Chromium → the
// native host → shotharbor-desktop --message → the running instance → the
// fake service. And --message answering by itself when no instance runs.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';

import { DEFAULT_KEY, start as startFakeService } from '../fake-service/client.mjs';
import { extensionId, launchWithExtensions, serviceWorkerOf } from './lib/chromium.mjs';
import { DESKTOP_BINARY, ROOT, freePort, openWindow, runsBelow } from './lib/webdriver.mjs';
import { APP_ID, newUser, readLog, sleep } from './lib/program.mjs';

const EXTENSION = join(ROOT, 'native-messaging-host/tests/extension');
const UPLOAD = '/api/v1/capture-file';

// Runs `--message` as the host would, with `input` on standard input.
function message(user, args, input = '') {
  return new Promise((done) => {
    const child = spawn(DESKTOP_BINARY, ['--message', ...args], { env: user.env, stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    child.on('exit', (code) => done({ code, stdout, stderr }));
    // Only SET_AUTH reads its input: the others may be gone before it is written.
    child.stdin.on('error', () => {});
    child.stdin.end(input);
  });
}

describe('--message with no instance running', () => {
  test('status and a refused key are answered without a window; only the answer on standard output', async () => {
    const user = newUser();
    // Whether a key is stored depends on the tests before (one key store).
    const status = await message(user, ['GET_STATUS']);
    assert.deepEqual({ ...status, stdout: undefined }, { code: 0, stdout: undefined, stderr: '' });
    assert.match(status.stdout, /^\{"connected":(true|false),"version":"0\.1\.0"\}\n$/);
    const refused = await message(user, ['SET_AUTH', '--api-base', 'http://example.com'], 'sh_key\n');
    assert.equal(refused.code, 1);
    assert.equal(refused.stdout, '');
    assert.match(refused.stderr, /^The API address must be an absolute https URL/);
    const missing = await message(user, ['SET_AUTH'], '\n');
    assert.deepEqual(missing, { code: 1, stdout: '', stderr: 'Missing api_key' });
    const control = await message(user, ['SET_AUTH'], 'sh_\u0007key\n');
    assert.deepEqual(control, { code: 1, stdout: '', stderr: 'The API key holds control characters' });
    // Bytes that are not UTF-8, as a type or as the key: a clear refusal, no crash.
    const bytes = await new Promise((done) => {
      const child = spawn('bash', ['-c', "exec \"$0\" --message $'GET_\\xff'", DESKTOP_BINARY], {
        env: user.env, stdio: ['ignore', 'pipe', 'pipe'],
      });
      let stderr = '';
      child.stderr.on('data', (chunk) => (stderr += chunk));
      child.on('exit', (code, signal) => done({ code, signal, stderr }));
    });
    assert.deepEqual(bytes, { code: 1, signal: null, stderr: 'The message type is not valid UTF-8' });
    const key = await message(user, ['SET_AUTH'], Buffer.from([0x73, 0x68, 0xff, 0x0a]));
    assert.deepEqual(key, { code: 1, stdout: '', stderr: 'The API key is not valid UTF-8' });
    const twice = await message(user, ['CAPTURE', '--type', 'screen', '--type', '-x']);
    assert.deepEqual(twice, { code: 1, stdout: '', stderr: '--type is given twice' });
    assert.equal(existsSync(join(user.env.XDG_RUNTIME_DIR, APP_ID, 'instance.sock')), false, 'no instance was started');
  });
});

describe('--message never asks twice', () => {
  // A stand-in instance that takes each request and then says nothing, or
  // hangs up: the request may be under way, so it is an error, and neither
  // answered from disk nor sent again.
  for (const [behaviour, onRequest] of [
    ['never answers', () => {}],
    ['hangs up', (socket) => socket.destroy()],
  ]) {
    test(`an instance that takes the request and ${behaviour} gets it once; the answer is an error`, async () => {
      const user = newUser();
      const folder = join(user.env.XDG_RUNTIME_DIR, APP_ID);
      mkdirSync(folder, { mode: 0o700 });
      const requests = [];
      const server = createServer((socket) => {
        let line = '';
        socket.on('data', (chunk) => {
          line += chunk;
          if (line.includes('\n')) {
            requests.push(JSON.parse(line));
            onRequest(socket);
          }
        });
        socket.on('error', () => {});
      });
      await new Promise((done) => server.listen(join(folder, 'instance.sock'), done));
      try {
        const answer = await message(user, ['GET_STATUS']);
        assert.equal(answer.code, 1, answer.stdout);
        assert.equal(answer.stdout, '');
        assert.match(answer.stderr, /^the running instance did not answer: /);
        assert.equal(requests.length, 1);
        assert.equal(requests[0].payload.type, 'GET_STATUS');
      } finally {
        server.close();
      }
    });
  }
});

describe('--message loads no display library', () => {
  // The native host starts the program for each of the extension's requests:
  // GTK and WebKit load only where a window is wanted, the HTTP client and the
  // key store only when no instance takes the request.
  test('a --message waiting for its key on standard input has no GTK, WebKit, HTTP client or key store mapped', async () => {
    const user = newUser();
    const child = spawn(DESKTOP_BINARY, ['--message', 'SET_AUTH'], { env: user.env, stdio: ['pipe', 'pipe', 'pipe'] });
    const exitedChild = new Promise((done) => child.on('exit', (code) => done(code)));
    try {
      // Blocked in read(2) on standard input: the program runs its own code,
      // with every library it links loaded.
      const syscall = `/proc/${child.pid}/syscall`;
      for (let tries = 0; tries < 500 && !readFileSync(syscall, 'utf8').startsWith('0 0x0 '); tries++) await sleep(10);
      assert.match(readFileSync(syscall, 'utf8'), /^0 0x0 /, 'reading its key');
      const libraries = new Set(
        readFileSync(`/proc/${child.pid}/maps`, 'utf8')
          .split('\n')
          .map((line) => line.split(/\s+/)[5] ?? '')
          .filter((path) => path.includes('.so')),
      );
      const heavy = [...libraries].filter((path) =>
        /lib(gtk-3|gdk-3|webkit2gtk|javascriptcoregtk|shotharbor-window|shotharbor-message|curl|secret)/.test(path),
      );
      assert.deepEqual(heavy, []);
      assert.ok([...libraries].some((path) => path.includes('libc.so')), 'the maps were read');
    } finally {
      child.stdin.end('\n');
    }
    assert.equal(await exitedChild, 1);
  });
});

describe('native messages through the running instance', () => {
  const id = extensionId(JSON.parse(readFileSync(join(EXTENSION, 'manifest.json'), 'utf8')).key);
  let service;
  let user;
  let app;
  let probe;
  let context;
  let worker;
  let pid;
  const send = (m) => worker.evaluate((m) => globalThis.sendOnce(m), m);

  before(async () => {
    service = await startFakeService({ quiet: true });
    user = newUser();
    const probePort = await freePort();
    Object.assign(user.env, service.env(), {
      SHOTHARBOR_PROBE_ADDR: `127.0.0.1:${probePort}`,
      SHOTHARBOR_CHROME_EXTENSION_ID: id,
    });
    probe = createServer((socket) => socket.destroy());
    await new Promise((done) => probe.listen(probePort, '127.0.0.1', done));
    app = await openWindow(user.env);
    pid = Number(readFileSync(user.pidFile, 'utf8').trim());
    // The key store is shared with the tests before: start signed out.
    assert.equal((await app.invoke('disconnect')).ok, true);
    assert.equal((await app.invoke('install_native_messaging_hosts')).ok, true);
    context = await launchWithExtensions(join(user.env.XDG_CONFIG_HOME, 'chromium'), [EXTENSION], user.env);
    worker = await serviceWorkerOf(context, id);
  });
  after(async () => {
    await context?.close();
    await app?.close();
    await new Promise((done) => probe?.close(done));
    await service?.stop();
  });

  test('status, key, status, capture, ping', async () => {
    assert.deepEqual(await send({ type: 'GET_STATUS' }), {
      reply: { ok: true, data: { connected: false, version: '0.1.0' } },
    });

    const since = (await service.requests({ bodies: false })).at(-1)?.seq ?? 0;
    assert.deepEqual(await send({ type: 'CAPTURE' }), { reply: { ok: false, error: 'App error: Not connected to ShotHarbor' } });
    const stored = await send({ type: 'SET_AUTH', api_key: DEFAULT_KEY, api_base: service.url, web_base: service.url });
    assert.deepEqual(stored, { reply: { ok: true } });
    const seen = await service.requests({ since, bodies: false });
    assert.ok(seen.some((r) => r.headers?.authorization === `Bearer ${DEFAULT_KEY}`), 'the service saw the key');
    assert.equal((await app.invoke('get_api_config')).value.apiKey, DEFAULT_KEY, 'the key is in the key store');
    assert.ok(!readLog(user).includes(DEFAULT_KEY), 'the key is in no log line');
    assert.deepEqual(await send({ type: 'GET_STATUS' }), {
      reply: { ok: true, data: { connected: true, version: '0.1.0' } },
    });

    const before = (await service.requests({ bodies: false })).at(-1)?.seq ?? 0;
    assert.deepEqual(await send({ type: 'CAPTURE' }), { reply: { ok: true, data: {} } });
    await service.waitFor({ method: 'POST', path: UPLOAD, since: before });

    assert.deepEqual(await send({ type: 'PING' }), { reply: { ok: true, data: { app_installed: true, version: '0.1.0' } } });
  });

  test('an outside apiBase and a lower-case type are refused with their texts', async () => {
    const outside = await send({ type: 'SET_AUTH', api_key: 'sh_other', api_base: 'http://example.com' });
    assert.equal(outside.reply.ok, false);
    assert.match(outside.reply.error, /^App error: The API address must be an absolute https URL/);
    const lower = await send({ type: 'get_status' });
    assert.equal(lower.reply.ok, false);
    assert.match(lower.reply.error, /get_status/);
  });

  test('a region capture waiting for the user does not hold up a status request', async () => {
    const capture = send({ type: 'CAPTURE', capture_type: 'region' });
    const maimRuns = () => runsBelow(pid, 'maim');
    for (let i = 0; i < 100 && !maimRuns(); i++) await sleep(50);
    assert.ok(maimRuns(), 'the region selection is up');
    const started = Date.now();
    assert.deepEqual(await send({ type: 'GET_STATUS' }), {
      reply: { ok: true, data: { connected: true, version: '0.1.0' } },
    });
    const took = Date.now() - started;
    for (let i = 0; i < 40 && maimRuns(); i++) {
      execFileSync('xdotool', ['key', 'Escape']);
      await sleep(250);
    }
    const ended = await capture;
    assert.equal(ended.reply.ok, false);
    assert.ok(took < 1000, `the status took ${took} ms`);
  });
});

describe('--message CAPTURE with no instance running', () => {
  let service;
  let started;
  after(async () => {
    if (started) process.kill(started, 'SIGTERM');
    await service?.stop();
  });

  test('starts the instance in the background, which takes the screenshot', async () => {
    service = await startFakeService({ quiet: true });
    const user = newUser();
    Object.assign(user.env, service.env());
    // Signed in: the key the chain above stored is in the shared key store.
    assert.equal((await message(user, ['SET_AUTH'], `${DEFAULT_KEY}\n`)).code, 0);
    const capture = await message(user, ['CAPTURE', '--type', 'screen']);
    started = Number(readFileSync(user.pidFile, 'utf8').trim());
    assert.deepEqual(capture, { code: 0, stdout: '', stderr: '' });
    const [upload] = await service.waitFor({ method: 'POST', path: UPLOAD });
    assert.match(upload.json.filename, /^desktop-capture-\d+\.png$/);
    assert.match(readFileSync(`/proc/${started}/cmdline`, 'utf8'), /--autostart/);
  });
});
