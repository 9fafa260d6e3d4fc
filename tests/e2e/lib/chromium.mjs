// Debian's Chromium, headless, with unpacked test extensions loaded: for the
// tests where an extension talks to shotharbor-native-host.

import { createHash } from 'node:crypto';

import { chromium } from 'playwright-core';

export const CHROMIUM = '/usr/bin/chromium';

// Chromium's id for an unpacked extension with a "key": the first 128 bits
// of the key's SHA-256, written with the letters a to p.
export function extensionId(key) {
  const hex = createHash('sha256').update(Buffer.from(key, 'base64')).digest('hex').slice(0, 32);
  return [...hex].map((digit) => String.fromCharCode(97 + parseInt(digit, 16))).join('');
}

// A persistent context on `userDataDir`, where Chromium also reads the
// user's native-messaging host manifests (its NativeMessagingHosts folder).
export function launchWithExtensions(userDataDir, extensions, env) {
  const list = extensions.join(',');
  return chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: false,
    ignoreDefaultArgs: ['--disable-extensions'],
    args: [
      '--headless=new',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      `--disable-extensions-except=${list}`,
      `--load-extension=${list}`,
    ],
    env,
    timeout: 30_000,
  });
}

// The service worker of the extension with this id, once it has started.
export async function serviceWorkerOf(context, id) {
  const url = `chrome-extension://${id}/background.js`;
  for (let i = 0; i < 100; i++) {
    const worker = context.serviceWorkers().find((w) => w.url() === url);
    if (worker) return worker;
    await context.waitForEvent('serviceworker', { timeout: 200 }).catch(() => {});
  }
  throw new Error(`the extension ${id} did not start its service worker`);
}
