// Where the window comes up on a 1280×800 screen: centred for the first run,
// near the top of the screen for a later presentation (a second launch).

import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

import { exited, newUser, runToEnd, sleep, startInstance, visibleWindows } from './lib/program.mjs';

const user = newUser();
let instance;

after(async () => {
  instance?.kill('SIGTERM');
  if (instance) await exited(instance);
});

async function windowGeometry() {
  for (let i = 0; i < 200; i++) {
    const [id] = visibleWindows();
    if (id) {
      const shell = execFileSync('xdotool', ['getwindowgeometry', '--shell', id]).toString();
      const value = (key) => Number(shell.match(new RegExp(`^${key}=(\\d+)`, 'm'))[1]);
      return { x: value('X'), y: value('Y'), width: value('WIDTH'), height: value('HEIGHT') };
    }
    await sleep(50);
  }
  throw new Error('the window did not come up');
}

// The position is worked out from the size the window has when it is
// presented, and the page sizes its view on its own time (keeping the
// top-left corner): so the corner is compared with the place `where` gives
// for each size the window has had, until one matches.
async function waitForCorner(where) {
  const sizes = new Map();
  let last;
  for (let i = 0; i < 100; i++) {
    last = await windowGeometry();
    sizes.set(`${last.width}x${last.height}`, last);
    for (const size of sizes.values()) {
      const expected = where(size);
      if (last.x === expected.x && last.y === expected.y) return { matched: true, corner: expected };
    }
    await sleep(50);
  }
  return { matched: false, corner: { x: last.x, y: last.y }, sizes: [...sizes.keys()] };
}

test('first run centres the window; a later presentation puts it near the top', async () => {
  instance = await startInstance(user);
  const centred = await waitForCorner(({ width, height }) => ({ x: (1280 - width) / 2, y: (800 - height) / 2 }));
  assert.ok(centred.matched, `not centred: ${JSON.stringify(centred)}`);
  const second = await runToEnd(user, []);
  assert.equal(second.code, 0);
  const near = await waitForCorner(({ width }) => ({ x: (1280 - width) / 2 + 200, y: 24 }));
  assert.ok(near.matched, `not near the top: ${JSON.stringify(near)}`);
});
