// Driving the web UI in the real window as a user does: elements found by
// what they show, clicked and typed into through WebDriver, the window's
// geometry read from the X server, and screenshots of the window.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { Driver, ROOT } from './webdriver.mjs';
import { runToEnd, sleep, visibleWindows } from './program.mjs';

export const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
export const SHOTS = join(ROOT, 'build/e2e-screenshots');

export const SETTINGS = {
  launchAtLogin: false,
  showInDock: false,
  captureSound: true,
  notifications: true,
  clipboardMonitoring: false,
  watchFolders: false,
  watchFolderPaths: [],
  annotateBeforeSave: false,
  ocrOnCapture: false,
  capturePrivate: false,
  shortcuts: {
    captureScreen: 'CommandOrControl+Shift+C',
    captureRegion: 'CommandOrControl+Shift+R',
    captureWindow: 'CommandOrControl+Shift+W',
    quickAsk: 'CommandOrControl+Shift+A',
    recordScreen: 'CommandOrControl+Shift+V',
  },
  onboardingComplete: true,
  dismissedUpdateVersion: null,
};

// A user who has been through the guide (or, with onboardingComplete false,
// one who has not), with the given settings stored before the first start.
export function seedSettings(user, settings = {}) {
  mkdirSync(user.dataDir, { recursive: true, mode: 0o700 });
  writeFileSync(user.configFile, JSON.stringify({ settings: { ...SETTINGS, ...settings } }), { mode: 0o600 });
}

// Started as a user starts it; once the guide is done a start leaves the
// window hidden, and starting the program again brings it up.
export async function openUi(user, { present = true } = {}) {
  const driver = await Driver.start({ env: user.env });
  const session = await driver.newSession(undefined, ['--automation']);
  await session.waitFor(() => document.readyState === 'complete' && !!window.__SHOTHARBOR_BRIDGE__, { what: 'the page' });
  const ui = new Ui(driver, session);
  if (present) {
    const second = await runToEnd(user, []);
    assert.equal(second.code, 0, second.stderr);
    ui.windowId();
  }
  return ui;
}

const PAGE_DIALOG_ROLE = 'page-dialog';

function windowRole(id) {
  try {
    return /"(.*)"/.exec(execFileSync('xprop', ['-id', id, 'WM_WINDOW_ROLE'], { stdio: ['ignore', 'pipe', 'ignore'] }).toString())?.[1] ?? '';
  } catch {
    return ''; // gone meanwhile
  }
}

function placementOf(id) {
  const out = execFileSync('xdotool', ['getwindowgeometry', id]).toString();
  const [, left, top] = /Position: (-?\d+),(-?\d+)/.exec(out);
  const [, width, height] = /Geometry: (\d+)x(\d+)/.exec(out);
  return { left: Number(left), top: Number(top), width: Number(width), height: Number(height) };
}

export class Ui {
  constructor(driver, session) {
    this.driver = driver;
    this.session = session;
  }

  async close() {
    await this.session.close();
    await this.driver.stop();
  }

  // The first element matching the CSS selector whose text (or, with
  // exact: false, part of it) is `text`, waited for.
  async find(selector, text, { exact = true, timeout = 15_000 } = {}) {
    await this.session.waitFor(
      (selector, text, exact) =>
        [...document.querySelectorAll(selector)].some((e) => (text === null ? true : exact ? e.textContent.trim() === text : e.textContent.includes(text))),
      { timeout, what: `${selector} ${text ?? ''}` },
      selector,
      text,
      exact,
    );
    const found = await this.session.command('POST', '/execute/sync', {
      script: `const [s, t, exact] = arguments; return [...document.querySelectorAll(s)].find((e) => t === null ? true : exact ? e.textContent.trim() === t : e.textContent.includes(t));`,
      args: [selector, text, exact],
    });
    return found[ELEMENT];
  }

  async click(selector, text = null) {
    const id = await this.find(selector, text);
    this.parkPointer();
    await this.session.command('POST', `/element/${id}/click`, {});
  }

  // WebDriver's clicks are its own, not the X pointer's; but a click that
  // hides the window (Close) never answers while the X pointer is over the
  // window (WebKitGTK 2.50 under Xvfb, which starts the pointer at the
  // screen's centre, where a window moved left to stay on screen lies). No
  // window of the tests reaches the screen's bottom-right corner: they stand
  // at the top or in the middle.
  parkPointer() {
    const { width, height } = this.screenSize();
    execFileSync('xdotool', ['mousemove', width - 1, height - 1].map(String));
  }

  screenSize() {
    if (!this.screen) {
      const [width, height] = execFileSync('xdotool', ['getdisplaygeometry']).toString().trim().split(/\s+/).map(Number);
      this.screen = { width, height };
    }
    return this.screen;
  }

