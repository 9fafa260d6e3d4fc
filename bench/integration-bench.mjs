// The browser extension's status request and a shortcut's capture, end to
// end against a running instance:
//
//   - GET_STATUS through shotharbor-native-host → shotharbor-desktop
//     --message → the instance, one at a time over one host connection
//     (p50, p99), beside the host's own PING in the same run (its floor),
//     the start of a `--message` that does nothing, and the instance's own
//     answer to a client on its socket (what is left once connected);
//   - a shortcut's key press to its capture's start (the screenshot tool
//     started: a stand-in first on PATH writes to a FIFO, then becomes the
//     real maim), beside the floor: a bare X client (bench_key_grabber) that
//     grabs another key combination and starts the same tool the same way,
//     pressed in turn with ours; both pressed and timed by one C client. An
//     XTest press nobody grabs is printed too (pressing a key this way).
//
// Goals: GET_STATUS p99 under 25 ms; key press to capture start under 20 ms.
// Build first, then:
//
//   desktop/tests/run-with-keyring xvfb-run -a -s "-screen 0 1280x800x24" node bench/integration-bench.mjs [requests]

import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { createConnection } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { createInterface } from 'node:readline';

import { ROOT, runsBelow } from '../tests/e2e/lib/webdriver.mjs';
import { APP_ID, exited, newUser, sleep, startInstance } from '../tests/e2e/lib/program.mjs';

const HOST_BINARY = join(ROOT, 'build/bin/shotharbor-native-host');
const REQUESTS = Number(process.argv[2] ?? 200);
// Enough presses that the p99 is not simply the slowest of a handful.
const PRESSES = 100;

const KEY_DRIVER = join(ROOT, 'build/bin/bench_key_driver');
const KEY_GRABBER = join(ROOT, 'build/bin/bench_key_grabber');
const TOOL_STARTED = join(ROOT, 'build/bin/bench_tool_started');

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};
const summary = (values) => `p50 ${percentile(values, 50).toFixed(2)} ms, p99 ${percentile(values, 99).toFixed(2)} ms`;

