// Starting the real desktop program as a user would, with its own HOME, and
// reading what it leaves on disk.

import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

import { DESKTOP_BINARY, freshHome } from './webdriver.mjs';

export const APP_ID = 'app.shotharbor.desktop';
export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// A user of our own: HOME, XDG folders and a private runtime folder.
export function newUser() {
  // The Secret Service is one for the whole run, not one per home: a new user
  // starts with no API key, whatever an earlier test stored.
  // (secret-tool answers 1 when there was nothing to clear.)
  spawnSync('secret-tool', ['clear', 'service', APP_ID, 'account', 'api_key'], { stdio: 'ignore', timeout: 10_000 });
  const { home, env } = freshHome();
  const runtime = join(home, 'run');
  mkdirSync(runtime, { mode: 0o700 });
  env.XDG_RUNTIME_DIR = runtime;
  env.TMPDIR = join(home, 'tmp');
  mkdirSync(env.TMPDIR);
  return {
    home,
    env: { ...process.env, ...env },
    dataDir: join(env.XDG_DATA_HOME, APP_ID),
    logDir: join(env.XDG_STATE_HOME, APP_ID, 'logs'),
    pidFile: join(env.XDG_DATA_HOME, APP_ID, 'instance.pid'),
    configFile: join(env.XDG_DATA_HOME, APP_ID, 'config.json'),
  };
}

// Runs the program to its end; answers its exit code and output.
export function runToEnd(user, args, { timeout = 30_000 } = {}) {
  return new Promise((done, fail) => {
    const child = spawn(DESKTOP_BINARY, args, { env: user.env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      fail(new Error(`${args.join(' ')} did not end within ${timeout} ms; stderr: ${stderr}`));
    }, timeout);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      done({ code, signal, stdout, stderr });
    });
  });
}

// Starts an instance in the background and waits until it is up (its pid
// file and instance socket exist).
export async function startInstance(user, args = []) {
  const child = spawn(DESKTOP_BINARY, args, { env: user.env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const socket = join(user.env.XDG_RUNTIME_DIR, APP_ID, 'instance.sock');
  for (let i = 0; i < 200; i++) {
    if (existsSync(user.pidFile) && existsSync(socket)) return child;
    if (child.exitCode !== null) throw new Error(`instance ended early (${child.exitCode}): ${stderr}`);
    await sleep(50);
  }
  child.kill('SIGKILL');
  throw new Error(`instance did not come up: ${stderr}`);
}

export function exited(child, timeout = 10_000) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode ?? child.signalCode);
  return new Promise((done, fail) => {
    const timer = setTimeout(() => fail(new Error('process did not exit')), timeout);
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      done(code ?? signal);
    });
  });
}

// The program's processes started under `user`'s home, by executable
// (names are cut at 15): a copy running beside the tests is not one of them.
export function runningInstances(user) {
  const pids = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const exe = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0')[0];
      const status = readFileSync(`/proc/${entry}/status`, 'utf8');
      const home = readFileSync(`/proc/${entry}/environ`, 'utf8')
        .split('\0')
        .find((variable) => variable.startsWith('HOME='));
      if (exe === DESKTOP_BINARY && !/State:\s+Z/.test(status) && home === `HOME=${user.home}`) pids.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return pids;
}

// xdotool's search fails outright (an X error) when a window goes away while
// it walks the tree: that is asked again, not taken for "no window".
export function visibleWindows(name = '^ShotHarbor$') {
  for (let attempt = 0; ; attempt++) {
    try {
      return execFileSync('xdotool', ['search', '--onlyvisible', '--name', name], { stdio: ['ignore', 'pipe', 'pipe'] })
        .toString()
        .trim()
        .split('\n')
        .filter(Boolean);
    } catch (error) {
      if (attempt < 5 && String(error.stderr ?? '').includes('X Error')) continue;
      return [];
    }
  }
}

export function readLog(user) {
  try {
    return readFileSync(join(user.logDir, 'shotharbor.log'), 'utf8');
  } catch {
    return '';
  }
}
