// The fake service itself: scripted answers, recording, key checks, the
// default answers later tests lean on, the data folder, and the sign-in page.

import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { createServer, request as httpRequest } from 'node:http';
import { connect, createServer as createNetServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { runInNewContext } from 'node:vm';

import { DEFAULT_KEY, followConnectPage, start } from './client.mjs';

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const AUTH = { authorization: `Bearer ${DEFAULT_KEY}` };

// One HTTP/1.1 exchange over a plain socket, so a test sees the exact header
// lines and body bytes, and can send what fetch would not (repeated headers).
function rawExchange(url, lines, body = Buffer.alloc(0), { timeoutMs = 10_000 } = {}) {
  const { hostname, port } = new URL(url);
  return new Promise((done, fail) => {
    const socket = connect(Number(port), hostname);
    const chunks = [];
    const timer = setTimeout(() => {
      socket.destroy();
      fail(new Error(`no complete answer within ${timeoutMs} ms`));
    }, timeoutMs);
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('error', (error) => {
      clearTimeout(timer);
      fail(error);
    });
    socket.on('close', () => {
      clearTimeout(timer);
      const all = Buffer.concat(chunks);
      const end = all.indexOf('\r\n\r\n');
      if (end === -1) return fail(new Error(`no answer head: ${JSON.stringify(all.toString('latin1'))}`));
      const [statusLine, ...headerLines] = all.subarray(0, end).toString('latin1').split('\r\n');
      const headers = headerLines.map((line) => {
        const at = line.indexOf(':');
        return [line.slice(0, at).toLowerCase(), line.slice(at + 1).trim()];
      });
      done({ status: Number(statusLine.split(' ')[1]), statusLine, headers, body: all.subarray(end + 4) });
    });
    const head = [...lines, `Host: ${hostname}:${port}`, `Content-Length: ${body.length}`, 'Connection: close'];
    socket.write(`${head.join('\r\n')}\r\n\r\n`);
    socket.end(body);
  });
}

const header = (answer, name) => answer.headers.filter(([n]) => n === name).map(([, v]) => v);

// A request whose progress the test watches step by step.
function watchedRequest(url, { method = 'GET', headers = {}, body } = {}) {
  const events = { response: null, chunks: [], error: null, ended: false };
  const req = httpRequest(url, { method, headers, agent: false });
  const settled = new Promise((done) => {
    req.on('response', (res) => {
      events.response = res;
      res.on('data', (chunk) => events.chunks.push(chunk));
      res.on('end', () => {
        events.ended = true;
        done();
      });
      res.on('error', (error) => {
        events.error = error;
        done();
      });
      res.on('aborted', () => {
        events.error ??= new Error('aborted');
      });
    });
    req.on('error', (error) => {
      events.error = error;
      done();
    });
    req.on('close', () => setTimeout(done, 50));
  });
  req.end(body);
  return { req, events, settled };
}

async function bounded(promise, ms, what) {
  let timer;
  const limit = new Promise((_, fail) => {
    timer = setTimeout(() => fail(new Error(`${what} did not happen within ${ms} ms`)), ms);
  });
  try {
    return await Promise.race([promise, limit]);
  } finally {
    clearTimeout(timer);
  }
}

describe('the fake service', () => {
  let service;
  before(async () => {
    service = await start();
  });
  after(async () => {
    await service?.stop();
  });
  beforeEach(async () => {
    await service.reset();
  });

  describe('scripted answers', () => {
    const cases = [
      {
        name: 'a status with a JSON body, without any key, keeps the CORS header',
        script: { method: 'GET', path: '/api/v1/stats', status: 500, body: { error: 'database down' } },
        request: ['GET /api/v1/stats HTTP/1.1'],
        check(answer) {
          assert.equal(answer.status, 500);
          assert.deepEqual(header(answer, 'content-type'), ['application/json']);
          assert.deepEqual(header(answer, 'access-control-allow-origin'), ['*']);
          assert.equal(answer.body.toString(), '{"error":"database down"}');
        },
      },
      {
        name: 'a header given twice is sent twice, in order',
        script: { path: '/api/v1/capabilities', status: 429, headers: { 'Retry-After': ['120', '5'] } },
        request: ['GET /api/v1/capabilities HTTP/1.1'],
        check(answer) {
          assert.equal(answer.status, 429);
          assert.deepEqual(header(answer, 'retry-after'), ['120', '5']);
          assert.deepEqual(header(answer, 'content-length'), ['0']);
        },
      },
      {
        name: 'a text body in the character set its content type names',
        script: {
          method: 'POST',
          path: '/api/v1/items',
          status: 403,
          headers: { 'content-type': 'application/json; charset=iso-8859-1' },
          body: '{"error":"Accès refusé: plan Basique"}',
          encoding: 'latin1',
        },
        request: ['POST /api/v1/items HTTP/1.1'],
        check(answer) {
          assert.equal(answer.status, 403);
          assert.deepEqual(header(answer, 'content-type'), ['application/json; charset=iso-8859-1']);
          assert.deepEqual(answer.body, Buffer.from('{"error":"Accès refusé: plan Basique"}', 'latin1'));
          assert.ok(answer.body.includes(0xe8), 'è is one latin-1 byte');
        },
      },
      {
        name: 'raw bytes, such as UTF-16 with a byte-order mark',
        script: {
          path: '/api/v1/ask',
          status: 400,
          headers: { 'content-type': 'application/json; charset=utf-16' },
          bodyBase64: Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from('{"error":"ü"}', 'utf16le')]).toString(
            'base64',
          ),
        },
        request: ['POST /api/v1/ask HTTP/1.1'],
        check(answer) {
          assert.deepEqual(answer.body.subarray(0, 2), Buffer.from([0xff, 0xfe]));
          assert.equal(answer.body.subarray(2).toString('utf16le'), '{"error":"ü"}');
        },
      },
      {
        name: 'an empty answer without any content type',
        script: { path: '/api/v1/context', status: 404, headers: { 'content-type': null } },
        request: ['GET /api/v1/context?limit=20 HTTP/1.1'],
        check(answer) {
          assert.equal(answer.status, 404);
          assert.deepEqual(header(answer, 'content-type'), []);
          assert.equal(answer.body.length, 0);
        },
      },
      {
        name: 'an HTML error page, a status without a standard reason, a reason of its own',
        script: [
          { path: '/a', status: 403, headers: { 'content-type': 'text/html' }, body: '<html><b>blocked</b></html>' },
          { path: '/b', status: 599 },
          { path: '/c', status: 502, statusMessage: 'Upstream Gone' },
        ],
        request: ['GET /a HTTP/1.1'],
        async check(answer) {
          assert.equal(answer.status, 403);
          assert.equal(answer.body.toString(), '<html><b>blocked</b></html>');
          assert.equal((await rawExchange(service.url, ['GET /b HTTP/1.1'])).status, 599);
          assert.equal((await rawExchange(service.url, ['GET /c HTTP/1.1'])).statusLine, 'HTTP/1.1 502 Upstream Gone');
        },
      },
      {
        name: 'a redirect is only an answer: the fake never follows anything',
        script: { path: '/api/v1/capabilities', status: 302, headers: { location: 'http://127.0.0.2:9/elsewhere' } },
        request: ['GET /api/v1/capabilities HTTP/1.1', `Authorization: Bearer ${DEFAULT_KEY}`],
        check(answer) {
          assert.equal(answer.status, 302);
          assert.deepEqual(header(answer, 'location'), ['http://127.0.0.2:9/elsewhere']);
        },
      },
    ];
    for (const { name, script, request, check } of cases) {
      test(name, async () => {
        await service.script(script);
        await check(await rawExchange(service.url, request));
      });
    }

    test('scripts match in the order added, each for its number of uses, then the default answers', async () => {
      await service.script(
        { path: '/api/v1/capabilities', status: 500, times: 1 },
        { path: '/api/v1/capabilities', status: 503, times: 1 },
      );
      const statuses = [];
      for (let i = 0; i < 3; i++) {
        statuses.push((await fetch(`${service.url}/api/v1/capabilities`, { headers: AUTH })).status);
      }
      assert.deepEqual(statuses, [500, 503, 200]);
      const scripts = await service.scripts();
      assert.deepEqual(
        scripts.map(({ hits, remaining }) => ({ hits, remaining })),
        [
          { hits: 1, remaining: 0 },
          { hits: 1, remaining: 0 },
        ],
      );
      const answers = await service.requests({ bodies: false });
      assert.deepEqual(
        answers.map((r) => r.answer.scriptId),
        [scripts[0].id, scripts[1].id, null],
      );
    });

    test('a script matches by method, by path prefix, and by query when its path has one', async () => {
      await service.script(
        { method: 'delete', path: '/api/v1/items/*', status: 500, body: { error: 'busy' } },
        { path: '/api/v1/context?limit=5', status: 418 },
      );
      const cases = [
        ['DELETE', '/api/v1/items/any-id', 500],
        ['DELETE', '/api/v1/items/5b0e8a62-3f4d-4c1a-9e27-8d6f1a2b3c41', 500],
        ['POST', '/api/v1/items/any-id/voice-segment', 404],
        ['GET', '/api/v1/context?limit=5', 418],
        ['GET', '/api/v1/context?limit=20', 200],
      ];
      for (const [method, path, status] of cases) {
        const answer = await fetch(service.url + path, { method, headers: AUTH });
        assert.equal(answer.status, status, `${method} ${path}`);
      }
    });

    test('a script that is not valid is refused with a reason and changes nothing', async () => {
      const bad = [
        { path: '/x', behaviour: 'explode' },
        { path: 'no-slash' },
        { path: '/x', status: 42 },
        { path: '/x', body: 'a', bodyBase64: 'YQ==' },
        { path: '/x', headers: { 'x-a': { nested: true } } },
      ];
      for (const script of bad) {
        await assert.rejects(service.script(script), (error) => error.status === 400 && error.value.error.length > 0);
      }
      assert.deepEqual(await service.scripts(), []);
    });
  });

  describe('slow, stalled and dropped answers', () => {
    test('a delay holds back an answer already recorded; "default" then answers as usual', async () => {
      await service.script({ path: '/api/v1/capabilities', behaviour: 'default', delayMs: 600 });
      const begin = performance.now();
      const signal = AbortSignal.timeout(10_000);
      const answer = fetch(`${service.url}/api/v1/capabilities`, { headers: AUTH, signal });
      await service.waitFor({ path: '/api/v1/capabilities', timeoutMs: 5_000 });
      const early = await Promise.race([answer.then(() => 'answered'), sleep(100).then(() => 'waiting')]);
      assert.equal(early, 'waiting');
      const response = await answer;
      assert.ok(performance.now() - begin >= 580, 'the answer came before its delay');
      assert.equal(response.status, 200);
      assert.deepEqual(await response.json(), {
        tier: 'pro',
        capture: { snap_page: true, save_link: true, add_file: true, drop_audio: true },
      });
    });

    test('a stall never answers, and a reset ends the held connection', async () => {
      await service.script({ method: 'POST', path: '/api/v1/capture-file', behaviour: 'stall' });
      const watched = watchedRequest(`${service.url}/api/v1/capture-file`, {
        method: 'POST',
        headers: { ...AUTH, 'content-type': 'application/json' },
        body: '{"filename":"a.png"}',
      });
      const [seen] = await service.waitFor({ method: 'POST', path: '/api/v1/capture-file', timeoutMs: 5_000 });
      assert.equal(seen.body, '{"filename":"a.png"}');
      assert.deepEqual(seen.answer, { behaviour: 'stall', scriptId: 1, status: null });
      await sleep(300);
      assert.equal(watched.events.response, null, 'a stalled request got an answer');
      await service.reset();
      await bounded(watched.settled, 5_000, 'the end of the stalled connection');
      assert.equal(watched.events.response, null);
      assert.ok(watched.events.error, 'the held connection ended without an error');
    });

    test('stallAfterHeaders sends the status, the headers and part of the body, then nothing more', async () => {
      await service.script({
        path: '/api/v1/stats',
        behaviour: 'stallAfterHeaders',
        status: 200,
        body: { total_items: 12, storage_used: 1000 },
        partialBytes: 5,
      });
      const watched = watchedRequest(`${service.url}/api/v1/stats`, { headers: AUTH });
      await bounded(
        (async () => {
          while (watched.events.chunks.length === 0) await sleep(20);
        })(),
        5_000,
        'the first body bytes',
      );
      assert.equal(watched.events.response.statusCode, 200);
      const whole = '{"total_items":12,"storage_used":1000}';
      assert.equal(watched.events.response.headers['content-length'], String(whole.length));
      await sleep(300);
      assert.equal(Buffer.concat(watched.events.chunks).toString(), '{"tot');
      assert.equal(watched.events.ended, false, 'the stalled body ended');
      await service.reset();
      await bounded(watched.settled, 5_000, 'the end of the stalled body');
      assert.equal(watched.events.ended, false);
    });

    test('cut sends the status, the headers and part of the body, then closes', async () => {
      await service.script({ method: 'POST', path: '/api/v1/items', behaviour: 'cut', status: 201, body: { id: 'stored' }, partialBytes: 4 });
      const watched = watchedRequest(`${service.url}/api/v1/items`, { method: 'POST', headers: AUTH, body: '{}' });
      await bounded(watched.settled, 5_000, 'the end of the cut answer');
      assert.equal(watched.events.response.statusCode, 201);
      assert.equal(watched.events.response.headers['content-length'], String('{"id":"stored"}'.length));
      assert.equal(Buffer.concat(watched.events.chunks).toString(), '{"id');
      assert.equal(watched.events.ended, false, 'the cut body ended as if whole');
      assert.ok(watched.events.error, 'the cut body was not reported');
      const [seen] = await service.requests({ path: '/api/v1/items' });
      assert.deepEqual(seen.answer, { behaviour: 'cut', scriptId: 1, status: 201 });
    });

    test('a drop closes the connection without any answer', async () => {
      await service.script({ method: 'POST', path: '/api/v1/items', behaviour: 'drop', delayMs: 50 });
      await assert.rejects(
        rawExchange(service.url, ['POST /api/v1/items HTTP/1.1'], Buffer.from('{}')),
        /no answer head/,
      );
      const [seen] = await service.requests({ path: '/api/v1/items' });
      assert.equal(seen.answer.behaviour, 'drop');
      assert.equal(seen.answer.status, null);
    });

    test('a trickle delivers the whole body in many pieces', async () => {
      const body = { answer: 'slowly but surely', cited_items: [] };
      await service.script({ path: '/api/v1/ask', behaviour: 'trickle', body, chunkBytes: 8, intervalMs: 20 });
      const watched = watchedRequest(`${service.url}/api/v1/ask`, { method: 'POST', headers: AUTH, body: '{}' });
      await bounded(watched.settled, 10_000, 'the end of the trickled body');
      assert.equal(watched.events.ended, true);
      assert.ok(watched.events.chunks.length > 1, 'the body came in one piece');
      assert.deepEqual(JSON.parse(Buffer.concat(watched.events.chunks).toString()), body);
    });
  });

  describe('recording', () => {
    test('every request is kept with its method, path and query, headers and body; admin calls are not', async () => {
      await fetch(`${service.url}/api/v1/context?limit=7&x=%20y`, { headers: AUTH });
      await fetch(`${service.url}/api/v1/ask`, {
        method: 'POST',
        headers: { ...AUTH, 'content-type': 'application/json' },
        body: '{"question":"  where is it? "}',
      });
      await service.scripts();
      const [context, ask] = await service.requests();
      assert.equal(context.method, 'GET');
      assert.equal(context.path, '/api/v1/context?limit=7&x=%20y');
      assert.equal(context.pathname, '/api/v1/context');
      assert.deepEqual(context.query, { limit: '7', x: ' y' });
      assert.equal(context.headers.authorization, `Bearer ${DEFAULT_KEY}`);
      assert.equal(context.bodySize, 0);
      assert.equal(ask.headers['content-type'], 'application/json');
      assert.equal(ask.body, '{"question":"  where is it? "}');
      assert.deepEqual(ask.json, { question: '  where is it? ' });
      assert.equal(ask.answer.status, 200);
      assert.equal((await service.requests()).length, 2);
    });

    test('a large upload is kept whole, with its size, hash and the decoded file it carries', async () => {
      const file = randomBytes(3 * 1024 * 1024 + 1);
      const body = Buffer.from(
        JSON.stringify({
          filename: 'big.bin',
          mime_type: 'application/octet-stream',
          content_base64: file.toString('base64'),
          title: 'big',
          source_url: null,
          is_private: false,
        }),
      );
      const answer = await fetch(`${service.url}/api/v1/capture-file`, {
        method: 'POST',
        headers: { ...AUTH, 'content-type': 'application/json' },
        body,
      });
      assert.equal(answer.status, 201);
      const [seen] = await service.requests({ bodies: false });
      assert.equal(seen.body, undefined);
      assert.equal(seen.bodySize, body.length);
      assert.equal(seen.bodySha256, sha256(body));
      assert.deepEqual(seen.payload, {
        field: 'content_base64',
        strictBase64: true,
        bytes: file.length,
        sha256: sha256(file),
      });
      assert.deepEqual(await service.body(seen.seq), body);
    });

    test('a body that is not UTF-8 comes back as base64', async () => {
      const bytes = Buffer.from([0x00, 0xff, 0xfe, 0x80]);
      await fetch(`${service.url}/api/v1/items/x/voice-segment`, { method: 'POST', headers: AUTH, body: bytes });
      const [seen] = await service.requests();
      assert.equal(seen.body, null);
      assert.equal(seen.bodyBase64, bytes.toString('base64'));
      assert.equal(seen.json, null);
    });

    test('requests filter by method, path and seq', async () => {
      for (const path of ['/api/v1/stats', '/api/v1/capabilities', '/api/v1/stats']) {
        await fetch(service.url + path, { headers: AUTH });
      }
      await fetch(`${service.url}/api/v1/stats`, { method: 'POST', headers: AUTH });
      const get = (filter) => service.requests(filter).then((list) => list.map((r) => r.seq));
      assert.deepEqual(await get({ path: '/api/v1/stats' }), [1, 3, 4]);
      assert.deepEqual(await get({ method: 'GET', path: '/api/v1/stats' }), [1, 3]);
      assert.deepEqual(await get({ path: '/api/v1/*', since: 2 }), [3, 4]);
    });

    test('waitFor answers once enough requests arrived, and fails with what arrived after its time', async () => {
      const waiting = service.waitFor({ method: 'POST', path: '/api/v1/items', count: 2, timeoutMs: 10_000 });
      for (let i = 0; i < 2; i++) {
        await fetch(`${service.url}/api/v1/items`, {
          method: 'POST',
          headers: { ...AUTH, 'content-type': 'application/json' },
          body: JSON.stringify({ type: 'text', title: `t${i}`, content_text: 'x', is_private: false }),
        });
      }
      const found = await waiting;
      assert.deepEqual(
        found.map((r) => r.json.title),
        ['t0', 't1'],
      );
      await assert.rejects(
        service.waitFor({ path: '/api/v1/ask', timeoutMs: 200 }),
        /Waited 200 ms for 1 matching requests; 0 arrived/,
      );
    });
  });

  describe('API keys', () => {
    test('only "Bearer" with one of the valid keys passes', async () => {
      const cases = [
        { name: 'no header', lines: [], status: 401, error: 'Missing API key' },
        { name: 'unknown key', lines: ['Authorization: Bearer nope'], status: 401, error: 'Invalid API key' },
        { name: 'another scheme', lines: [`Authorization: Basic ${DEFAULT_KEY}`], status: 401 },
        { name: 'the key alone', lines: [`Authorization: ${DEFAULT_KEY}`], status: 401 },
        {
          name: 'two headers',
          lines: [`Authorization: Bearer ${DEFAULT_KEY}`, `Authorization: Bearer ${DEFAULT_KEY}`],
          status: 401,
        },
        { name: 'the scheme in lower case', lines: [`authorization: bearer ${DEFAULT_KEY}`], status: 200 },
        { name: 'the valid key', lines: [`Authorization: Bearer ${DEFAULT_KEY}`], status: 200 },
      ];
      for (const { name, lines, status, error } of cases) {
        const answer = await rawExchange(service.url, ['GET /api/v1/capabilities HTTP/1.1', ...lines]);
        assert.equal(answer.status, status, name);
        if (error) assert.deepEqual(JSON.parse(answer.body.toString()), { error }, name);
      }
    });

    test('a new key set replaces the old one until a reset', async () => {
      await service.setKeys(['sh_rotated_1', 'sh_rotated_2']);
      const status = (key) =>
        fetch(`${service.url}/api/v1/stats`, { headers: { authorization: `Bearer ${key}` } }).then((r) => r.status);
      assert.equal(await status(DEFAULT_KEY), 401);
      assert.equal(await status('sh_rotated_2'), 200);
      await service.reset();
      assert.equal(await status(DEFAULT_KEY), 200);
      assert.equal(await status('sh_rotated_2'), 401);
    });
  });

  describe('default answers', () => {
    const post = (path, body) =>
      fetch(service.url + path, {
        method: 'POST',
        headers: { ...AUTH, 'content-type': 'application/json' },
        body: JSON.stringify(body),
      });
    const getJson = (path) => fetch(service.url + path, { headers: AUTH }).then((r) => r.json());

    test('a created item leads the recent items and counts in the statistics; deleted twice: 204, 404', async () => {
      const before = await getJson('/api/v1/stats');
      assert.equal(before.total_items, 5);
      assert.equal(before.storage_limit, 10737418240);
      const created = await post('/api/v1/items', {
        type: 'link',
        title: 'Docs',
        source_url: 'https://example.com/docs',
        is_private: true,
      });
      assert.equal(created.status, 201);
      const { id } = await created.json();
      const { items } = await getJson('/api/v1/context?limit=2');
      assert.equal(items.length, 2);
      assert.deepEqual(Object.keys(items[0]), ['id', 'title', 'type', 'created_at', 'source_url']);
      assert.equal(items[0].id, id);
      const afterward = await getJson('/api/v1/stats');
      assert.equal(afterward.total_items, 6);
      assert.equal(afterward.by_type.link, 2);
      assert.equal(afterward.items_this_week, before.items_this_week + 1);
      assert.ok(afterward.streak >= 1);
      const remove = () => fetch(`${service.url}/api/v1/items/${id}`, { method: 'DELETE', headers: AUTH });
      const first = await remove();
      assert.equal(first.status, 204);
      assert.equal((await first.arrayBuffer()).byteLength, 0);
      const second = await remove();
      assert.equal(second.status, 404);
      assert.deepEqual(await second.json(), { error: 'Item not found' });
    });

    test('malformed uploads and items are refused with 400 and a reason', async () => {
      const upload = {
        filename: 'shot.png',
        mime_type: 'image/png',
        content_base64: 'iVBORw0KGgo=',
        title: 'shot',
        source_url: null,
        is_private: false,
      };
      const cases = [
        ['/api/v1/capture-file', { ...upload, content_base64: 'iVBORw0KGgo' }, /base64/],
        ['/api/v1/capture-file', { ...upload, content_base64: 'iVBO\nRw0KGgo=' }, /base64/],
        ['/api/v1/capture-file', { ...upload, filename: undefined }, /filename/],
        ['/api/v1/capture-file', { ...upload, is_private: 'no' }, /is_private/],
        ['/api/v1/items', { type: 'link', title: 'no url', is_private: false }, /source_url/],
        ['/api/v1/items', { type: 'text', title: 'no text', is_private: false }, /content_text/],
        ['/api/v1/ask', {}, /question/],
        ['/api/v1/transcribe', { audio_base64: '', mime_type: 'audio/webm' }, /audio_base64/],
      ];
      for (const [path, body, reason] of cases) {
        const answer = await post(path, body);
        assert.equal(answer.status, 400, `${path} ${JSON.stringify(body)}`);
        assert.match((await answer.json()).error, reason);
      }
      assert.equal((await post('/api/v1/capture-file', upload)).status, 201);
    });

    test('ask cites library items and transcribe answers a transcript', async () => {
      const ask = await post('/api/v1/ask', { question: 'What did the design review decide?' });
      assert.equal(ask.status, 200);
      const answer = await ask.json();
      assert.match(answer.answer, /Design review — sprint 14/);
      assert.deepEqual(answer.cited_items[0], {
        id: '5b0e8a62-3f4d-4c1a-9e27-8d6f1a2b3c41',
        title: 'Design review — sprint 14',
        type: 'screenshot',
      });
      const transcript = await post('/api/v1/transcribe', { audio_base64: 'GkXfow==', mime_type: 'audio/webm' });
      assert.deepEqual(await transcript.json(), { text: 'What did I save about the design review?', language: 'en' });
    });

    test('unknown API paths are recorded and answered 404 until scripted; a double slash is no API path', async () => {
      const share = () =>
        fetch(`${service.url}/api/v1/items/abc/share`, { method: 'POST', headers: AUTH, body: 'audio' });
      const unscripted = await share();
      assert.equal(unscripted.status, 404);
      assert.deepEqual(await unscripted.json(), { error: 'Not found' });
      const link = { url: 'https://example.com/s/abc' };
      await service.script({ method: 'POST', path: '/api/v1/items/*/share', body: link });
      assert.deepEqual(await (await share()).json(), link);
      const lines = ['GET //api/v1/capabilities HTTP/1.1', `Authorization: Bearer ${DEFAULT_KEY}`];
      const doubled = await rawExchange(service.url, lines);
      assert.equal(doubled.status, 404);
      const seen = await service.requests({ bodies: false });
      assert.deepEqual(
        seen.map((r) => r.path),
        ['/api/v1/items/abc/share', '/api/v1/items/abc/share', '//api/v1/capabilities'],
      );
    });

    test('a browser preflight to the API is allowed', async () => {
      const answer = await fetch(`${service.url}/api/v1/voice-telemetry`, {
        method: 'OPTIONS',
        headers: {
          origin: 'shotharbor://localhost',
          'access-control-request-method': 'POST',
          'access-control-request-headers': 'authorization,content-type',
        },
      });
      assert.equal(answer.status, 204);
      assert.equal(answer.headers.get('access-control-allow-origin'), '*');
      assert.equal(answer.headers.get('access-control-allow-headers'), 'authorization,content-type');
      assert.match(answer.headers.get('access-control-allow-methods'), /POST/);
    });
  });

  describe('the sign-in page', () => {
    let listener;
    beforeEach(async () => {
      listener = await callbackListener('expected-state');
    });
    afterEach(async () => {
      await listener.close();
    });

    test('fetch mode: a wrong state first gets 403, then the page state gets 200, each after a preflight', async () => {
      const wrong = await followConnectPage(
        service.connectPageUrl({ callback: listener.url, state: 'expected-state', stateOverride: 'forged' }),
      );
      assert.equal(wrong.preflight.status, 204);
      assert.equal(wrong.status, 403);
      assert.match(wrong.body, /Invalid connect session/);
      const pageUrl = service.connectPageUrl({ callback: listener.url, state: 'expected-state' });
      const right = await followConnectPage(pageUrl);
      assert.equal(right.status, 200);
      assert.equal(right.readable, true);
      assert.match(right.body, /Connected to ShotHarbor/);
      assert.deepEqual(
        listener.received.map((r) => `${r.method} ${r.url}`),
        ['OPTIONS /auth', 'POST /auth', 'OPTIONS /auth', 'POST /auth'],
      );
      const post = listener.received[3];
      assert.equal(post.headers['content-type'], 'application/json');
      assert.equal(post.headers.origin, service.url);
      assert.deepEqual(JSON.parse(post.body), { state: 'expected-state', apiKey: DEFAULT_KEY });
    });

    test('form mode posts a form without a preflight, with the chosen key name, key and bases', async () => {
      const result = await followConnectPage(
        service.connectPageUrl({
          callback: listener.url,
          state: 'expected-state',
          mode: 'form',
          keyName: 'api_key',
          key: 'sh_other key+&',
          apiBase: service.url,
          webBase: 'http://localhost:5173',
        }),
      );
      assert.equal(result.preflight, null);
      assert.equal(result.status, 200);
      assert.equal(listener.received.length, 1);
      const [post] = listener.received;
      assert.equal(post.headers['content-type'], 'application/x-www-form-urlencoded');
      assert.deepEqual([...new URLSearchParams(post.body)], [
        ['state', 'expected-state'],
        ['api_key', 'sh_other key+&'],
        ['apiBase', service.url],
        ['webBase', 'http://localhost:5173'],
      ]);
    });

    test('a preflight the callback refuses stops the post, as a browser would', async () => {
      listener.refusePreflight = true;
      const pageUrl = service.connectPageUrl({ callback: listener.url, state: 'expected-state' });
      const result = await followConnectPage(pageUrl);
      assert.equal(result.blocked, true);
      assert.deepEqual(
        listener.received.map((r) => r.method),
        ['OPTIONS'],
      );
    });

    test('the page hands keys only to a loopback http callback', async () => {
      const cases = [
        [undefined, 'no callback'],
        ['not a url', 'not a URL'],
        ['https://127.0.0.1:1/auth', 'https'],
        ['http://evil.example/auth', 'another host'],
        ['http://127.0.0.1.evil.example/auth', 'a host that starts like loopback'],
      ];
      for (const [callback, name] of cases) {
        const answer = await fetch(service.connectPageUrl({ callback, state: 's' }));
        const html = await answer.text();
        assert.equal(answer.status, 400, name);
        assert.doesNotMatch(html, /connect-request|<form/, name);
      }
    });

    test('values from the query cannot break out of the page', async () => {
      const hostile = '"></script><script>alert(1)</script><input name="x';
      const pageUrl = service.connectPageUrl({
        callback: listener.url,
        state: hostile,
        mode: 'form',
        client: '<img src=x onerror=alert(1)>',
      });
      const html = await (await fetch(pageUrl)).text();
      assert.equal(html.match(/<script/g).length, 2, 'only the page’s own two script elements');
      assert.equal(html.match(/<input/g).length, 2, 'only the state and key fields');
      assert.doesNotMatch(html, /<img/);
      const result = await followConnectPage(pageUrl);
      assert.equal(result.status, 403);
      assert.equal(new URLSearchParams(listener.received[0].body).get('state'), hostile);
    });

    test('the page’s own script sends the key and shows the callback’s answer', async () => {
      const pageUrl = service.connectPageUrl({ callback: listener.url, state: 'expected-state' });
      const page = pageDocument(await (await fetch(pageUrl)).text());
      runInNewContext(page.script, { document: page.document, fetch });
      await bounded(
        (async () => {
          while (page.document.body.dataset.result === 'pending') await sleep(20);
        })(),
        5_000,
        'the page showing the callback answer',
      );
      assert.equal(page.document.body.dataset.result, 'accepted');
      assert.equal(page.element('callback-status').textContent, '200');
      assert.match(page.element('callback-body').textContent, /Connected to ShotHarbor/);
      assert.equal(page.element('callback-page').srcdoc, page.element('callback-body').textContent);
      const [post] = listener.received;
      assert.deepEqual(JSON.parse(post.body), { state: 'expected-state', apiKey: DEFAULT_KEY });

      const waiting = pageDocument(await (await fetch(`${pageUrl}&mode=form&auto=0`)).text());
      runInNewContext(waiting.script, { document: waiting.document, fetch });
      assert.equal(waiting.element('connect-form').submitted, false, 'auto=0 submitted on load');
      waiting.element('connect-button').click();
      assert.equal(waiting.element('connect-form').submitted, true);
    });
  });

  test('the dashboard item page names the item', async () => {
    const found = await fetch(`${service.url}/dashboard/library/item/5b0e8a62-3f4d-4c1a-9e27-8d6f1a2b3c41`);
    assert.equal(found.status, 200);
    assert.match(await found.text(), /Design review — sprint 14/);
    assert.equal((await fetch(`${service.url}/dashboard/library/item/nope`)).status, 404);
  });
});