  // Asserts that the window, and the element in it, lie wholly on the screen:
  // where the X server has the window, plus where the page lays the element out.
  async assertOnScreen(selector, text = null) {
    const screen = this.screenSize();
    const placed = this.placement();
    const box = await this.session.command('GET', `/element/${await this.find(selector, text)}/rect`);
    const on = ({ left, top, width, height }) => left >= 0 && top >= 0 && left + width <= screen.width && top + height <= screen.height;
    const seen = JSON.stringify({ screen, window: placed, element: box });
    assert.ok(on(placed), `the window is not wholly on the screen: ${seen}`);
    assert.ok(on({ left: placed.left + box.x, top: placed.top + box.y, width: box.width, height: box.height }), `${selector} ${text ?? ''} is not wholly on the screen: ${seen}`);
  }

  async type(selector, text) {
    const id = await this.find(selector, null);
    await this.session.command('POST', `/element/${id}/value`, { text });
  }

  async hover(selector, text = null) {
    const id = await this.find(selector, text);
    await this.pointer([{ type: 'pointerMove', duration: 0, origin: { [ELEMENT]: id }, x: 0, y: 0 }]);
  }

  async pointer(actions) {
    await this.session.command('POST', '/actions', {
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions }],
    });
    await this.session.command('DELETE', '/actions');
  }

  text(selector) {
    return this.session.execute((s) => document.querySelector(s)?.textContent ?? null, selector);
  }

  // What the X server says of our window, and what the page sees of it, once
  // both agree on the expected size.
  async waitForSize(width, height) {
    const deadline = Date.now() + 10_000;
    let last;
    while (Date.now() < deadline) {
      last = { ...this.geometry(), ...(await this.session.execute(() => ({ inner: [innerWidth, innerHeight] }))) };
      if (last.x === width && last.y === height && last.inner[0] === width && last.inner[1] === height) return last;
      await sleep(100);
    }
    throw new Error(`window not at ${width}×${height}: ${JSON.stringify(last)}`);
  }

  // Polled rather than xdotool's --sync, which waits forever for a window
  // that never shows. The page's dialogs bear the same title: not them.
  windowId() {
    for (let attempt = 0; attempt < 100; attempt++) {
      const [found] = visibleWindows().filter((id) => windowRole(id) !== PAGE_DIALOG_ROLE);
      if (found) return found;
      execFileSync('sleep', ['0.1']);
    }
    throw new Error('no visible ShotHarbor window');
  }

  // The dialog the program shows for the page's alert, confirm or prompt,
  // waited for: its window id, title and place on the screen. No WebDriver
  // command may be sent while it is open (WebDriver would dismiss it).
  async pageDialog({ timeout = 10_000 } = {}) {
    const deadline = Date.now() + timeout;
    while (Date.now() < deadline) {
      const [id] = visibleWindows('.').filter((window) => windowRole(window) === PAGE_DIALOG_ROLE);
      if (id) {
        const title = execFileSync('xdotool', ['getwindowname', id]).toString().trim();
        return { id, title, placement: placementOf(id) };
      }
      await sleep(100);
    }
    throw new Error('no page dialog shown');
  }

  // What the page's dialog reads, as a user sees it: its pixels, enlarged
  // and read by tesseract (layout kept, lines joined by single spaces).
  dialogText(dialog) {
    mkdirSync(SHOTS, { recursive: true });
    const shot = join(SHOTS, `page-dialog-${dialog.id}.png`);
    execFileSync('import', ['-window', dialog.id, shot]);
    execFileSync('convert', [shot, '-resize', '300%', shot]);
    return execFileSync('tesseract', [shot, 'stdout'], { stdio: ['ignore', 'pipe', 'ignore'], env: { ...process.env, OMP_THREAD_LIMIT: '1' } })
      .toString()
      .replace(/\s+/g, ' ')
      .trim();
  }

  // Answers the page's dialog as a user does, with the keyboard: keys are
  // xdotool key names, or { type: text }. Waits until it has gone.
  async answerDialog(dialog, ...keys) {
    execFileSync('xdotool', ['windowfocus', '--sync', dialog.id]);
    for (const key of keys) {
      if (typeof key === 'string') execFileSync('xdotool', ['key', key]);
      else execFileSync('xdotool', ['type', '--delay', '20', key.type]);
    }
    const deadline = Date.now() + 10_000;
    while (visibleWindows('.').includes(dialog.id)) {
      if (Date.now() > deadline) throw new Error('the page dialog did not close');
      await sleep(100);
    }
  }

  geometry() {
    const { width, height } = this.placement();
    return { x: width, y: height };
  }

  // Where the window stands on the screen and its size, as the X server has it.
  placement() {
    return placementOf(this.windowId());
  }

  // The window as the X server shows it (WebDriver's own screenshot can wait
  // forever on a page that does not repaint).
  async screenshot(name) {
    mkdirSync(SHOTS, { recursive: true });
    await sleep(300);
    const file = join(SHOTS, `${name}.png`);
    execFileSync('import', ['-window', this.windowId(), file]);
    return file;
  }

}
