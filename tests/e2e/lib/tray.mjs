// A stand-in status bar for the real program's tray icon: a
// StatusNotifierWatcher on the private session bus that the indicators
// register with, and their menus read and clicked over com.canonical.dbusmenu.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { join } from 'node:path';

import { ROOT } from './webdriver.mjs';
import { sleep } from './program.mjs';

const HELPER = join(ROOT, 'tests/e2e/lib/status_notifier.py');
const helper = (...args) => execFileSync('/usr/bin/python3', [HELPER, ...args.map(String)]).toString();

export async function until(check, what, ms = 8000) {
  for (let waited = 0; waited < ms; waited += 50) {
    if (await check()) return;
    await sleep(50);
  }
  assert.fail(`timed out waiting for ${what}`);
}

export class StatusBar {
  // Started before the programs whose icons it is to see.
  static async start() {
    const bar = new StatusBar();
    bar.child = spawn('/usr/bin/python3', [HELPER, 'watcher'], { stdio: ['ignore', 'pipe', 'inherit'] });
    let output = '';
    bar.child.stdout.on('data', (chunk) => {
      output += chunk;
      bar.items = [...output.matchAll(/^item (\S+) (\S+)$/gm)].map((m) => [m[1], m[2]]);
    });
    await until(() => output.includes('ready'), 'the watcher');
    return bar;
  }

  items = [];

  // The `count`th icon registered (1 for the first), waited for.
  async item(count = 1) {
    await until(() => this.items.length >= count, `indicator ${count} to register`);
    return this.items[count - 1];
  }

  // The menu's title and its rows [id, type, label].
  layout(item) {
    const [head, ...rows] = helper('layout', ...item).trim().split('\n').map((line) => JSON.parse(line));
    return { title: head.title, rows };
  }

  click(item, label) {
    const row = this.layout(item).rows.find(([, , text]) => text === label);
    assert.ok(row, `no menu entry "${label}"`);
    helper('click', ...item, row[0]);
  }

  middleClick(item) {
    helper('secondary', ...item);
  }

  stop() {
    this.child?.kill();
  }
}