// A stand-in for the desktop program's loopback callback: the same CORS
// answers, 403 for a foreign state, 200 for the expected one.
function callbackListener(expectedState) {
  const listener = { received: [], refusePreflight: false };
  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString();
      listener.received.push({ method: req.method, url: req.url, headers: req.headers, body });
      const cors = {
        'access-control-allow-origin': '*',
        'access-control-allow-methods': 'POST, OPTIONS',
        'access-control-allow-headers': 'Content-Type',
        connection: 'close',
      };
      const answer = (status, text, type = 'text/html; charset=utf-8') => {
        res.writeHead(status, { ...(listener.refusePreflight ? {} : cors), 'content-type': type });
        res.end(text);
      };
      if (req.method === 'OPTIONS') return answer(204, '', 'text/plain');
      if (req.method !== 'POST' || req.url !== '/auth') return answer(404, 'Not found', 'text/plain');
      const type = req.headers['content-type'] ?? '';
      const payload = type.includes('application/json')
        ? JSON.parse(body)
        : Object.fromEntries(new URLSearchParams(body));
      if (payload.state !== expectedState) return answer(403, '<h1>Invalid connect session</h1>');
      answer(200, '<h1>Connected to ShotHarbor</h1>');
    });
  });
  return new Promise((done) => {
    server.listen(0, '127.0.0.1', () => {
      listener.url = `http://127.0.0.1:${server.address().port}/auth`;
      listener.close = () =>
        new Promise((closed) => {
          server.close(() => closed());
          server.closeAllConnections();
        });
      done(listener);
    });
  });
}