// The host's framing: a 32-bit length in native (little-endian) order, then JSON.
function hostConnection(env) {
  const host = spawn(HOST_BINARY, ['chrome-extension://bench/'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  let buffer = Buffer.alloc(0);
  let waiting;
  host.stdout.on('data', (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    while (buffer.length >= 4 && buffer.length >= 4 + buffer.readUInt32LE(0)) {
      const length = buffer.readUInt32LE(0);
      const reply = JSON.parse(buffer.subarray(4, 4 + length).toString());
      buffer = buffer.subarray(4 + length);
      waiting?.(reply);
    }
  });
  const request = (message) =>
    new Promise((done) => {
      waiting = done;
      const body = Buffer.from(JSON.stringify(message));
      const head = Buffer.alloc(4);
      head.writeUInt32LE(body.length);
      host.stdin.write(Buffer.concat([head, body]));
    });
  return { request, close: () => host.stdin.end() };
}

// The instance's own channel, as `--message` speaks it: one JSON line each
// way over a new connection per request.
function socketConnection(env) {
  const path = join(env.XDG_RUNTIME_DIR, APP_ID, 'instance.sock');
  const request = (message) =>
    new Promise((done, fail) => {
      const socket = createConnection(path);
      let line = '';
      socket.on('data', (chunk) => {
        line += chunk;
        if (line.includes('\n')) {
          socket.destroy();
          const reply = JSON.parse(line);
          done(reply.ok ? { ok: true, data: reply.data } : reply);
        }
      });
      socket.on('error', fail);
      socket.write(`${JSON.stringify({ type: 'native-message', payload: message })}\n`);
    });
  return { request };
}

async function timeRequests(connection, message, count) {
  const times = [];
  for (let i = 0; i < count; i++) {
    const started = performance.now();
    const reply = await connection.request(message);
    times.push(performance.now() - started);
    if (!reply.ok) throw new Error(`${message.type} failed: ${JSON.stringify(reply)}`);
  }
  return times;
}

// The program finds maim through PATH: the stand-in comes first and tells the
// key driver of each start through the FIFO.
const tools = mkdtempSync(join(tmpdir(), 'shotharbor-bench-tools-'));
const fifo = join(tools, 'started');
execFileSync('mkfifo', ['-m', '600', fifo]);
symlinkSync(TOOL_STARTED, join(tools, 'maim'));
const user = newUser();
Object.assign(user.env, {
  PATH: `${tools}:${user.env.PATH}`,
  BENCH_TOOL_FIFO: fifo,
  BENCH_REAL_TOOL: execFileSync('sh', ['-c', 'command -v maim']).toString().trim(),
});
const instance = await startInstance(user, ['--autostart']);
const pid = instance.pid;
let grabber;
try {
  const connection = hostConnection(user.env);
  await timeRequests(connection, { type: 'GET_STATUS' }, 10); // warm-up
  const ping = await timeRequests(connection, { type: 'PING' }, REQUESTS);
  const status = await timeRequests(connection, { type: 'GET_STATUS' }, REQUESTS);
  connection.close();
  const direct = await timeRequests(socketConnection(user.env), { type: 'GET_STATUS' }, REQUESTS);
  const start = [];
  for (let i = 0; i < 20; i++) {
    const started = performance.now();
    try {
      execFileSync(join(ROOT, 'build/bin/shotharbor-desktop'), ['--message'], { env: user.env, stdio: 'ignore' });
    } catch {
      // the usage error: the program started and ended doing nothing else
    }
    start.push(performance.now() - started);
  }
  console.log(`PING through the host (floor), ${REQUESTS} requests: ${summary(ping)}`);
  console.log(`shotharbor-desktop --message doing nothing (process start, floor), 20 runs: ${summary(start)}`);
  console.log(`GET_STATUS on the instance's socket, no host, no --message, ${REQUESTS} requests: ${summary(direct)}`);
  console.log(`GET_STATUS host → --message → instance, ${REQUESTS} requests: ${summary(status)} (goal: p99 < 25 ms)`);

  // A region capture waits for the user, so its tool stays up until Escape.
  const driver = spawn(KEY_DRIVER, [fifo], { stdio: ['pipe', 'pipe', 'inherit'] });
  const answers = createInterface({ input: driver.stdout })[Symbol.asyncIterator]();
  const command = async (line) => {
    driver.stdin.write(`${line}\n`);
    const { value } = await answers.next();
    const [word, ms] = (value ?? 'ended').split(' ');
    if (word !== 'done' && word !== 'started') throw new Error(`key driver: ${value ?? 'ended'}`);
    return Number(ms);
  };
  // The floor grabs Ctrl+Shift+F10 (no shortcut of ours) on its own
  // connection and starts the same stand-in, which tells the same FIFO.
  grabber = spawn(KEY_GRABBER, [join(tools, 'floor.png'), 'Control', 'Shift', 'F10'], {
    env: user.env,
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const grabbed = await createInterface({ input: grabber.stdout })[Symbol.asyncIterator]().next();
  if (grabbed.value !== 'ready') throw new Error('the bare grabber did not start');
  const cancel = async (owner) => {
    for (let tries = 0; runsBelow(owner, 'maim') && tries < 40; tries++) {
      await command('hold Escape');
      await sleep(100);
    }
    await sleep(200);
  };
  await command('press Shift_L');
  const press = [];
  const floor = [];
  const ungrabbed = [];
  for (let i = 0; i < PRESSES; i++) {
    ungrabbed.push(await command('press Control_L Alt_L Shift_L F9'));
    floor.push(await command('capture Control_L Shift_L F10'));
    await cancel(grabber.pid);
    press.push(await command('capture Control_L Shift_L r'));
    await cancel(pid);
  }
  driver.stdin.end();
  await exited(driver);
  console.log(`XTest press taken by the server, nothing grabbed, ${PRESSES} presses: ${summary(ungrabbed)}`);
  console.log(`key press → maim started by a bare grabbing client (floor), ${PRESSES} presses: ${summary(floor)}`);
  console.log(`key press → capture start (maim started), ${PRESSES} presses: ${summary(press)} (goal: < 20 ms)`);
  console.log(`ratio to the floor: p50 ${(percentile(press, 50) / percentile(floor, 50)).toFixed(2)}, p99 ${(percentile(press, 99) / percentile(floor, 99)).toFixed(2)}`);
} finally {
  if (grabber) {
    grabber.stdin.end();
    await exited(grabber, 5_000).catch(() => grabber.kill('SIGKILL'));
  }
  instance.kill('SIGTERM');
  await exited(instance);
  rmSync(tools, { recursive: true, force: true });
}
