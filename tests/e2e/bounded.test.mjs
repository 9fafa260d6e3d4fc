// Nothing from outside keeps the window waiting or the program growing: a
// network check that swallows every connection (a listener whose backlog is
// full, as a captive or dropping network behaves), a screenshot tool that
// floods its output, and a service answer that never ends.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

import { DEFAULT_KEY, start as startFakeService } from '../fake-service/client.mjs';
import { freePort, openWindow } from './lib/webdriver.mjs';
import { newUser } from './lib/program.mjs';

// A loopback port that never answers a connection attempt: nothing accepts,
// and the backlog is filled first. Held until standard input closes.
const SWALLOWING_LISTENER = `
import select, socket, sys
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(0)
port = listener.getsockname()[1]
held = []
for _ in range(64):
    client = socket.socket()
    client.setblocking(False)
    held.append(client)
    try:
        client.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    if not select.select([], [client], [], 0.2)[1]:
        break
print(port, flush=True)
sys.stdin.read()
`;

const residentKiB = (pid) => Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

function startSwallowingListener() {
  const child = spawn('python3', ['-c', SWALLOWING_LISTENER], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    child.on('error', reject);
    createInterface({ input: child.stdout }).once('line', (line) =>
      resolve({ port: Number(line), stop: () => child.stdin.end() }),
    );
  });
}

describe('bounded waits', () => {
  let service;
  let driver;
  let session;
  let invoke;
  let user;
  let probe;
  before(async () => {
    service = await startFakeService({ quiet: true });
    probe = await startSwallowingListener();
    user = newUser();
    Object.assign(user.env, service.env(), { SHOTHARBOR_PROBE_ADDR: `127.0.0.1:${probe.port}` });
    ({ driver, session, invoke } = await openWindow(user.env));
  });
  after(async () => {
    await driver?.stop();
    await service?.stop();
    probe?.stop();
  });

  test('with the network check hanging, 20 offline saves never keep the page waiting', async () => {
    assert.deepEqual(await invoke('save_api_key', { apiKey: DEFAULT_KEY }), { ok: true, value: null });
    // Every save fails to reach the service, asks the network check (which
    // hangs for its whole time-out) and is queued.
    await service.script({ path: '/api/v1/items', method: 'POST', behaviour: 'drop', times: 100 });

    // The saves start in the page and run on; meanwhile trivial scripts and
    // state reads go to the page one after another, each timed. (A hidden
    // page's own timers are throttled, so the timing is done from here.)
    await session.execute(() => {
      const bridge = window.__SHOTHARBOR_BRIDGE__;
      Promise.all(
        Array.from({ length: 20 }, (_, i) =>
          bridge.invoke('save_link', { url: `https://example.com/${i}`, title: `Link ${i}` }).then(
            () => 'ok',
            (error) => String(error),
          ),
        ),
      ).then((answers) => (window.__answers = answers));
      return true;
    });
    // WebKitWebDriver now and then fails a script with an empty "unknown
    // error" while the program pushes events to the page: such a script is
    // sent again, and the time of both counts.
    const again = async (step) => {
      try {
        return await step();
      } catch (error) {
        if (!/unknown error: $/.test(error.message)) throw error;
        return step();
      }
    };
    let worst = 0;
    let rounds = 0;
    const started = Date.now();
    const finished = () => again(() => session.executeAsync((done) => done(!!window.__answers)));
    while (!(await finished()) && Date.now() - started < 60_000) {
      for (const step of [() => session.executeAsync((done) => done(1 + 1)), () => invoke('get_app_state')]) {
        const before = performance.now();
        await again(step);
        worst = Math.max(worst, performance.now() - before);
        rounds += 1;
      }
    }
    const state = (await invoke('get_app_state')).value;
    const outcome = {
      answers: await session.executeAsync((done) => done(window.__answers)),
      worst,
      queued: state.offlineQueueCount,
      online: state.isOnline,
    };
    assert.deepEqual(outcome.answers, Array(20).fill('ok'));
    assert.ok(outcome.worst < 500, `the page waited ${Math.round(outcome.worst)} ms`);
    assert.ok(rounds > 10, `only ${rounds} scripts ran while the saves did`);
    assert.equal(outcome.queued, 20);
    assert.equal(outcome.online, false);
    const queue = JSON.parse(readFileSync(join(user.dataDir, 'offline_queue', 'queue.json'), 'utf8'));
    assert.equal(queue.length, 20);
  });
});

