// The desktop entry that scripts/install-desktop-entry writes must run the
// program under every opener: `xdg-open` outside GNOME, KDE and XFCE (its
// generic mode) as well as GLib's launcher, which reads the entry by the book.
// The script runs from a copy of the repository whose program is a stand-in
// that records its arguments.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const SCRIPT = join(dirname(fileURLToPath(import.meta.url)), '../../scripts/install-desktop-entry');
const LINK = 'shotharbor://connect?state=s-1&apiKey=k-1';

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

async function waitForFile(file, timeout = 10_000) {
  const end = Date.now() + timeout;
  while (!existsSync(file) && Date.now() < end) await sleep(50);
  return existsSync(file);
}

// A repository copy at `repoName` under a fresh folder, with the stand-in
// program and a user of its own; the entry is installed.
function install(repoName) {
  const root = mkdtempSync(join(tmpdir(), 'shotharbor-entry-'));
  const repo = join(root, repoName);
  mkdirSync(join(repo, 'scripts'), { recursive: true });
  mkdirSync(join(repo, 'build/bin'), { recursive: true });
  copyFileSync(SCRIPT, join(repo, 'scripts/install-desktop-entry'));
  const args = join(root, 'args');
  const program = join(repo, 'build/bin/shotharbor-desktop');
  spawnSync('sh', ['-c', `cat > "$1"`, 'sh', program], {
    input: `#!/bin/sh\nprintf '%s\\n' "$@" > '${args}'\n`,
  });
  chmodSync(program, 0o755);
  const env = {
    PATH: process.env.PATH,
    DISPLAY: process.env.DISPLAY,
    HOME: join(root, 'home'),
    XDG_DATA_HOME: join(root, 'data'),
    XDG_CONFIG_HOME: join(root, 'config'),
    XDG_DATA_DIRS: join(root, 'none'),
    XDG_CURRENT_DESKTOP: 'X-Generic',
  };
  mkdirSync(env.HOME);
  const run = spawnSync(join(repo, 'scripts/install-desktop-entry'), [], { env, encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  const entry = readFileSync(join(env.XDG_DATA_HOME, 'applications/shotharbor.desktop'), 'utf8');
  return { root, env, args, entry, cleanup: () => rmSync(root, { recursive: true, force: true }) };
}

test('a sign-in link opened with the generic xdg-open runs the program with the link', async () => {
  const user = install('repo');
  try {
    assert.match(user.entry, /^Exec=\/\S+\/build\/bin\/shotharbor-desktop %U$/m);
    const opened = spawnSync('xdg-open', [LINK], { env: user.env, encoding: 'utf8', timeout: 20_000 });
    assert.equal(opened.status, 0, opened.stderr);
    assert.ok(await waitForFile(user.args), 'the program did not run');
    assert.equal(readFileSync(user.args, 'utf8'), `${LINK}\n`);
  } finally {
    user.cleanup();
  }
});

test('a path the Desktop Entry spec reserves characters of is quoted so GLib runs it', async () => {
  // GLib cannot run a path with "%" at all: it looks the program up before
  // field codes are expanded.
  const user = install(`my "repo" $HOME \\ (x)`);
  try {
    assert.match(user.entry, /^Exec="[^\n]*" %U$/m);
    const entryFile = join(user.env.XDG_DATA_HOME, 'applications/shotharbor.desktop');
    const launched = spawnSync('gio', ['launch', entryFile, LINK], {
      env: user.env,
      encoding: 'utf8',
      timeout: 20_000,
    });
    assert.equal(launched.status, 0, launched.stderr);
    assert.ok(await waitForFile(user.args), `the program did not run: ${user.entry}`);
    assert.equal(readFileSync(user.args, 'utf8'), `${LINK}\n`);
  } finally {
    user.cleanup();
  }
});
