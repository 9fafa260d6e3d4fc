// The sign-in listener of the real program under what any local process may
// send it: deeply nested JSON must not cost memory, and idle or slowly
// dripping connections, or another user's flood of them, must not keep the
// page's callback from being read. Prints the figures it measures.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { connect } from 'node:net';

import { DEFAULT_KEY, followConnectPage, start as startFakeService } from '../fake-service/client.mjs';
import { installRecordingOpener } from './lib/opener.mjs';
import { openWindow } from './lib/webdriver.mjs';
import { newUser, readLog, sleep } from './lib/program.mjs';
import { floodAsOtherUser, otherUserAvailable } from './lib/other_user.mjs';

const residentKiB = (pid) => Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

async function post(url, body) {
  const response = await fetch(url, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body,
    signal: AbortSignal.timeout(30_000),
  });
  await response.arrayBuffer();
  return response.status;
}

// Connects and waits until the connection is up; answers the socket.
function open(port) {
  return new Promise((done, fail) => {
    const socket = connect({ host: '127.0.0.1', port }, () => done(socket));
    socket.on('error', fail);
  });
}

describe('sign-in listener under hostile local clients', () => {
  let service;
  let window;
  let user;
  let connectUrl;
  let callback;
  let state;
  let openedUrl;
  before(async () => {
    service = await startFakeService({ quiet: true });
    user = newUser();
    Object.assign(user.env, service.env());
    openedUrl = installRecordingOpener(user);
    window = await openWindow(user.env);
    await window.invoke('disconnect'); // the Secret Service is shared by every test user
    assert.deepEqual(await window.invoke('open_connect_page'), { ok: true, value: null });
    connectUrl = new URL(await openedUrl());
    callback = connectUrl.searchParams.get('callback');
    state = connectUrl.searchParams.get('state');
  });
  after(async () => {
    await window?.close();
    await service?.stop();
  });

  test('a 65,000-deep JSON array is refused without the program growing by 20 MB', async (t) => {
    const pid = Number(readFileSync(user.pidFile, 'utf8').trim());
    const deep = '['.repeat(65_000);
    // The floor: a small refused post.
    let before = residentKiB(pid);
    assert.equal(await post(callback, JSON.stringify({ state: 'not-the-state', apiKey: 'k' })), 403);
    const floor = residentKiB(pid) - before;

    // Without the state the body is not read at all; with it the reader
    // stops at its nesting limit.
    before = residentKiB(pid);
    assert.equal(await post(callback, deep), 403);
    const withoutState = residentKiB(pid) - before;
    const withState = `{"state":"${state}","apiKey":"k","x":${deep}`;
    assert.ok(withState.length <= 65_536);
    before = residentKiB(pid);
    assert.equal(await post(callback, withState), 400);
    const grown = residentKiB(pid) - before;
    t.diagnostic(
      `resident growth: small refused post ${floor} KiB (floor), 65,000-deep array ${withoutState} KiB ` +
        `without the state, ${grown} KiB with the state`,
    );
    assert.ok(withoutState < 20 * 1024, `${withoutState} KiB`);
    assert.ok(grown < 20 * 1024, `${grown} KiB`);
    assert.equal((await window.invoke('get_app_state')).value.connected, false);
  });

  test('the callback completes within 5 s while 100 idle and 100 slow connections are held', async (t) => {
    const port = Number(new URL(callback).port);
    const held = [];
    const timers = [];
    try {
      for (let i = 0; i < 100; i++) held.push(await open(port));
      const request = 'POST /auth HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n';
      for (let i = 0; i < 100; i++) {
        const socket = await open(port);
        held.push(socket);
        let sent = 0;
        socket.write(request[sent++]);
        timers.push(setInterval(() => socket.write(request[sent++ % request.length]), 2_000));
      }
      for (const socket of held) socket.on('error', () => {});
      await sleep(500);

      const started = performance.now();
      const answer = await followConnectPage(`${connectUrl}&mode=fetch&key=${DEFAULT_KEY}`, { timeoutMs: 30_000 });
      const took = performance.now() - started;
      const stillOpen = held.filter((s) => !s.destroyed && s.readyState === 'open').length;
      t.diagnostic(`callback answered ${answer.status} after ${Math.round(took)} ms with ${stillOpen} of 200 held`);
      assert.equal(answer.status, 200);
      assert.ok(took < 5_000, `${took} ms`);

      let connected = false;
      for (let i = 0; i < 50 && !connected; i++) {
        connected = (await window.invoke('get_app_state')).value.connected;
        if (!connected) await sleep(100);
      }
      assert.equal(connected, true);
    } finally {
      for (const timer of timers) clearInterval(timer);
      for (const socket of held) socket.destroy();
    }
  });

  test("another user's flood of 200 connections a second is closed at once and holds no callback off", {
    skip: !otherUserAvailable && 'needs root and setpriv to connect as another user',
  }, async (t) => {
    assert.deepEqual(await window.invoke('open_connect_page'), { ok: true, value: null });
    let page = await openedUrl();
    for (let i = 0; i < 100 && page === connectUrl.href; i++) {
      await sleep(100);
      page = await openedUrl();
    }
    assert.notEqual(page, connectUrl.href, 'a second sign-in page was opened');
    const port = Number(new URL(new URL(page).searchParams.get('callback')).port);

    const flood = floodAsOtherUser(port, { perSecond: 200, holdMs: 10_000 });
    let answer;
    let took;
    let figures;
    try {
      await sleep(2_000); // the flood under way
      const started = performance.now();
      answer = await followConnectPage(`${page}&mode=fetch&key=${DEFAULT_KEY}`, { timeoutMs: 30_000 });
      took = performance.now() - started;
    } finally {
      figures = await flood.stop();
    }
    t.diagnostic(
      `callback answered ${answer.status} after ${Math.round(took)} ms; the flood opened ${figures.opened} ` +
        `connections, ${figures.closedWithin1s} closed on it within 1 s`,
    );
    assert.equal(answer.status, 200);
    assert.ok(took < 5_000, `${took} ms`);
    // Held and read, they would stay open 10 s each.
    assert.ok(figures.opened > 100, `${figures.opened} opened`);
    assert.ok(figures.closedWithin1s > figures.opened / 2, JSON.stringify(figures));
    // Told once, counted, as the attempt ends.
    const COUNTED = /WARN \S+: connect callback connections not of our user closed other_users=(\d+) unowned=(\d+)/g;
    const byOthers = () => [...readLog(user).matchAll(COUNTED)].filter((line) => Number(line[1]) > 0);
    let told = byOthers();
    for (let i = 0; i < 100 && told.length === 0; i++) {
      await sleep(100);
      told = byOthers();
    }
    assert.equal(told.length, 1, readLog(user));
    const [, others, unowned] = told[0].map(Number);
    assert.ok(others + unowned >= figures.opened / 2 && others > 0, JSON.stringify({ others, unowned, figures }));
  });
});
