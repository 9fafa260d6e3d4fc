// The native host with a real client: Debian's Chromium, headless, loads a
// small test extension whose service worker calls sendNativeMessage and
// connectNative. The host is registered for that extension's id in the
// browser profile's NativeMessagingHosts folder, and a stand-in desktop
// program beside it records what it was started with.
//
//   cmake --build --preset default && node --test native-messaging-host/tests/

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { extensionId, launchWithExtensions, serviceWorkerOf } from '../../tests/e2e/lib/chromium.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const ROOT = join(HERE, '../..');
const HOST_BINARY = join(ROOT, 'build/bin/shotharbor-native-host');
const HOST_NAME = 'app.shotharbor.desktop';
// A second key, so a second extension id that the host's manifest does not allow.
const FOREIGN_KEY =
  'MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAwpCCRfP3qvpasnVuZVI03sCRGHuX9hTLl+ST0dyXmiPg1CqyqScTDMPHNoLlxGJiS3moz185G5AZWmBtQQyDHbziJu+0qBngJVn/vfWBdaQnc/7oCBCZQnV9OWcQIXPXqxmuOpmLKbufyAFFCq/M2NE9g0X1hGBvTrTASH6vfkSPtm9osEn+MMqR9LRDnbdk81pXiQolvuCNx2gbOF2EFzAxgLHrUtE1/N6HvyY4+pF2cH5bQw4BWk+Cv/omLp3j7c+cUJaSHbPzVrgaaMfvmET2Bi8Kohe3cW3whe4xH8FuLM8Fcmb720/UobFxeX4dIfxtmg+hkSPlWlDY7bcdbQIDAQAB';

// Answers like the desktop program's --message mode, and records its
// arguments (NUL-separated) and its standard input beside itself.
const STAND_IN = `#!/bin/sh
dir=$(dirname "$0")
printf '%s\\0' "$@" > "$dir/args"
cat > "$dir/stdin"
case "$2" in
  GET_STATUS) printf '{"connected":true,"version":"0.2.1"}' ;;
  CAPTURE) printf '{"captured":true,"mode":"%s"}\\n' "$4" ;;
  SET_AUTH) printf '{"stored":true}' ;;
esac
`;

describe('the native host under Chromium', () => {
  let root;
  let context;
  let allowed;
  let foreign;
  const bin = () => join(root, 'bin');
  const recordedArgs = () => readFileSync(join(bin(), 'args'), 'utf8').split('\0').slice(0, -1);
  const forget = () => rmSync(join(bin(), 'args'), { force: true });

  before(async () => {
    assert.ok(existsSync(HOST_BINARY), `build the host first: ${HOST_BINARY}`);
    root = mkdtempSync(join(tmpdir(), 'shotharbor-chromium-'));
    mkdirSync(join(root, 'home'));
    mkdirSync(bin());
    copyFileSync(HOST_BINARY, join(bin(), 'shotharbor-native-host'));
    chmodSync(join(bin(), 'shotharbor-native-host'), 0o755);
    writeFileSync(join(bin(), 'shotharbor-desktop'), STAND_IN, { mode: 0o755 });

    const mainExtension = join(HERE, 'extension');
    const key = JSON.parse(readFileSync(join(mainExtension, 'manifest.json'), 'utf8')).key;
    const foreignExtension = join(root, 'foreign-extension');
    cpSync(mainExtension, foreignExtension, { recursive: true });
    const foreignManifest = JSON.parse(readFileSync(join(foreignExtension, 'manifest.json'), 'utf8'));
    writeFileSync(join(foreignExtension, 'manifest.json'), JSON.stringify({ ...foreignManifest, key: FOREIGN_KEY }));

    const profile = join(root, 'profile');
    mkdirSync(join(profile, 'NativeMessagingHosts'), { recursive: true });
    writeFileSync(
      join(profile, 'NativeMessagingHosts', `${HOST_NAME}.json`),
      JSON.stringify({
        name: HOST_NAME,
        description: 'ShotHarbor native messaging host',
        path: join(bin(), 'shotharbor-native-host'),
        type: 'stdio',
        allowed_origins: [`chrome-extension://${extensionId(key)}/`],
      }),
    );

    context = await launchWithExtensions(profile, [mainExtension, foreignExtension], { ...process.env, HOME: join(root, 'home') });
    allowed = await serviceWorkerOf(context, extensionId(key));
    foreign = await serviceWorkerOf(context, extensionId(FOREIGN_KEY));
  });

  after(async () => {
    await context?.close();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  test('sendNativeMessage: PING, GET_STATUS, CAPTURE and SET_AUTH come back as the host answers them', async () => {
    const send = (message) => allowed.evaluate((m) => globalThis.sendOnce(m), message);

    forget();
    assert.deepEqual(await send({ type: 'PING' }), { reply: { ok: true, data: { app_installed: true, version: '0.1.0' } } });
    assert.equal(existsSync(join(bin(), 'args')), false, 'PING started the desktop program');

    assert.deepEqual(await send({ type: 'GET_STATUS' }), {
      reply: { ok: true, data: { connected: true, version: '0.2.1' } },
    });
    assert.deepEqual(recordedArgs(), ['--message', 'GET_STATUS']);

    assert.deepEqual(await send({ type: 'CAPTURE', capture_type: 'region' }), {
      reply: { ok: true, data: { captured: true, mode: 'region' } },
    });
    assert.deepEqual(recordedArgs(), ['--message', 'CAPTURE', '--type', 'region']);

    assert.deepEqual(
      await send({ type: 'SET_AUTH', api_key: 'sk-e2e-secret', api_base: 'http://127.0.0.1:9', web_base: 'http://127.0.0.1:8' }),
      { reply: { ok: true } },
    );
    assert.deepEqual(recordedArgs(), ['--message', 'SET_AUTH', '--api-base', 'http://127.0.0.1:9', '--web-base', 'http://127.0.0.1:8']);
    assert.equal(readFileSync(join(bin(), 'stdin'), 'utf8'), 'sk-e2e-secret\n');

    forget();
    assert.deepEqual(await send({ type: 'SET_AUTH', api_key: '' }), { reply: { ok: false, error: 'Missing api_key' } });
    assert.equal(existsSync(join(bin(), 'args')), false);
  });

  test('connectNative: one port carries several requests, answered in order', async () => {
    const result = await allowed.evaluate(
      (ms) => globalThis.overPort(ms),
      [{ type: 'PING' }, { type: 'ping' }, { type: 'GET_STATUS' }, { type: 'CAPTURE' }],
    );
    assert.deepEqual(result, {
      replies: [
        { ok: true, data: { app_installed: true, version: '0.1.0' } },
        { ok: false, error: 'Unknown message type: ping' },
        { ok: true, data: { connected: true, version: '0.2.1' } },
        { ok: true, data: { captured: true, mode: 'screen' } },
      ],
    });
  });

  test('an extension whose id the manifest does not allow is refused by the browser', async () => {
    forget();
    const FORBIDDEN = 'Access to the specified native messaging host is forbidden.';
    assert.deepEqual(await foreign.evaluate((m) => globalThis.sendOnce(m), { type: 'GET_STATUS' }), { error: FORBIDDEN });
    assert.deepEqual(await foreign.evaluate((ms) => globalThis.overPort(ms), [{ type: 'PING' }]), {
      replies: [],
      error: FORBIDDEN,
    });
    assert.equal(existsSync(join(bin(), 'args')), false, 'the desktop program was started');
  });
});
