// A long offline queue in the running program: with N entries queued (50,000
// by default: weeks offline with a watched folder), signed in and offline,
//
//   - the index's read at start: from the program's start to its count of
//     queued entries shown (the sync worker reads the whole index as it
//     starts), beside the same start with one entry queued (the floor);
//   - get_app_state through the page's bridge, beside the bridge's own round
//     trip (a command that reads nothing); the count it answers is the one
//     kept since the last read or write, so this is not the index's cost;
//   - one more offline save, which reads and rewrites the whole index, beside
//     the floor of writing the same index once (a temporary file, flushed,
//     renamed), done here.
//
// Goals: get_app_state under 0.3 s, one more save under 0.5 s.
//
//   desktop/tests/run-with-keyring xvfb-run -a -s "-screen 0 1280x800x24" node bench/large-queue-bench.mjs [entries]

import { closeSync, fsyncSync, mkdirSync, openSync, renameSync, writeFileSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { randomUUID } from 'node:crypto';

import { start as startFakeService } from '../tests/fake-service/client.mjs';
import { openWindow } from '../tests/e2e/lib/webdriver.mjs';
import { sleep } from '../tests/e2e/lib/program.mjs';
import { signedInUser } from './signed-in.mjs';

const entries = Number(process.argv[2] ?? 50000);
const STARTS = 3;

function queueText(count) {
  const items = [];
  for (let i = 0; i < count; i++) {
    items.push({
      id: randomUUID(),
      item_type: { type: 'Link', url: `https://example.com/page/${i}`, title: `Page ${i}` },
      created_at: '2026-01-01T10:00:00+00:00',
      retry_count: 0,
      is_private: false,
    });
  }
  return JSON.stringify(items, null, 2);
}

async function timed(step) {
  const start = process.hrtime.bigint();
  const value = await step();
  return { ms: Number(process.hrtime.bigint() - start) / 1e6, value };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function writeQueue(user, count) {
  const queueDir = join(user.dataDir, 'offline_queue');
  mkdirSync(queueDir, { recursive: true, mode: 0o700 });
  const text = queueText(count);
  writeFileSync(join(queueDir, 'queue.json'), text, { mode: 0o600 });
  return { queueDir, text };
}

// From the start (as WebDriver starts it) to the count of `count` shown.
async function startToCount(user, count) {
  writeQueue(user, count);
  const started = performance.now();
  const app = await openWindow(user.env);
  try {
    for (let i = 0; i < 6000; i++) {
      const state = await app.invoke('get_app_state');
      if (state.ok && state.value.offlineQueueCount === count) return { ms: performance.now() - started };
      await sleep(5);
    }
    throw new Error(`the count of ${count} never showed`);
  } finally {
    await app.close();
  }
}

// The floor of a change: the index written once, as the program writes it.
function writeOnce(dir, text) {
  const temporary = join(dir, `.bench-${randomUUID()}`);
  const started = performance.now();
  const fd = openSync(temporary, 'w', 0o600);
  writeSync(fd, text);
  fsyncSync(fd);
  closeSync(fd);
  renameSync(temporary, join(dir, 'bench-index.json'));
  return performance.now() - started;
}

const service = await startFakeService({ quiet: true });
// Nothing listens on the probe's port (signedInUser's): the program is offline.
const user = await signedInUser(service);
try {
  const floorStarts = [];
  const starts = [];
  for (let i = 0; i < STARTS; i++) {
    floorStarts.push((await startToCount(user, 1)).ms);
    starts.push((await startToCount(user, entries)).ms);
  }

  const { queueDir, text } = writeQueue(user, entries);
  const { driver, invoke } = await openWindow(user.env);
  try {
    // Each save tries the service first; a dropped connection sends it to
    // the queue, as when the network is down.
    await service.script({ path: '/api/v1/items', method: 'POST', behaviour: 'drop', times: 1000 });
    for (let i = 0; i < 600 && (await invoke('get_app_state')).value.offlineQueueCount !== entries; i++) await sleep(100);
    const floor = [];
    const state = [];
    for (let i = 0; i < 15; i++) {
      floor.push((await timed(() => invoke('get_settings'))).ms);
      const answer = await timed(() => invoke('get_app_state'));
      state.push(answer.ms);
      if (answer.value.value.offlineQueueCount < entries) throw new Error('the queue count is wrong');
    }
    const saves = [];
    const writes = [];
    for (let i = 0; i < 5; i++) {
      const saved = await timed(() => invoke('save_text', { content: `note ${i}`, title: 'A note' }));
      if (!saved.value.ok) throw new Error(`save failed: ${JSON.stringify(saved.value)}`);
      saves.push(saved.ms);
      writes.push(writeOnce(queueDir, text));
    }
    const after = (await invoke('get_app_state')).value.offlineQueueCount;
    console.log(`offline queue of ${entries} entries in the running program, signed in, offline (medians, ms):`);
    console.log(`  start to the count shown, ${entries} entries:       ${median(starts).toFixed(1)}`);
    console.log(`  start to the count shown, 1 entry (the floor):  ${median(floorStarts).toFixed(1)}`);
    console.log(`  the index's read at start (the difference):     ${(median(starts) - median(floorStarts)).toFixed(1)}   (${STARTS} starts each, in turn)`);
    console.log(`  bridge round trip (get_settings, the floor):    ${median(floor).toFixed(1)}`);
    console.log(`  get_app_state (the kept count):                 ${median(state).toFixed(1)}  (goal < 300)`);
    console.log(`  one index written once (the floor of a change): ${median(writes).toFixed(1)}`);
    console.log(`  one more offline save (save_text):              ${median(saves).toFixed(1)}  (goal < 500)`);
    console.log(`  entries afterwards: ${after}`);
  } finally {
    await driver.stop();
  }
} finally {
  await service.stop();
}
