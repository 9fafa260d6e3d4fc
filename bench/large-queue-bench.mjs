// A long offline queue in the running program: with N entries queued (50,000
// by default: weeks offline with a watched folder), the time get_app_state
// takes through the page's bridge, beside the bridge's own round trip (a
// command that reads nothing), and the time of one more offline save. Goals:
// get_app_state under 0.3 s, one more save under 0.5 s.
//
//   desktop/tests/run-with-keyring xvfb-run -a -s "-screen 0 1280x800x24" node bench/large-queue-bench.mjs [entries]

import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { randomUUID } from 'node:crypto';

import { DEFAULT_KEY, start as startFakeService } from '../tests/fake-service/client.mjs';
import { freePort, openWindow } from '../tests/e2e/lib/webdriver.mjs';
import { newUser, sleep } from '../tests/e2e/lib/program.mjs';

const entries = Number(process.argv[2] ?? 50000);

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

const service = await startFakeService({ quiet: true });
const user = newUser();
const probePort = await freePort();
// Nothing listens on the probe's port: the program is offline.
Object.assign(user.env, service.env(), { SHOTHARBOR_PROBE_ADDR: `127.0.0.1:${probePort}` });
const queueDir = join(user.dataDir, 'offline_queue');
mkdirSync(queueDir, { recursive: true, mode: 0o700 });
writeFileSync(join(queueDir, 'queue.json'), queueText(entries), { mode: 0o600 });

const { driver, invoke } = await openWindow(user.env);
try {
  if (!(await invoke('save_api_key', { apiKey: DEFAULT_KEY })).ok) throw new Error('sign-in failed');
  await service.script({ path: '/api/v1/items', method: 'POST', behaviour: 'drop', times: 1000 });
  // The sync worker reads the index once as it starts; wait until the count shows.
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
  for (let i = 0; i < 5; i++) {
    const saved = await timed(() => invoke('save_text', { content: `note ${i}`, title: 'A note' }));
    if (!saved.value.ok) throw new Error(`save failed: ${JSON.stringify(saved.value)}`);
    saves.push(saved.ms);
  }
  const after = (await invoke('get_app_state')).value.offlineQueueCount;
  console.log(`offline queue of ${entries} entries in the running program (medians, ms):`);
  console.log(`  bridge round trip (get_settings, the floor): ${median(floor).toFixed(1)}`);
  console.log(`  get_app_state:                               ${median(state).toFixed(1)}  (goal < 300)`);
  console.log(`  one more offline save (save_text):           ${median(saves).toFixed(1)}  (goal < 500)`);
  console.log(`  entries afterwards: ${after}`);
} finally {
  await driver.stop();
  await service.stop();
}