describe('bounded tool output', () => {
  let driver;
  let invoke;
  let user;
  before(async () => {
    user = newUser();
    // A screenshot tool that never stops writing.
    const bin = join(user.home, 'bin');
    mkdirSync(bin);
    writeFileSync(join(bin, 'maim'), '#!/bin/sh\nexec cat /dev/zero\n');
    chmodSync(join(bin, 'maim'), 0o755);
    user.env.PATH = `${bin}:${user.env.PATH}`;
    ({ driver, invoke } = await openWindow(user.env));
  });
  after(async () => {
    await driver?.stop();
  });

  test('a flooding screenshot tool fails the capture and costs no more than its bound', async () => {
    const pid = Number(readFileSync(user.pidFile, 'utf8').trim());
    const before = residentKiB(pid);
    const answer = await invoke('capture_screenshot', { captureType: 'screen' });
    assert.deepEqual(answer, {
      ok: false,
      error: 'Screen capture failed: The screenshot tool produced more output than any screenshot',
    });
    const grown = residentKiB(pid) - before;
    assert.ok(grown < 64 + 32 * 1024, `the program grew by ${grown} KiB`);
  });
});

describe('bounded service answers', () => {
  let service;
  let driver;
  let invoke;
  let user;
  before(async () => {
    service = await startFakeService({ quiet: true });
    user = newUser();
    // Nothing listens at the probe address: the network counts as down.
    Object.assign(user.env, service.env(), { SHOTHARBOR_PROBE_ADDR: `127.0.0.1:${await freePort()}` });
    ({ driver, invoke } = await openWindow(user.env));
  });
  after(async () => {
    await driver?.stop();
    await service?.stop();
  });

  test('a 1 GB answer ends its request and costs the program little: an error one is queued, a 2xx one delivered', async () => {
    assert.deepEqual(await invoke('save_api_key', { apiKey: DEFAULT_KEY }), { ok: true, value: null });
    const pid = Number(readFileSync(user.pidFile, 'utf8').trim());
    const before = residentKiB(pid);
    // An error whose answer never ends: the save is queued instead.
    await service.script({ path: '/api/v1/items', method: 'POST', behaviour: 'flood', status: 500, floodBytes: 2 ** 30, times: 1 });
    assert.deepEqual(await invoke('save_link', { url: 'https://example.com/big', title: 'Big' }), {
      ok: true,
      value: null,
    });
    const queueFile = join(user.dataDir, 'offline_queue', 'queue.json');
    assert.deepEqual(
      JSON.parse(readFileSync(queueFile, 'utf8')).map((entry) => entry.item_type.url),
      ['https://example.com/big'],
    );
    // A 2xx status means the service has it, however long its answer: the
    // manual sync counts it as uploaded and the queue lets it go.
    await service.script({ path: '/api/v1/items', method: 'POST', behaviour: 'flood', status: 201, floodBytes: 2 ** 30, times: 1 });
    assert.deepEqual(await invoke('sync_offline_queue'), { ok: true, value: 1 });
    assert.deepEqual(JSON.parse(readFileSync(queueFile, 'utf8')), []);
    const floods = (await service.requests()).filter((r) => r.pathname === '/api/v1/items');
    assert.equal(floods.length, 2);
    const grown = residentKiB(pid) - before;
    assert.ok(grown < 64 * 1024, `the program grew by ${grown} KiB`);
  });
});
