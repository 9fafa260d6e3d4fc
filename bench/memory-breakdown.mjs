// Where the window's idle memory goes, beside the bare WebKit window: each
// process tree's resident pages counted once (as webui-bench's own-memory
// figure), grouped by what maps them — a library or font file, or a
// process's anonymous memory and heap — largest difference first.
//
//   desktop/tests/run-with-keyring xvfb-run -a -s "-screen 0 1280x800x24" node bench/memory-breakdown.mjs [hidden|shown|warm-up] [rows]
//
// "warm-up": the microphone warm-up's cost at a hidden start instead. Two of
// ours start hidden side by side, one as users start it and one with the
// warm-up disabled: its web process finds no media plugins to load (an empty
// GStreamer plugin path), so a warm-up would load nothing. Each web process's
// pages are counted once; the two figures match when a hidden start does not
// warm the microphone up.
//
// Both are started as a user starts them; ours after the guide, hidden at a
// login-item start or brought up by a second start ("shown"). Reading page
// frames needs root. Set SHOTHARBOR_RELEASE_MANIFEST_URL to an HTTPS address
// to include the update check's TLS handshake (without a network the check
// fails before it).

import { spawn } from 'node:child_process';
import { closeSync, mkdtempSync, openSync, readFileSync, readSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { DESKTOP_BINARY, ROOT } from '../tests/e2e/lib/webdriver.mjs';
import { newUser, runToEnd, sleep } from '../tests/e2e/lib/program.mjs';
import { seedSettings } from '../tests/e2e/lib/ui.mjs';
import { children } from './proc.mjs';

const PAGE = 4096;
const SETTLE_MS = 6000;
const mode = process.argv[2] ?? 'shown';
const rows = Number(process.argv[3] ?? 40);

function tree(pid) {
  const all = [pid];
  for (let i = 0; i < all.length; i++) all.push(...children(all[i]));
  return all;
}

// KiB per mapping name; a frame already counted for another name or process
// is not counted again. The main program's name is folded to MAIN so both
// trees line up.
function breakdown(pids) {
  const byName = new Map();
  const seen = new Set();
  for (const pid of pids) {
    let maps;
    let fd;
    let comm;
    try {
      comm = readFileSync(`/proc/${pid}/comm`, 'utf8').trim().replace(/^(bare_webview|shotharbor-desk)$/, 'MAIN');
      maps = readFileSync(`/proc/${pid}/maps`, 'utf8');
      fd = openSync(`/proc/${pid}/pagemap`, 'r');
    } catch {
      continue; // gone meanwhile
    }
    try {
      for (const line of maps.split('\n')) {
        const m = /^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
        if (!m || m[3] === '[vsyscall]') continue;
        let name = m[3] ? m[3].replace(/^.*\//, '') : `[anon ${comm}]`;
        if (name === '[heap]') name = `[heap ${comm}]`;
        name = name.replace(/^(bare_webview|shotharbor-desktop)$/, 'MAIN');
        const first = parseInt(m[1], 16) / PAGE;
        const end = parseInt(m[2], 16) / PAGE;
        for (let page = first; page < end; ) {
          const count = Math.min(end - page, 65536);
          const buffer = Buffer.alloc(count * 8);
          const read = readSync(fd, buffer, 0, count * 8, page * 8);
          if (read <= 0) break;
          for (let i = 0; i < read / 8; i++) {
            const high = buffer.readUInt32LE(i * 8 + 4);
            if (!(high & 0x80000000)) continue;
            const frame = (high & 0x7fffff) * 2 ** 32 + buffer.readUInt32LE(i * 8);
            if (seen.has(frame)) continue;
            seen.add(frame);
            byName.set(name, (byName.get(name) ?? 0) + PAGE / 1024);
          }
          page += read / 8;
        }
      }
    } finally {
      closeSync(fd);
    }
  }
  return byName;
}

const total = (map) => [...map.values()].reduce((sum, kib) => sum + kib, 0) / 1024;

// The web content processes below `pid`.
const webProcesses = (pid) => tree(pid).filter((p) => {
  try {
    return readFileSync(`/proc/${p}/comm`, 'utf8').trim().startsWith('WebKitWebProces');
  } catch {
    return false;
  }
});

function printDifferences(left, right, [leftName, rightName]) {
  const names = [...new Set([...left.keys(), ...right.keys()])];
  const lines = names
    .map((name) => ({ name, left: left.get(name) ?? 0, right: right.get(name) ?? 0 }))
    .sort((a, b) => Math.abs(b.right - b.left) - Math.abs(a.right - a.left));
  console.log(`${'mapping'.padEnd(44)} ${leftName.padStart(10)} ${rightName.padStart(10)} ${'diff'.padStart(8)} (KiB)`);
  for (const line of lines.slice(0, rows)) {
    console.log(`${line.name.padEnd(44)} ${String(line.left).padStart(10)} ${String(line.right).padStart(10)} ${String(line.right - line.left).padStart(8)}`);
  }
}

if (mode === 'warm-up') {
  const noPlugins = mkdtempSync(join(tmpdir(), 'shotharbor-no-media-'));
  const disabledEnv = { GST_PLUGIN_SYSTEM_PATH_1_0: noPlugins, GST_PLUGIN_PATH_1_0: noPlugins, GST_REGISTRY_1_0: join(noPlugins, 'registry.bin') };
  const [asUsers, disabled] = [newUser(), newUser()];
  seedSettings(asUsers);
  seedSettings(disabled);
  const started = [
    spawn(DESKTOP_BINARY, ['--autostart'], { env: asUsers.env, stdio: 'ignore' }),
    spawn(DESKTOP_BINARY, ['--autostart'], { env: { ...disabled.env, ...disabledEnv }, stdio: 'ignore' }),
  ];
  await sleep(SETTLE_MS);
  const [ours, without] = started.map((child) => breakdown(webProcesses(child.pid)));
  const [oursTree, withoutTree] = started.map((child) => total(breakdown(tree(child.pid))));
  for (const child of started) child.kill();
  if (total(without) === 0) throw new Error('no page frames read: run as root');
  console.log(
    `hidden start, web process's own memory (each page once): as users start it ${total(ours).toFixed(1)} MiB, ` +
      `warm-up disabled ${total(without).toFixed(1)} MiB, ratio ${(total(ours) / total(without)).toFixed(3)}; ` +
      `whole tree ${oursTree.toFixed(1)} MiB beside ${withoutTree.toFixed(1)} MiB`,
  );
  printDifferences(without, ours, ['disabled', 'as users']);
  process.exit(0);
}

const bare = spawn(join(ROOT, 'build/bin/bare_webview'), ['--show'], { stdio: 'ignore' });
await sleep(SETTLE_MS);
const bareMemory = breakdown(tree(bare.pid));
bare.kill();

const user = newUser();
seedSettings(user);
const ours = spawn(DESKTOP_BINARY, ['--autostart'], { env: user.env, stdio: 'ignore' });
await sleep(SETTLE_MS);
if (mode === 'shown') {
  await runToEnd(user, []);
  await sleep(SETTLE_MS);
}
const ourMemory = breakdown(tree(ours.pid));
ours.kill();

if (bareMemory.size === 0 || total(bareMemory) === 0) throw new Error('no page frames read: run as root');
console.log(`own memory (${mode}): ours ${total(ourMemory).toFixed(1)} MiB, bare ${total(bareMemory).toFixed(1)} MiB, ratio ${(total(ourMemory) / total(bareMemory)).toFixed(3)}`);
printDifferences(bareMemory, ourMemory, ['bare', 'ours']);
process.exit(0);
