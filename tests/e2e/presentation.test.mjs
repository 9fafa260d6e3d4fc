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

async function waitForGeometry(expected) {
  let last;
  for (let i = 0; i < 100; i++) {
    last = await windowGeometry();
    if (last.x === expected.x && last.y === expected.y) return last;
    await sleep(50);
  }
  return last;
}

test('first run centres the window; a later presentation puts it near the top', async () => {
  instance = await startInstance(user);
  const size = await windowGeometry();
  assert.deepEqual(
    await waitForGeometry({ x: (1280 - size.width) / 2, y: (800 - size.height) / 2 }),
    { x: (1280 - size.width) / 2, y: (800 - size.height) / 2, width: size.width, height: size.height },
  );
  const second = await runToEnd(user, []);
  assert.equal(second.code, 0);
  const near = { x: (1280 - size.width) / 2 + 200, y: 24 };
  assert.deepEqual(await waitForGeometry(near), { ...near, width: size.width, height: size.height });
});
