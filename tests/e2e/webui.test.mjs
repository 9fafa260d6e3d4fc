// The web UI's views in the real window, reached by clicks as a user reaches
// them, against the fake service: window sizes, texts, and what reaches the
// backend and the service. Each view's screenshot goes to build/e2e-screenshots.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { DEFAULT_KEY, start as startFakeService } from '../fake-service/client.mjs';
import { seedItems } from '../fake-service/library.mjs';
import { sineMicrophone, startPulseAudio } from './lib/microphone.mjs';
import { newUser } from './lib/program.mjs';
import { pngPixel, pngSize } from './lib/png.mjs';
import { openUi, seedSettings } from './lib/ui.mjs';
import { ROOT, descendants, processName } from './lib/webdriver.mjs';

const ENTER = '\uE007';
const ESCAPE = '\uE00C';

describe('web UI views', () => {
  let service;
  let user;
  let ui;
  let pulse;

  before(async () => {
    service = await startFakeService({ quiet: true });
    user = newUser();
    Object.assign(user.env, service.env());
    // A microphone of this user's own, so a recording with audio can start.
    pulse = await startPulseAudio(user.env);
    sineMicrophone(pulse, 'test_mic');
    seedSettings(user);
    ui = await openUi(user);
    // The Secret Service is shared by every test user: start signed out.
    await ui.session.executeAsync((done) => window.__SHOTHARBOR_BRIDGE__.invoke('disconnect', {}).then(done, done));
    await ui.session.executeAsync((done) => window.__SHOTHARBOR_BRIDGE__.invoke('get_app_state', {}).then(done, done));
  });

  after(async () => {
    await ui?.close();
    await pulse?.stop();
    await service?.stop();
  });

  test('the panel signed out: 320×500, connect offered, tiles disabled', async () => {
    await ui.waitForSize(320, 500);
    await ui.find('button', 'Connect');
    await ui.find('button', 'Use API key instead');
    const disabled = await ui.session.execute(() =>
      ['Screen', 'Region', 'Window shot', 'Record video', 'Save Link', 'Add File'].map(
        (label) => [...document.querySelectorAll('button')].find((b) => b.textContent.startsWith(label))?.disabled,
      ),
    );
    assert.deepEqual(disabled, [true, true, true, true, true, true]);
    await ui.screenshot('panel-signed-out');
  });

  test('the icons are glyphs of the page\'s own icon font, in squares of their size, with no SVG', async () => {
    const icons = await ui.session.executeAsync((done) =>
      document.fonts.ready.then(() => {
        const box = (selector) => {
          const { width, height } = document.querySelector(selector).getBoundingClientRect();
          return [width, height];
        };
        done({
          iconFont: [...document.fonts].filter((face) => face.family.replaceAll('"', '') === 'hb-icons').map((face) => face.status),
          font: getComputedStyle(document.querySelector('.hb-icon')).fontFamily.replaceAll('"', ''),
          settings: box('[aria-label="Settings"] .hb-icon'),
          svg: document.querySelectorAll('svg').length,
        });
      }),
    );
    assert.deepEqual(icons, { iconFont: ['loaded'], font: 'hb-icons', settings: [16, 16], svg: 0 });
  });

  test("the text is drawn with the page's own Inter; what it lacks comes from the system's", async () => {
    const pages = descendants(Number(readFileSync(user.pidFile, 'utf8').trim())).filter((child) => processName(child) === 'WebKitWebProces');
    assert.equal(pages.length, 1);
    const systemInter = () => readFileSync(`/proc/${pages[0]}/maps`, 'utf8').match(/\S*\/fonts\/opentype\/inter\/\S+$/gm) ?? [];
    const faces = await ui.session.executeAsync((done) =>
      document.fonts.ready.then(() =>
        done([...document.fonts].filter((face) => face.family.replaceAll('"', '') === 'hb-inter').map((face) => [face.weight, face.status])),
      ),
    );
    assert.deepEqual(faces, [['400', 'loaded'], ['500', 'loaded'], ['600', 'loaded'], ['700', 'loaded']]);
    assert.deepEqual(systemInter(), []);
    // A title in Cyrillic: its letters are outside the page's Inter.
    await ui.session.execute(() => {
      const title = document.createElement('div');
      title.id = 'cyrillic-title';
      title.textContent = 'Жёлтый';
      document.body.append(title);
    });
    for (let i = 0; i < 50 && systemInter().length === 0; i++) await new Promise((done) => setTimeout(done, 100));
    assert.deepEqual(systemInter(), ['/usr/share/fonts/opentype/inter/Inter-Regular.otf']);
    await ui.session.execute(() => document.getElementById('cyrillic-title').remove());
  });

  test('settings: 320×540; one toggle changes exactly one key in config.json', async () => {
    await ui.click('[aria-label="Settings"]');
    await ui.waitForSize(320, 540);
    await ui.session.waitFor(() => document.querySelector('[role="switch"][aria-label="Capture sound"]')?.disabled === false, {
      what: 'the settings to load',
    });
    const before = JSON.parse(readFileSync(user.configFile, 'utf8')).settings;
    await ui.click('[role="switch"][aria-label="Capture sound"]');
    await ui.session.waitFor(() => document.querySelector('[aria-label="Capture sound"]').getAttribute('aria-checked') === 'false');
    let stored;
    for (let i = 0; i < 50; i++) {
      stored = JSON.parse(readFileSync(user.configFile, 'utf8')).settings;
      if (stored.captureSound === false) break;
      await new Promise((done) => setTimeout(done, 100));
    }
    assert.deepEqual(stored, { ...before, captureSound: false });
    await ui.screenshot('settings');
    await ui.click('[aria-label="Back"]');
    await ui.waitForSize(320, 500);
  });

  test('a pasted key connects: the panel shows the library', async () => {
    await ui.click('button', 'Use API key instead');
    await ui.type('input[placeholder="Paste your API key"]', DEFAULT_KEY);
    await ui.click('[aria-label="Save API key"]');
    await ui.find('header span', '5 items');
    assert.equal(await ui.text('[data-testid="status-band"]'), 'Connected successfully!');
    const recent = await ui.session.execute(() => [...document.querySelectorAll('[data-testid="recent-list"] li')].length);
    assert.equal(recent, 4);
    await ui.screenshot('panel');
  });

  test('stats: 320×540; the storage figures as the service counts them', async () => {
    await service.script({
      method: 'GET',
      path: '/api/v1/stats',
      body: {
        total_items: 5, items_this_week: 2, items_this_month: 4, streak: 3,
        by_type: { screenshot: 2, link: 1, text: 1, audio: 1, file: 0 },
        storage_used: 536870912, storage_limit: 1073741824,
        captures_by_month: [{ period: '2024-04', count: 2 }, { period: '2024-05', count: 3 }],
        captures_by_year: [{ period: '2024', count: 5 }],
      },
    });
    await ui.click('[aria-label="Stats"]');
    await ui.waitForSize(320, 540);
    await ui.find('[data-testid="storage-used"]', '512.0 MB');
    assert.equal(await ui.text('[data-testid="storage-limit"]'), 'of 1.00 GB');
    assert.equal(await ui.text('[data-testid="storage-percent"]'), '50.0% used');
    await ui.find('p', '3 day streak');
    await ui.screenshot('stats');
    await ui.click('[aria-label="Back"]');
    await ui.waitForSize(320, 500);
  });

  test('history: 380×540; a search, then a delete confirmed in the page reaches the service', async () => {
    await ui.click('[aria-label="Recent captures"]');
    await ui.waitForSize(380, 540);
    await ui.find('[data-testid="history-row"]', 'Design review', { exact: false });
    await ui.screenshot('history');
    await ui.type('input[placeholder="Search captures..."]', 'SPRINT');
    await ui.session.waitFor(() => document.querySelectorAll('[data-testid="history-row"]').length === 1, { what: 'one row' });
    await ui.hover('[data-testid="history-row"]');
    await ui.click('[data-testid="history-row"] [aria-label="Delete"]');
    // The page's confirm, in the program's own dialog.
    const dialog = await ui.pageDialog();
    assert.equal(dialog.title, 'ShotHarbor');
    assert.match(ui.dialogText(dialog), /Delete "Design review/);
    await ui.answerDialog(dialog, 'Return');
    await ui.find('p', 'No matching captures');
    const [deleted] = await service.waitFor({ method: 'DELETE', path: '/api/v1/items/*' });
    assert.equal(deleted.pathname, '/api/v1/items/5b0e8a62-3f4d-4c1a-9e27-8d6f1a2b3c41');
    await ui.click('[aria-label="Back"]');
    await ui.waitForSize(320, 500);
  });

  test('history: a long library is drawn a screen at a time, each line where the list placed it, down to the last row', async () => {
    const kept = await service.library();
    const [template] = seedItems();
    const long = Array.from({ length: 50 }, (_, i) => ({
      ...template,
      id: `long-${i}`,
      title: `Long ${i}`,
      created_at: new Date(Date.now() - i * 3 * 3_600_000).toISOString().replace(/\.\d{3}Z$/, 'Z'),
    }));
    await service.setLibrary(long);
    // The drawn lines as the real layout placed them, from the top of the
    // list's whole height.
    const drawn = () =>
      ui.session.execute(() => {
        const content = document.querySelector('[data-testid="history-list"]').firstElementChild;
        const origin = content.getBoundingClientRect().top;
        const lines = [...content.querySelectorAll('h2, [data-testid="history-row"]')].map((line) => {
          const { top, height } = line.getBoundingClientRect();
          return { heading: line.tagName === 'H2', top: top - origin, height, text: line.textContent };
        });
        return { lines, height: content.getBoundingClientRect().height };
      });
    // Lines follow one another at their fixed heights from where the list put the first.
    const assertPlaced = ({ lines }) => {
      for (const [i, line] of lines.entries()) {
        assert.equal(line.height, line.heading ? 28 : 50, line.text);
        if (i > 0) assert.equal(line.top, lines[i - 1].top + lines[i - 1].height, line.text);
      }
    };
    try {
      await ui.click('[aria-label="Recent captures"]');
      await ui.waitForSize(380, 540);
      await ui.find('[data-testid="history-row"]', 'Long 0', { exact: false });
      const first = await drawn();
      const rows = first.lines.filter((line) => !line.heading);
      assert.ok(rows.length >= 8 && rows.length < 20, `${rows.length} rows drawn at first`);
      assert.equal(first.lines[0].top, 0);
      assertPlaced(first);

      await ui.session.execute(() => {
        const box = document.querySelector('[data-testid="history-list"]');
        box.scrollTop = box.scrollHeight;
      });
      await ui.find('[data-testid="history-row"]', 'Long 49', { exact: false });
      const last = await drawn();
      assertPlaced(last);
      const end = last.lines.at(-1);
      assert.match(end.text, /^Long 49/);
      assert.equal(end.top + end.height, last.height);
      assert.ok(last.lines.length < 25, `${last.lines.length} lines drawn at the end`);
    } finally {
      await service.setLibrary(kept);
      await ui.click('[aria-label="Back"]');
      await ui.waitForSize(320, 500);
    }
  });

  test('quick ask: 560×480; a typed question shows the answer and three sources', async () => {
    await ui.click('button', 'Just AskSearch your library with AICtrl+Shift+A');
    await ui.waitForSize(560, 480);
    await ui.type('input[aria-label="Question"]', `What do my notes, voice and report say?${ENTER}`);
    const answer = await ui.find('[data-testid="answer"]', 'For "What do my notes, voice and report say?"', { exact: false });
    assert.ok(answer);
    const sources = await ui.session.execute(() => [...document.querySelectorAll('[data-testid="sources"] li')].map((li) => li.textContent));
    assert.equal(sources.length, 3);
    const shot = readFileSync(await ui.screenshot('quick-ask'));
    // One backdrop from top to bottom: no band below the card where the
    // previous view's pixels show through.
    const backdrop = [40, 200, 300, 380, 460].map((y) => pngPixel(shot, 6, y));
    const spread = Math.max(...[0, 1, 2].map((c) => Math.max(...backdrop.map((p) => p[c])) - Math.min(...backdrop.map((p) => p[c]))));
    assert.ok(spread <= 3, JSON.stringify(backdrop));
    await ui.type('input[aria-label="Question"]', ESCAPE);
    await ui.waitForSize(320, 500);
  });

  test('recording: 320×460; Start Recording, then Cancel Recording shows the panel within 1 s and leaves no recorder', async () => {
    const recorders = () =>
      descendants(Number(readFileSync(user.pidFile, 'utf8').trim())).filter((child) => ['ffmpeg', 'shotharbor-reco'].includes(processName(child)));
    await ui.click('button', 'Record videoCtrl+Shift+V');
    await ui.waitForSize(320, 460);
    await ui.find('[data-testid="recording-title"]', 'Screen Recording');
    await ui.screenshot('recording');
    await ui.session.waitFor(() => !document.querySelector('[data-testid="blocked"]'), { what: 'nothing to block the start' });
    await ui.click('button', 'Start Recording');
    await ui.session.waitFor(() => document.querySelector('[data-testid="recording-view"]')?.dataset.phase === 'recording', {
      what: 'the recording to run',
      timeout: 20_000,
    }).catch(async (error) => {
      const seen = await ui.session.execute(() => document.body.innerText);
      throw new Error(`${error.message}: ${JSON.stringify(seen)}`);
    });
    assert.notDeepEqual(recorders(), [], 'no recorder runs');
    // Timed in the page, from the click to the page at the panel's size: a
    // WebDriver command's own round trips wait for whatever else the
    // program's main thread is doing.
    await ui.session.execute(() => {
      window.__cancelTiming = {};
      document.addEventListener('click', () => (window.__cancelTiming.click = Date.now()), { capture: true, once: true });
      const sized = () => {
        if (innerWidth !== 320 || innerHeight !== 500 || !document.querySelector('[data-testid="menubar-view"]')) return;
        window.__cancelTiming.panel ??= Date.now();
      };
      window.addEventListener('resize', sized);
      new MutationObserver(sized).observe(document.body, { childList: true, subtree: true });
    });
    await ui.click('button', 'Cancel Recording');
    await ui.waitForSize(320, 500);
    await ui.find('[data-testid="menubar-view"] header span', '5 items');
    const { click, panel } = await ui.session.execute(() => window.__cancelTiming);
    assert.ok(panel - click < 1000, `the panel came ${panel - click} ms after the click`);
    // The recorder is given up to 2 s to end on its own before it is killed.
    for (let i = 0; i < 50 && recorders().length > 0; i++) await new Promise((done) => setTimeout(done, 100));
    assert.deepEqual(recorders(), [], 'a recorder still runs');
  });

  test('files dragged from another program onto the window are uploaded', async () => {
    const files = [join(user.home, 'drop-notes.txt'), join(user.home, 'drop-data.csv')];
    writeFileSync(files[0], 'dropped notes\n');
    writeFileSync(files[1], 'a,b\n1,2\n');
    const source = spawn(join(ROOT, 'build/bin/drag_source'), files, { env: user.env, stdio: 'ignore' });
    try {
      let sourceId = '';
      for (let i = 0; i < 100 && !sourceId; i++) {
        try {
          sourceId = execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^drag source$']).toString().trim().split('\n')[0];
        } catch {
          await new Promise((done) => setTimeout(done, 100));
        }
      }
      const place = (id) => {
        const out = execFileSync('xdotool', ['getwindowgeometry', id]).toString();
        const [, x, y] = /Position: (\d+),(\d+)/.exec(out).map(Number);
        const [, w, h] = /Geometry: (\d+)x(\d+)/.exec(out).map(Number);
        return { x: x + Math.floor(w / 2), y: y + Math.floor(h / 2) };
      };
      const from = place(sourceId);
      const to = place(ui.windowId());
      const xdo = (...args) => execFileSync('xdotool', args.map(String));
      xdo('mousemove', '--sync', from.x, from.y);
      xdo('mousedown', 1);
      for (let step = 1; step <= 10; step++) {
        xdo('mousemove', '--sync', Math.round(from.x + ((to.x - from.x) * step) / 10), Math.round(from.y + ((to.y - from.y) * step) / 10));
        await new Promise((done) => setTimeout(done, 50));
      }
      await ui.find('p', 'Drop files here');
      await ui.screenshot('panel-drop');
      xdo('mouseup', 1);
      const uploads = await service.waitFor({ method: 'POST', path: '/api/v1/capture-file', count: 2, timeoutMs: 20_000 });
      assert.deepEqual(uploads.map((u) => u.json.filename).sort(), ['drop-data.csv', 'drop-notes.txt']);
    } finally {
      source.kill('SIGKILL');
    }
  });

  // The capture that sends show-annotation is not in this build yet: the
  // test hands the event to the page the way the shell delivers it.
  test('annotation: 640×520, a 2880×1800 capture fitted to 512×320, drawn on with the pointer, saved at its own size', async () => {
    const png = execFileSync('convert', ['-size', '2880x1800', 'gradient:#1e3a8a-#f8fafc', 'png:-']).toString('base64');
    await ui.session.execute((payload) => window.__SHOTHARBOR_BRIDGE__.__deliver('show-annotation', payload), JSON.stringify({ imageData: png }));
    await ui.find('[data-testid="annotation-view"] button', 'Save');
    await ui.waitForSize(640, 520);
    // Grown from the panel's place near the tray, the editor still lies
    // wholly on the screen, Save included.
    await ui.assertOnScreen('[data-testid="annotation-view"] button', 'Save');
    await ui.session.waitFor(() => document.querySelector('[data-testid="annotation-canvas"]')?.width === 512, { what: 'the fitted canvas' });
    assert.deepEqual(await ui.session.execute(() => {
      const canvas = document.querySelector('[data-testid="annotation-canvas"]');
      return [canvas.width, canvas.height];
    }), [512, 320]);
    const canvas = await ui.find('[data-testid="annotation-canvas"]', null);
    const origin = { 'element-6066-11e4-a52e-4f735466cecf': canvas };
    await ui.click('[aria-label="Rectangle"]');
    await ui.pointer([
      { type: 'pointerMove', duration: 0, origin, x: -150, y: -80 },
      { type: 'pointerDown', button: 0 },
      { type: 'pointerMove', duration: 100, origin, x: 120, y: 90 },
      { type: 'pointerUp', button: 0 },
    ]);
    await ui.click('[aria-label="Arrow"]');
    await ui.pointer([
      { type: 'pointerMove', duration: 0, origin, x: 180, y: -120 },
      { type: 'pointerDown', button: 0 },
      { type: 'pointerMove', duration: 100, origin, x: 40, y: -20 },
      { type: 'pointerUp', button: 0 },
    ]);
    assert.equal(await ui.session.execute(() => document.querySelector('[aria-label="Undo"]').disabled), false);
    // The red outline is on the canvas now.
    const red = await ui.session.execute(() => {
      const canvas = document.querySelector('[data-testid="annotation-canvas"]');
      const pixel = canvas.getContext('2d').getImageData(256 - 150, 160, 1, 1).data;
      return pixel[0] > 200 && pixel[1] < 100;
    });
    assert.equal(red, true);
    // The picture holds the whole window (the screen's pixels hold no more of it).
    assert.deepEqual(pngSize(readFileSync(await ui.screenshot('annotation'))), { width: 640, height: 520 });
    const since = (await service.requests({ bodies: false })).at(-1)?.seq ?? 0;
    await ui.click('button', 'Save');
    await ui.session.waitFor(() => !document.querySelector('[data-testid="annotation-view"]'), { what: 'the editor to close after saving' });
    const [upload] = await service.waitFor({ method: 'POST', path: '/api/v1/capture-file', since });
    assert.deepEqual(pngSize(Buffer.from(upload.json.content_base64, 'base64')), { width: 2880, height: 1800 });
    await ui.waitForSize(320, 500);
  });
});
