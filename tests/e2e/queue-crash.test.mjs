// The offline queue survives being killed: 30 SIGKILLs of the program while
// it queues files offline and while its worker uploads them leave no torn
// index; the next start clears the left-overs (temporary files, payloads
// whose entry was never added), and every save the queue acknowledged is
// uploaded.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, utimesSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';

import { DEFAULT_KEY, start as startFakeService } from '../fake-service/client.mjs';
import { freePort, openWindow } from './lib/webdriver.mjs';
import { exited, newUser, runToEnd, sleep, startInstance } from './lib/program.mjs';

const KILLS = 30;
const FILES_PER_ROUND = 8;
// Left-overs younger than this may belong to a save in flight and are kept;
// the last start sees the folder as if this long had passed.
const LEFT_OVER_AGE_S = 10 * 60;

describe('offline queue under SIGKILL', () => {
  let service;
  let user;
  let probePort;
  let probe;
  let queueDir;
  let queueFile;
  before(async () => {
    service = await startFakeService({ quiet: true });
    user = newUser();
    probePort = await freePort();
    Object.assign(user.env, service.env(), { SHOTHARBOR_PROBE_ADDR: `127.0.0.1:${probePort}` });
    queueDir = join(user.dataDir, 'offline_queue');
    queueFile = join(queueDir, 'queue.json');
    // Signed in once through the window; later starts find the key stored.
    const { driver, invoke } = await openWindow(user.env);
    assert.deepEqual(await invoke('save_api_key', { apiKey: DEFAULT_KEY }), { ok: true, value: null });
    await driver.stop();
  });
  after(async () => {
    probe?.close();
    await service?.stop();
  });

  const setOnline = async (online) => {
    if (online && !probe) {
      probe = createServer((socket) => socket.destroy()).listen(probePort, '127.0.0.1');
      await new Promise((done) => probe.once('listening', done));
    } else if (!online && probe) {
      await new Promise((done) => probe.close(done));
      probe = undefined;
    }
  };

  // An instance up and owning the pid file: after a kill the old pid file and
  // socket are still there, so their mere presence says nothing.
  const startOwnInstance = async () => {
    const child = await startInstance(user, ['--autostart']);
    for (let i = 0; i < 200; i++) {
      if (existsSync(user.pidFile) && readFileSync(user.pidFile, 'utf8').trim() === String(child.pid)) return child;
      await sleep(25);
    }
    child.kill('SIGKILL');
    throw new Error('the instance did not take over its pid file');
  };

  // The index as stored: it must always parse whole.
  const storedIndex = (when) => {
    if (!existsSync(queueFile)) return [];
    const text = readFileSync(queueFile, 'utf8');
    let entries;
    assert.doesNotThrow(() => (entries = JSON.parse(text)), `torn index ${when}: ${text.slice(-200)}`);
    assert.ok(Array.isArray(entries), when);
    return entries;
  };

  // Names of files whose upload the service answered with success.
  const uploaded = new Set();
  const collectUploads = async () => {
    for (const r of await service.requests({ path: '/api/v1/capture-file', method: 'POST' })) {
      if (r.answer?.status >= 200 && r.answer?.status < 300) uploaded.add(r.json?.filename);
    }
  };

  test(`${KILLS} kills during offline saves and syncs lose nothing and leave nothing behind`, async () => {
    const acknowledged = new Set();
    const sources = join(user.home, 'sources');
    mkdirSync(sources);
    const body = 'x'.repeat(2 * 1024 * 1024);

    for (let round = 0; round < KILLS; round++) {
      const syncing = round % 3 === 2;
      await collectUploads();
      await service.reset();
      if (syncing) {
        // Slow uploads, so the kill lands inside the worker's pass.
        await service.script({ path: '/api/v1/capture-file', method: 'POST', behaviour: 'default', delayMs: 150 });
      } else {
        // Uploads fail and the probe finds no network: files are queued.
        await service.script({ path: '/api/v1/capture-file', method: 'POST', behaviour: 'drop' });
      }
      await setOnline(syncing);
      const child = await startOwnInstance();
      if (!syncing) {
        // One batch, saved one file after the other: the kill lands in the
        // middle of it.
        const files = [];
        for (let i = 0; i < FILES_PER_ROUND; i++) {
          files.push(join(sources, `crash-${round}-${i}.txt`));
          writeFileSync(files[i], `${round}/${i} ${body}`);
        }
        const handover = await runToEnd(user, files);
        assert.equal(handover.code, 0, handover.stderr);
        // The batch has begun once its first file is queued.
        const ofRound = (entry) => entry.item_type.filename.startsWith(`crash-${round}-`);
        for (let i = 0; i < 200 && !storedIndex(`in round ${round}`).some(ofRound); i++) await sleep(25);
      }
      await sleep(Math.floor(Math.random() * (syncing ? 800 : 300)));
      child.kill('SIGKILL');
      await exited(child);
      for (const entry of storedIndex(`after kill ${round}`)) acknowledged.add(entry.item_type.filename);
    }
    const offlineRounds = KILLS - Math.floor(KILLS / 3);
    assert.ok(acknowledged.size >= offlineRounds, `only ${acknowledged.size} saves reached the queue`);
    assert.ok(!readdirSync(queueDir).some((name) => name.startsWith('queue.json.unreadable-')), 'index moved aside');

    const named = new Set(storedIndex('before the last start').map((entry) => entry.item_type.data_path));
    const names = readdirSync(queueDir);
    const temporary = names.filter((name) => /^\..*\.tmp-/.test(name)).length;
    const orphans = names.filter((name) => /^[0-9a-f-]{36}\./.test(name) && !named.has(join(queueDir, name))).length;
    console.log(`after ${KILLS} kills: ${acknowledged.size} saves queued, ${temporary} temporary files, ${orphans} orphan payloads`);

    // The next start, long enough after the crashes, with the network back.
    const past = Date.now() / 1000 - LEFT_OVER_AGE_S;
    for (const name of readdirSync(queueDir)) utimesSync(join(queueDir, name), past, past);
    await collectUploads();
    await service.reset();
    await setOnline(true);
    const child = await startOwnInstance();
    try {
      let left = storedIndex('at the last start').length;
      for (let i = 0; i < 600 && left > 0; i++) {
        await sleep(100);
        left = storedIndex('while syncing').length;
      }
      assert.equal(left, 0, 'the worker did not empty the queue');
      assert.deepEqual(readdirSync(queueDir), ['queue.json'], 'left-overs stayed in the queue folder');
    } finally {
      child.kill('SIGKILL');
      await exited(child);
    }

    await collectUploads();
    const missing = [...acknowledged].filter((name) => !uploaded.has(name));
    assert.deepEqual(missing, [], 'acknowledged saves never uploaded');
  });
});
