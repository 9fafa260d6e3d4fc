// A small W3C WebDriver client for WebKitWebDriver, which starts our real
// program with --automation and drives its one window.

import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { mkdtempSync, mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = resolve(fileURLToPath(import.meta.url), '../../../..');
export const DESKTOP_BINARY = join(ROOT, 'build/bin/shotharbor-desktop');

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// Every process below `pid`, deepest first.
// The short name of a process (its `comm`), or '' once it is gone.
export function processName(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
}

export function descendants(pid) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  const found = [];
  const walk = (id) => {
    for (const child of children.get(id) ?? []) {
      walk(child);
      found.push(child);
    }
  };
  walk(pid);
  return found;
}

// Whether a process named `name` (as /proc shows it, cut at 15) runs below `pid`.
export function runsBelow(pid, name) {
  return descendants(pid).some((child) => {
    try {
      return readFileSync(`/proc/${child}/comm`, 'utf8').trim() === name;
    } catch {
      return false;
    }
  });
}

export async function freePort() {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

// A fresh home with its XDG folders, so each run starts as a new user would.
export function freshHome() {
  const home = mkdtempSync(join(tmpdir(), 'shotharbor-e2e-'));
  const env = {
    HOME: home,
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_STATE_HOME: join(home, '.local/state'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_CONFIG_HOME: join(home, '.config'),
  };
  for (const dir of Object.values(env)) mkdirSync(dir, { recursive: true });
  // Copies of the program started under this home are the only ones it
  // counts and stops (--quit, --uninstall), not one the user runs beside us.
  env.SHOTHARBOR_TEST_INSTANCE_HOME = home;
  return { home, env };
}

async function request(base, method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(60_000),
  });
  const json = await response.json();
  if (!response.ok) {
    const error = new Error(`${method} ${path}: ${json.value?.error}: ${json.value?.message}`);
    error.webdriver = json.value;
    throw error;
  }
  return json.value;
}

export class Driver {
  static async start({ env = {} } = {}) {
    const port = await freePort();
    const child = spawn('WebKitWebDriver', [`--port=${port}`], {
      env: { ...process.env, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const output = [];
    child.stdout.on('data', (chunk) => output.push(chunk.toString()));
    child.stderr.on('data', (chunk) => output.push(chunk.toString()));
    const base = `http://127.0.0.1:${port}`;
    for (let attempt = 0; attempt < 100; attempt++) {
      try {
        const status = await request(base, 'GET', '/status');
        if (status.ready !== false) return new Driver(child, base, output);
      } catch {
        // not listening yet
      }
      await sleep(100);
    }
    child.kill('SIGKILL');
    throw new Error(`WebKitWebDriver did not start: ${output.join('')}`);
  }

  constructor(child, base, output) {
    this.child = child;
    this.base = base;
    this.output = output;
  }

  async newSession(binary = DESKTOP_BINARY, args = ['--automation']) {
    const value = await request(this.base, 'POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    });
    return new Session(this.base, value.sessionId);
  }

  async stop() {
    // The program the driver started would outlive it, holding the driver's
    // output pipes open: end it first.
    for (const pid of descendants(this.child.pid)) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    this.child.kill('SIGTERM');
    await new Promise((done) => {
      if (this.child.exitCode !== null) return done();
      const timer = setTimeout(() => {
        this.child.kill('SIGKILL');
        done();
      }, 5000);
      this.child.once('exit', () => {
        clearTimeout(timer);
        done();
      });
    });
  }
}

export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  command(method, path, body) {
    return request(this.base, method, `/session/${this.id}${path}`, body);
  }

  // Runs `fn` in the page; its last argument is the callback that ends it.
  executeAsync(fn, ...args) {
    return this.command('POST', '/execute/async', { script: `return (${fn}).apply(null, arguments)`, args });
  }

  execute(fn, ...args) {
    return this.command('POST', '/execute/sync', { script: `return (${fn}).apply(null, arguments)`, args });
  }

  // Polls `fn` in the page until it answers something truthy.
  async waitFor(fn, { timeout = 20_000, what = 'condition' } = {}, ...args) {
    const deadline = Date.now() + timeout;
    let last;
    while (Date.now() < deadline) {
      last = await this.execute(fn, ...args);
      if (last) return last;
      await sleep(100);
    }
    throw new Error(`timed out waiting for ${what}; last answer: ${JSON.stringify(last)}`);
  }

  async close() {
    try {
      await this.command('DELETE', '');
    } catch {
      // the program may already be gone
    }
  }
}

// The real program's window, started as the login item would (hidden), with
// `invoke` answering {ok, value} or {ok: false, error} for one command.
export async function openWindow(env) {
  const driver = await Driver.start({ env });
  const session = await driver.newSession(undefined, ['--automation', '--autostart']);
  await session.waitFor(() => !!window.__SHOTHARBOR_BRIDGE__, { what: 'the bridge' });
  const invoke = (name, args = {}) =>
    session.executeAsync(
      (name, args, done) =>
        window.__SHOTHARBOR_BRIDGE__.invoke(name, args).then(
          (value) => done({ ok: true, value }),
          (error) => done({ ok: false, error }),
        ),
      name,
      args,
    );
  return { driver, session, invoke, close: () => driver.stop() };
}
