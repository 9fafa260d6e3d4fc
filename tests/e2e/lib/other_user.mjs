// Another local user (uid and gid 65534) on the machine, as far as tests need
// one: a flood of loopback connections from their processes. Needs root and
// setpriv; `otherUserAvailable` says so.

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';

export const otherUserAvailable = process.getuid?.() === 0 && existsSync('/usr/bin/setpriv');

// Run by the other user's node from the command line (they may not read our
// files): `perSecond` connections a second to `port`, each sending the head of
// a callback whose body never comes and holding on for `holdMs`. Prints on
// SIGTERM how many it opened and how many were closed on it within 1 s.
const FLOOD = `
const net = require('node:net');
const [port, perSecond, holdMs] = process.argv.slice(1).map(Number);
const head = 'POST /auth HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nContent-Type: application/json\\r\\nContent-Length: 200\\r\\n\\r\\n';
let opened = 0, closedWithin1s = 0;
const sockets = new Set();
const burst = Math.max(1, Math.round(perSecond / 20));
setInterval(() => {
  for (let i = 0; i < burst; i++) {
    const started = Date.now();
    const socket = net.connect({ host: '127.0.0.1', port }, () => socket.write(head));
    opened++;
    sockets.add(socket);
    socket.on('error', () => {});
    socket.on('close', () => {
      sockets.delete(socket);
      if (Date.now() - started < 1000) closedWithin1s++;
    });
    setTimeout(() => socket.destroy(), holdMs);
  }
}, 50);
process.on('SIGTERM', () => {
  process.stdout.write(JSON.stringify({ opened, closedWithin1s }) + '\\n');
  for (const socket of sockets) socket.destroy();
  process.exit(0);
});
`;

// Starts the flood; `stop()` ends it and answers its figures.
export function floodAsOtherUser(port, { perSecond = 200, holdMs = 10_000 } = {}) {
  const child = spawn(
    'setpriv',
    ['--reuid=65534', '--regid=65534', '--clear-groups', process.execPath, '-e', FLOOD, String(port), String(perSecond), String(holdMs)],
    { cwd: '/', stdio: ['ignore', 'pipe', 'inherit'] },
  );
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk));
  const ended = new Promise((done) => child.on('close', done));
  return {
    async stop() {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
      await ended;
      clearTimeout(timer);
      return output.trim() ? JSON.parse(output.trim()) : { opened: 0, closedWithin1s: 0 };
    },
  };
}