// Just enough of a document for the page's script: its elements by id.
function pageDocument(html) {
  const request = /<script type="application\/json" id="connect-request">([\s\S]*?)<\/script>/.exec(html)[1];
  const script = /<script>([\s\S]*?)<\/script>/.exec(html)[1];
  const elements = new Map();
  const element = (id) => {
    if (!elements.has(id)) {
      const listeners = [];
      elements.set(id, {
        textContent: id === 'connect-request' ? request : '',
        srcdoc: '',
        submitted: false,
        submit() {
          this.submitted = true;
        },
        addEventListener(type, fn) {
          listeners.push(fn);
        },
        click() {
          for (const fn of listeners) fn();
        },
      });
    }
    return elements.get(id);
  };
  const document = { getElementById: element, body: { dataset: { result: 'pending' } } };
  return { script, document, element };
}

describe('the fake service as its own program', () => {
  test('--port N listens on N and says so on its first line; closing its input ends it', async () => {
    const port = await new Promise((done) => {
      const probe = createNetServer().listen(0, '127.0.0.1', () => {
        const { port: free } = probe.address();
        probe.close(() => done(free));
      });
    });
    const service = await start({ port, quiet: true });
    try {
      assert.equal(service.url, `http://127.0.0.1:${port}`);
      const exited = new Promise((done) => service.child.once('exit', (code) => done(code)));
      service.child.stdin.end();
      assert.equal(await bounded(exited, 5_000, 'the exit after stdin closed'), 0);
    } finally {
      await service.stop();
    }
  });

  test('--data-dir stores uploads as files and items in items.json, and keeps them across restarts', async () => {
    const dataDir = mkdtempSync(join(tmpdir(), 'shotharbor-fake-'));
    try {
      const file = randomBytes(1000);
      let service = await start({ dataDir, keys: ['sh_dev'], quiet: true });
      let id;
      try {
        const answer = await fetch(`${service.url}/api/v1/capture-file`, {
          method: 'POST',
          headers: { authorization: 'Bearer sh_dev', 'content-type': 'application/json' },
          body: JSON.stringify({
            filename: '../../evil name.png',
            mime_type: 'image/png',
            content_base64: file.toString('base64'),
            title: 'evil name',
            source_url: null,
            is_private: false,
          }),
        });
        assert.equal(answer.status, 201);
        ({ id } = await answer.json());
      } finally {
        await service.stop();
      }
      assert.deepEqual(readdirSync(join(dataDir, 'files', id)), ['evil_name.png']);
      assert.deepEqual(readFileSync(join(dataDir, 'files', id, 'evil_name.png')), file);
      assert.equal(existsSync(join(dataDir, '..', 'evil name.png')), false);
      const stored = JSON.parse(readFileSync(join(dataDir, 'items.json'), 'utf8')).items;
      assert.equal(stored[0].id, id);
      assert.equal(stored[0].type, 'screenshot');

      service = await start({ dataDir, keys: ['sh_dev'], quiet: true });
      try {
        const { items } = await (
          await fetch(`${service.url}/api/v1/context?limit=1`, { headers: { authorization: 'Bearer sh_dev' } })
        ).json();
        assert.deepEqual(items, [{ id, title: 'evil name', type: 'screenshot', created_at: stored[0].created_at }]);
      } finally {
        await service.stop();
      }
    } finally {
      rmSync(dataDir, { recursive: true, force: true });
    }
  });
});

