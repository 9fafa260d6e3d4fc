// The sign-in callback of the real program on a busy host: the time from the
// page's preflight to the result page (the fake service's sign-in page,
// fetch mode) with nothing else going on (the floor), with 3,000 and 6,500
// other TCP sockets on the host and 200 idle connections of our own held on
// the listener, and with another user flooding the listener with 200
// connections a second (needs root and setpriv; each of theirs sends the head
// of a callback and holds on for 10 s). Median and worst of the rounds.
// Goal: every callback answered within 1 s.
//
//   desktop/tests/run-with-keyring xvfb-run -a -s "-screen 0 1280x800x24" node bench/signin-listener-bench.mjs [rounds]

import { connect, createServer } from 'node:net';

import { DEFAULT_KEY, followConnectPage, start as startFakeService } from '../tests/fake-service/client.mjs';
import { installRecordingOpener } from '../tests/e2e/lib/opener.mjs';
import { floodAsOtherUser, otherUserAvailable } from '../tests/e2e/lib/other_user.mjs';
import { newUser, sleep } from '../tests/e2e/lib/program.mjs';
import { openWindow } from '../tests/e2e/lib/webdriver.mjs';

const rounds = Number(process.argv[2] ?? 5);

function open(port) {
  return new Promise((done, fail) => {
    const socket = connect({ host: '127.0.0.1', port }, () => done(socket));
    socket.on('error', fail);
  });
}

// `count` more TCP sockets on the host: loopback connections, both ends ours.
async function holdSockets(count) {
  const accepted = [];
  const server = createServer((socket) => accepted.push(socket));
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const clients = [];
  for (let i = 0; i + 1 < count; i += 2) clients.push(await open(server.address().port));
  return () => {
    for (const socket of [...clients, ...accepted]) socket.destroy();
    server.close();
  };
}

const service = await startFakeService({ quiet: true });
const user = newUser();
Object.assign(user.env, service.env());
const openedUrl = installRecordingOpener(user);
const window = await openWindow(user.env);
let lastPage = null;

async function newAttempt() {
  const started = await window.invoke('open_connect_page');
  if (!started.ok) throw new Error(`no sign-in started: ${JSON.stringify(started)}`);
  let page = await openedUrl();
  for (let i = 0; i < 200 && page === lastPage; i++) {
    await sleep(50);
    page = await openedUrl();
  }
  if (page === lastPage) throw new Error('no new sign-in page was opened');
  lastPage = page;
  return { page, port: Number(new URL(new URL(page).searchParams.get('callback')).port) };
}

async function callback(page) {
  const started = performance.now();
  const answer = await followConnectPage(`${page}&mode=fetch&key=${DEFAULT_KEY}`, { timeoutMs: 30_000 });
  const took = performance.now() - started;
  if (answer.status !== 200) throw new Error(`the callback answered ${answer.status}`);
  return took;
}

// Each round a new attempt, `around` holding its load while the callback is timed.
async function measure(name, around) {
  const times = [];
  for (let round = 0; round < rounds; round++) {
    const { page, port } = await newAttempt();
    const release = await around(port);
    try {
      times.push(await callback(page));
    } finally {
      await release();
    }
  }
  times.sort((a, b) => a - b);
  console.log(
    `${name.padEnd(58)} median ${times[Math.floor(times.length / 2)].toFixed(0).padStart(5)} ms, ` +
      `worst ${times.at(-1).toFixed(0).padStart(5)} ms`,
  );
}

async function idleOnListener(port, count) {
  const held = [];
  for (let i = 0; i < count; i++) {
    const socket = await open(port);
    socket.on('error', () => {});
    held.push(socket);
  }
  await sleep(300);
  return () => held.forEach((socket) => socket.destroy());
}

try {
  await window.invoke('disconnect');
  console.log(`sign-in callback, ${rounds} rounds each`);
  await measure('floor: nothing else', async () => () => {});
  for (const sockets of [3000, 6500]) {
    const release = await holdSockets(sockets);
    try {
      await measure(`${sockets} other sockets, 200 idle connections held`, (port) => idleOnListener(port, 200));
    } finally {
      release();
    }
  }
  if (otherUserAvailable) {
    let opened = 0;
    let closedWithin1s = 0;
    const release = await holdSockets(3000);
    try {
      await measure("3000 other sockets, another user's 200 connections/s", async (port) => {
        const flood = floodAsOtherUser(port, { perSecond: 200, holdMs: 10_000 });
        await sleep(2_000);
        return async () => {
          const figures = await flood.stop();
          opened += figures.opened;
          closedWithin1s += figures.closedWithin1s;
        };
      });
    } finally {
      release();
    }
    console.log(`  the flood opened ${opened} connections; ${closedWithin1s} were closed on it within 1 s`);
  } else {
    console.log("another user's flood: skipped (needs root and setpriv)");
  }
} finally {
  await window.close();
  await service.stop();
}
