// A fresh user signed in to the fake service, through the program's own
// sign-in (a WebDriver session that ends before the benchmark starts it).
// A fresh user clears the run's one key store: make any other users first.

import { DEFAULT_KEY } from '../tests/fake-service/client.mjs';
import { freePort, openWindow } from '../tests/e2e/lib/webdriver.mjs';
import { newUser } from '../tests/e2e/lib/program.mjs';

export async function signedInUser(service, prepare = () => {}) {
  const user = newUser();
  const probePort = await freePort(); // closed: nothing leaves the machine
  Object.assign(user.env, service.env(), {
    SHOTHARBOR_PROBE_ADDR: `127.0.0.1:${probePort}`,
    SHOTHARBOR_RELEASE_MANIFEST_URL: `${service.url}/release-manifest.json`,
  });
  prepare(user);
  const { driver, invoke } = await openWindow(user.env);
  try {
    const saved = await invoke('save_api_key', { apiKey: DEFAULT_KEY, apiBase: null });
    if (!saved.ok) throw new Error(`sign-in failed: ${JSON.stringify(saved)}`);
  } finally {
    await driver.stop();
  }
  return user;
}