describe('voice notes', () => {
  let service;
  let dataDir;
  let fixtures;
  const post = (path, body, headers = AUTH) =>
    fetch(service.url + path, { method: 'POST', headers: { ...headers, 'content-type': 'application/json' }, body: JSON.stringify(body) });
  const createVoiceItem = async () => {
    const answer = await post('/api/v1/items', {
      type: 'voice',
      title: 'Quick Ask voice note',
      is_private: false,
      capture_context: { source: 'desktop', voice_recording_pending: true, timestamp: new Date().toISOString() },
    });
    assert.equal(answer.status, 201);
    return (await answer.json()).id;
  };
  const segmentBody = (index, bytes, mime = 'audio/mp4') => ({
    segment_index: index,
    mime_type: mime,
    content_base64: bytes.toString('base64'),
  });
  const manifestBody = (manifest) => ({ content_base64: Buffer.from(JSON.stringify(manifest)).toString('base64') });
  // Fragmented AAC in MP4, as the web view's recorder writes it.
  const tone = (name, seconds, frequency) => {
    const file = join(fixtures, name);
    const made = spawnSync('ffmpeg', [
      '-hide_banner', '-v', 'error', '-f', 'lavfi', '-i', `sine=frequency=${frequency}:duration=${seconds}`,
      '-c:a', 'aac', '-movflags', 'frag_keyframe+empty_moov', '-f', 'mp4', file,
    ]);
    assert.equal(made.status, 0, String(made.stderr));
    return readFileSync(file);
  };

  before(async () => {
    dataDir = mkdtempSync(join(tmpdir(), 'shotharbor-fake-voice-data-'));
    fixtures = mkdtempSync(join(tmpdir(), 'shotharbor-fake-voice-audio-'));
    service = await start({ dataDir, quiet: true });
  });
  after(async () => {
    await service?.stop();
    rmSync(dataDir, { recursive: true, force: true });
    rmSync(fixtures, { recursive: true, force: true });
  });
  beforeEach(async () => {
    await service.reset();
  });

  test('segments, manifest and finalisation make a note whose audio decodes in manifest order', async () => {
    const id = await createVoiceItem();
    const first = tone('first.m4a', 1, 440);
    const second = tone('second.m4a', 0.5, 880);
    // Out of order, and the first segment twice (a retried upload).
    const uploads = [];
    for (const [index, bytes] of [[1, second], [0, randomBytes(10)], [0, first]]) {
      const answer = await post(`/api/v1/items/${id}/voice-segment`, segmentBody(index, bytes));
      assert.equal(answer.status, 200);
      uploads.push(await answer.json());
    }
    assert.deepEqual(uploads[2], { path: join('files', id, 'voice-segment-0.m4a'), bytes: first.length });
    assert.deepEqual(readFileSync(join(dataDir, uploads[0].path)), second);
    assert.deepEqual(readFileSync(join(dataDir, uploads[2].path)), first);

    const manifest = {
      version: 1,
      mimeType: 'audio/mp4',
      segments: [
        { index: 0, path: uploads[2].path, bytes: first.length },
        { index: 1, path: uploads[0].path, bytes: second.length },
      ],
    };
    const stored = await post(`/api/v1/items/${id}/voice-manifest`, manifestBody(manifest));
    assert.equal(stored.status, 200);
    const { path } = await stored.json();
    assert.deepEqual(JSON.parse(readFileSync(join(dataDir, path), 'utf8')), manifest);
    const total = first.length + second.length;
    const finalized = await post(`/api/v1/items/${id}/finalize-recording`, { manifest_storage_path: path, total_bytes: total, manifest });
    assert.equal(finalized.status, 200);
    assert.equal(finalized.headers.get('access-control-allow-origin'), '*');

    const note = await service.voiceNote(id);
    assert.deepEqual(note.order, [0, 1]);
    assert.deepEqual(note.segments.map((s) => [s.index, s.bytes, s.uploads]), [[0, first.length, 2], [1, second.length, 1]]);
    assert.equal(note.finalized.total_bytes, total);
    assert.equal(note.item.voice_recording_pending, false);
    assert.equal(note.item.title, 'Quick Ask voice note');
    assert.deepEqual(await service.voiceAudio(id), Buffer.concat([first, second]));
    const wav = await service.voiceAudio(id, { wav: true });
    const seconds = (wav.length - 44) / (48_000 * 2);
    assert.ok(Math.abs(seconds - 1.5) < 0.1, `decoded ${seconds} s`);

    const removed = await fetch(`${service.url}/api/v1/items/${id}`, { method: 'DELETE', headers: AUTH });
    assert.equal(removed.status, 204);
    assert.equal(existsSync(join(dataDir, 'files', id)), false);
    await assert.rejects(service.voiceAudio(id), /404/);
  });

  test('malformed voice calls are refused with a reason', async () => {
    const id = await createVoiceItem();
    const audio = Buffer.from('not really audio');
    const uploaded = await (await post(`/api/v1/items/${id}/voice-segment`, segmentBody(0, audio))).json();
    const good = { version: 1, mimeType: 'audio/mp4', segments: [{ index: 0, path: uploaded.path, bytes: audio.length }] };
    const linkId = (await service.library())[1].id;
    const cases = [
      [`/api/v1/items/nope/voice-segment`, segmentBody(0, audio), 404, /Item not found/],
      [`/api/v1/items/${linkId}/voice-segment`, segmentBody(0, audio), 400, /not a voice note/],
      [`/api/v1/items/${id}/voice-segment`, segmentBody(-1, audio), 400, /segment_index/],
      [`/api/v1/items/${id}/voice-segment`, { ...segmentBody(0, audio), mime_type: ' ' }, 400, /mime_type/],
      [`/api/v1/items/${id}/voice-segment`, { ...segmentBody(0, audio), content_base64: 'bm90IHJl\nYWxseQ==' }, 400, /base64/],
      [`/api/v1/items/${id}/voice-manifest`, { content_base64: 'e30' }, 400, /base64/],
      [`/api/v1/items/${id}/voice-manifest`, { content_base64: Buffer.from('{').toString('base64') }, 400, /not JSON/],
      [`/api/v1/items/${id}/voice-manifest`, manifestBody({ ...good, version: 2 }), 400, /version/],
      [`/api/v1/items/${id}/voice-manifest`, manifestBody({ ...good, segments: [...good.segments, ...good.segments] }), 400, /sorted/],
      [`/api/v1/items/${id}/finalize-recording`, { manifest_storage_path: 'elsewhere', total_bytes: 1, manifest: good }, 400, /no uploaded manifest/],
      [`/api/v1/voice-telemetry`, { surface: 'desktop', t: 'now' }, 400, /event/],
      [`/api/v1/capture-telemetry`, { event: 'capture_record_start', t: 'now' }, 400, /surface/],
    ];
    for (const [path, body, status, reason] of cases) {
      const answer = await post(path, body);
      assert.equal(answer.status, status, `${path} ${JSON.stringify(body)}`);
      assert.match((await answer.json()).error, reason, path);
    }
    const { path } = await (await post(`/api/v1/items/${id}/voice-manifest`, manifestBody(good))).json();
    const missing = { ...good, segments: [{ index: 3, path: 'files/x/voice-segment-3.m4a', bytes: 1 }] };
    const answer = await post(`/api/v1/items/${id}/finalize-recording`, { manifest_storage_path: path, total_bytes: 1, manifest: missing });
    assert.equal(answer.status, 400);
    assert.match((await answer.json()).error, /Segment 3 was not uploaded/);
    const keyless = await post(`/api/v1/items/${id}/voice-segment`, segmentBody(0, audio), {});
    assert.equal(keyless.status, 401);
  });

  test('telemetry is recorded like every request, and voice calls fail as scripted', async () => {
    const event = { event: 'voice_record_start', hasNetwork: true, surface: 'desktop', t: '2024-05-14T09:21:07.000Z' };
    const answer = await post('/api/v1/voice-telemetry', event);
    assert.equal(answer.status, 204);
    assert.equal(answer.headers.get('access-control-allow-origin'), '*');
    const capture = { event: 'capture_recovery_shown', message: '2', surface: 'desktop', t: '2024-05-14T09:21:08.000Z' };
    assert.equal((await post('/api/v1/capture-telemetry', capture)).status, 204);
    const seen = await service.requests({ path: '/api/v1/*-telemetry' });
    assert.deepEqual(seen.map((r) => r.json), [event, capture]);

    const id = await createVoiceItem();
    await service.script({ method: 'POST', path: '/api/v1/items/*/voice-segment', status: 503, body: { error: 'Storage busy' }, times: 2 });
    const statuses = [];
    for (let attempt = 0; attempt < 3; attempt++) {
      statuses.push((await post(`/api/v1/items/${id}/voice-segment`, segmentBody(0, Buffer.from('abc')))).status);
    }
    assert.deepEqual(statuses, [503, 503, 200]);
    const note = await service.voiceNote(id);
    assert.deepEqual(note.segments.map((s) => [s.index, s.uploads]), [[0, 1]]);
  });
});
