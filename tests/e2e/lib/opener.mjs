// The system's opener as a recorder: the program's "open this URL" lands in
// a file instead of a browser. Answers a function that waits for the last URL
// opened.

import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { sleep } from './program.mjs';

export function installRecordingOpener(user) {
  const bin = join(user.home, 'bin');
  mkdirSync(bin, { recursive: true });
  const opened = join(user.home, 'opened-urls');
  const script = join(bin, 'record-url');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(script, 0o755);
  const applications = join(user.env.XDG_DATA_HOME, 'applications');
  mkdirSync(applications, { recursive: true });
  writeFileSync(
    join(applications, 'record-url.desktop'),
    `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`,
  );
  mkdirSync(user.env.XDG_CONFIG_HOME, { recursive: true });
  writeFileSync(
    join(user.env.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=record-url.desktop\nx-scheme-handler/https=record-url.desktop\n',
  );
  return async () => {
    for (let i = 0; i < 100; i++) {
      if (existsSync(opened)) {
        const lines = readFileSync(opened, 'utf8').trim().split('\n');
        if (lines[0]) return lines.at(-1);
      }
      await sleep(100);
    }
    throw new Error('the program opened no URL');
  };
}
