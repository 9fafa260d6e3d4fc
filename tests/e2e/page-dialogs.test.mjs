// The page's alert, confirm and prompt in the real window: the program's own
// dialog, titled with the product's name and wholly on the screen, answered
// with the keyboard as a user does; and the panel keeping up with a save made
// through it: the Recent list and the count show the saved link.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

import { DEFAULT_KEY, start as startFakeService } from '../fake-service/client.mjs';
import { newUser } from './lib/program.mjs';
import { openUi, seedSettings } from './lib/ui.mjs';

describe("the page's dialogs", () => {
  let service;
  let ui;

  before(async () => {
    service = await startFakeService({ quiet: true });
    const user = newUser();
    Object.assign(user.env, service.env());
    seedSettings(user);
    ui = await openUi(user);
    await ui.session.executeAsync((key, done) => window.__SHOTHARBOR_BRIDGE__.invoke('save_api_key', { apiKey: key }).then(done, done), DEFAULT_KEY);
    await ui.find('header span', '5 items');
  });

  after(async () => {
    await ui?.close();
    await service?.stop();
  });

  const READ = Symbol('read the dialog');

  // Asks from a timer, so the script returns before the page waits on the
  // dialog; answers what the page got back (an alert's end as "closed") and
  // what the dialog read (when asked to, with READ first: that takes a while).
  async function ask([kind, ...args], ...keys) {
    const read = keys[0] === READ;
    if (read) keys.shift();
    await ui.session.execute(
      (kind, args) => {
        window.__answered = undefined;
        setTimeout(() => {
          const value = window[kind](...args);
          window.__answered = { value: kind === 'alert' ? 'closed' : value };
        }, 0);
      },
      kind,
      args,
    );
    const dialog = await ui.pageDialog();
    assert.equal(dialog.title, 'ShotHarbor');
    const text = read ? ui.dialogText(dialog) : null;
    await ui.answerDialog(dialog, ...keys);
    const { value } = await ui.session.waitFor(() => window.__answered, { what: 'the answer' });
    return { value: value ?? null, text, placement: dialog.placement };
  }

  test('a prompt shows its message and default; OK gives what is typed, Cancel gives null', async () => {
    const shown = await ask(['prompt', 'Name the capture:', 'Untitled'], READ, 'Return');
    assert.match(shown.text, /Name the capture:/);
    assert.equal(shown.value, 'Untitled');
    assert.equal((await ask(['prompt', 'Name the capture:', 'Untitled'], 'ctrl+a', { type: 'Roadmap draft' }, 'Return')).value, 'Roadmap draft');
    assert.equal((await ask(['prompt', 'Name the capture:', 'Untitled'], { type: 'never sent' }, 'Escape')).value, null);
  });

  test('a confirm answers true for OK and false for Cancel; an alert is closed with OK', async () => {
    const confirmed = await ask(['confirm', 'Delete this capture?'], READ, 'Return');
    assert.match(confirmed.text, /Delete this capture\?/);
    assert.equal(confirmed.value, true);
    assert.equal((await ask(['confirm', 'Delete this capture?'], 'Escape')).value, false);
    const alerted = await ask(['alert', 'Saved to your library.'], READ, 'Return');
    assert.match(alerted.text, /Saved to your library\./);
    assert.equal(alerted.value, 'closed');
  });

  test('a message is shown whole: past a NUL, and a very long line wrapped within the screen', async () => {
    const withNul = await ask(['confirm', 'Delete "report.pdf\u0000 draft" from your library?'], READ, 'Return');
    assert.match(withNul.text, /draft" from your library\?/);
    assert.equal(withNul.value, true);

    const line = `Saved ${'https://example.com/' + 'a'.repeat(400)} and then the last words.`;
    const long = await ask(['alert', line], READ, 'Return');
    assert.match(long.text, /and then the last words\./);
    const screen = ui.screenSize();
    const { left, top, width, height } = long.placement;
    assert.ok(left >= 0 && top >= 0 && left + width <= screen.width && top + height <= screen.height, JSON.stringify({ screen, placement: long.placement }));
  });

  test('Save Link with the panel at the screen\'s right edge: the dialog lies wholly on the screen; Recent shows the link', async () => {
    const { width } = ui.screenSize();
    execFileSync('xdotool', ['windowmove', '--sync', ui.windowId(), String(width - 320), '0']);
    const tile = await ui.find('button', 'Save Link', { exact: false });
    ui.parkPointer();
    await ui.session.command('POST', `/element/${tile}/click`, {});
    const dialog = await ui.pageDialog();
    assert.equal(dialog.title, 'ShotHarbor');
    const screen = ui.screenSize();
    const { left, top, width: w, height: h } = dialog.placement;
    assert.ok(left >= 0 && top >= 0 && left + w <= screen.width && top + h <= screen.height, `the dialog is not wholly on the screen: ${JSON.stringify({ screen, dialog })}`);
    assert.match(ui.dialogText(dialog), /Enter URL to save:/);
    await ui.answerDialog(dialog, { type: '  https://example.com/just-saved  ' }, 'Return');

    const [saved] = await service.waitFor({ method: 'POST', path: '/api/v1/items' });
    assert.equal(saved.json.source_url, 'https://example.com/just-saved');
    // Read again from the service after the save: the new item, and the count.
    await ui.find('[data-testid="recent-list"] li', 'https://example.com/just-saved', { exact: false });
    await ui.find('header span', '6 items');
    await ui.screenshot('panel-after-save');
  });

  test('Save Link cancelled saves nothing', async () => {
    const [last] = (await service.requests({ bodies: false })).slice(-1);
    const tile = await ui.find('button', 'Save Link', { exact: false });
    await ui.session.command('POST', `/element/${tile}/click`, {});
    await ui.answerDialog(await ui.pageDialog(), 'Escape');
    await ui.find('header span', '6 items');
    assert.deepEqual(await service.requests({ method: 'POST', since: last.seq, bodies: false }), []);
  });
});
