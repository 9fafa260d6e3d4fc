#!/usr/bin/env node
// A stand-in for the ShotHarbor web service on 127.0.0.1: the API under
// /api/v1/ with bearer keys and believable default answers, the web origin's
// sign-in page, and admin endpoints under /__fake/ through which a test
// scripts answers (status, headers, body, delay, stall, dropped connection)
// and reads back every request it received. See README.md beside this file.
//
//   node tests/fake-service/server.mjs [--port N] [--data-dir DIR] [--key KEY]... [--quiet] [--exit-on-stdin-close]
//
// The first line on standard output is "listening http://127.0.0.1:<port>".

import { Buffer, isUtf8 } from 'node:buffer';
import { createHash, randomUUID } from 'node:crypto';
import { mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

import { connectPage, escapeHtml } from './connect-page.mjs';
import {
  DEFAULT_CAPABILITIES,
  DEFAULT_STORAGE_LIMIT,
  DEFAULT_TRANSCRIPT,
  askAnswer,
  contextItem,
  itemTypeForMime,
  libraryStats,
  nowText,
  seedItems,
} from './library.mjs';
import { createVoiceNotes } from './voice.mjs';

export const DEFAULT_KEYS = Object.freeze(['sh_test_fake_service_key']);

const BEHAVIOURS = new Set(['answer', 'default', 'stall', 'drop', 'stallAfterHeaders', 'cut', 'trickle', 'flood']);
const ENCODINGS = new Set(['utf8', 'latin1', 'utf16le', 'ascii']);
const MAX_WAIT_MS = 120_000;
const NO_BODY_STATUS = new Set([204, 304]);

const CORS_HEADERS = Object.freeze({ 'access-control-allow-origin': '*' });

function sha256(bytes) {
  return createHash('sha256').update(bytes).digest('hex');
}

// Standard base64 as the program must send it: the full alphabet, padded,
// no line breaks. Checked without a regular expression, as bodies reach
// tens of megabytes.
export function isStrictBase64(text) {
  if (text.length % 4 !== 0) return false;
  if (/[^A-Za-z0-9+/=]/.test(text)) return false;
  const pad = text.indexOf('=');
  if (pad === -1) return true;
  return pad >= text.length - 2 && /^=+$/.test(text.slice(pad));
}

function sleepHeld(ms, hold) {
  return new Promise((wake) => {
    if (ms <= 0) return wake();
    hold.wake = wake;
    hold.timer = setTimeout(wake, ms);
  });
}

// A request target split by hand: a path such as "//api/v1/x" must stay a
// path, which the URL parser would read as a host.
function splitTarget(target) {
  const at = target.indexOf('?');
  return at === -1 ? { pathname: target, search: '' } : { pathname: target.slice(0, at), search: target.slice(at + 1) };
}

// Script and filter paths: exact, with "*" standing for any run of
// characters (slashes too), and compared with the query when they hold a "?".
export function pathMatches(pattern, pathname, url) {
  const subject = pattern.includes('?') ? url : pathname;
  if (!pattern.includes('*')) return subject === pattern;
  const parts = pattern.split('*').map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
  return new RegExp(`^${parts.join('.*')}$`, 's').test(subject);
}

function methodMatches(pattern, method) {
  return !pattern || pattern === '*' || pattern.toUpperCase() === method.toUpperCase();
}

function integerIn(value, name, min, max) {
  if (!Number.isInteger(value) || value < min || value > max) throw new Error(`${name} must be an integer from ${min}`);
  return value;
}

export function normaliseScript(raw, id) {
  if (raw === null || typeof raw !== 'object' || Array.isArray(raw)) throw new Error('a script is a JSON object');
  const behaviour = raw.behaviour ?? 'answer';
  if (!BEHAVIOURS.has(behaviour)) throw new Error(`unknown behaviour ${JSON.stringify(behaviour)}`);
  if (typeof raw.path !== 'string' || !raw.path.startsWith('/')) throw new Error('path must be a text starting with /');
  if (raw.method !== undefined && typeof raw.method !== 'string') throw new Error('method must be a text');
  const script = {
    id,
    method: raw.method ?? '*',
    path: raw.path,
    behaviour,
    status: raw.status === undefined ? 200 : integerIn(raw.status, 'status', 100, 999),
    statusMessage: typeof raw.statusMessage === 'string' ? raw.statusMessage : undefined,
    delayMs: raw.delayMs === undefined ? 0 : integerIn(raw.delayMs, 'delayMs', 0, 3_600_000),
    remaining: raw.times === undefined || raw.times === null ? Infinity : integerIn(raw.times, 'times', 1, 1e9),
    partialBytes: raw.partialBytes === undefined ? 0 : integerIn(raw.partialBytes, 'partialBytes', 0, 1e12),
    floodBytes: raw.floodBytes === undefined ? 0 : integerIn(raw.floodBytes, 'floodBytes', 0, 1e12),
    chunkBytes: raw.chunkBytes === undefined ? 16 : integerIn(raw.chunkBytes, 'chunkBytes', 1, 1e12),
    intervalMs: raw.intervalMs === undefined ? 100 : integerIn(raw.intervalMs, 'intervalMs', 0, 3_600_000),
    hits: 0,
    headers: {},
    body: Buffer.alloc(0),
    given: raw,
  };
  if ('body' in raw && 'bodyBase64' in raw) throw new Error('give body or bodyBase64, not both');
  if ('bodyBase64' in raw) {
    if (typeof raw.bodyBase64 !== 'string') throw new Error('bodyBase64 must be a text');
    script.body = Buffer.from(raw.bodyBase64, 'base64');
    script.headers['content-type'] = 'application/octet-stream';
  } else if ('body' in raw) {
    if (typeof raw.body === 'string') {
      const encoding = raw.encoding ?? 'utf8';
      if (!ENCODINGS.has(encoding)) throw new Error(`encoding must be one of ${[...ENCODINGS].join(', ')}`);
      script.body = Buffer.from(raw.body, encoding);
      script.headers['content-type'] = 'text/plain; charset=utf-8';
    } else {
      script.body = Buffer.from(JSON.stringify(raw.body));
      script.headers['content-type'] = 'application/json';
    }
  }
  if (raw.headers !== undefined) {
    if (raw.headers === null || typeof raw.headers !== 'object' || Array.isArray(raw.headers)) {
      throw new Error('headers must be an object');
    }
    for (const [name, value] of Object.entries(raw.headers)) {
      const valid =
        value === null ||
        typeof value === 'string' ||
        typeof value === 'number' ||
        (Array.isArray(value) && value.every((v) => typeof v === 'string' || typeof v === 'number'));
      if (!valid) throw new Error(`header ${name} must be a text, a number, a list of them or null`);
      script.headers[name.toLowerCase()] = value;
    }
  }
  return script;
}

function publicScript(script) {
  return {
    id: script.id,
    ...script.given,
    behaviour: script.behaviour,
    remaining: script.remaining === Infinity ? null : script.remaining,
    hits: script.hits,
  };
}

// The request as a test reads it back. Bodies are kept whole; their size and
// hash let a test check a large upload without reading it.
function publicRecord(record, withBody) {
  const out = {
    seq: record.seq,
    at: record.at,
    method: record.method,
    path: record.path,
    pathname: record.pathname,
    query: record.query,
    httpVersion: record.httpVersion,
    headers: record.headers,
    rawHeaders: record.rawHeaders,
    complete: record.complete,
    bodySize: record.bodyBytes.length,
    bodySha256: record.bodySha256,
    payload: record.payload,
    answer: record.answer,
  };
  if (withBody) {
    if (isUtf8(record.bodyBytes)) {
      out.body = record.bodyBytes.toString('utf8');
    } else {
      out.body = null;
      out.bodyBase64 = record.bodyBytes.toString('base64');
    }
    out.json = record.json;
  }
  return out;
}

function parseJson(bytes) {
  if (bytes.length === 0 || !isUtf8(bytes)) return undefined;
  try {
    return JSON.parse(bytes.toString('utf8'));
  } catch {
    return undefined;
  }
}

// Base64 carried inside a JSON body (a file upload, a voice question):
// decoded size and hash, and whether it is the strict form.
function payloadOf(json) {
  if (json === null || typeof json !== 'object' || Array.isArray(json)) return null;
  for (const field of ['content_base64', 'audio_base64']) {
    if (typeof json[field] !== 'string') continue;
    const bytes = Buffer.from(json[field], 'base64');
    return { field, strictBase64: isStrictBase64(json[field]), bytes: bytes.length, sha256: sha256(bytes) };
  }
  return null;
}

// An upload's name as a file name inside the data folder: never a path.
export function safeFileName(name) {
  const last = name.split(/[/\\]/).pop() ?? '';
  const cleaned = last.replace(/[^A-Za-z0-9._-]/g, '_').replace(/^\.+/, '');
  return cleaned === '' ? 'upload.bin' : cleaned;
}

// The sign-in page's query may carry a key; the log line shows it masked.
function redactedPath(path) {
  return path.replace(/([?&](?:key|apiKey|api_key)=)[^&]*/g, '$1***');
}

function atomicWrite(path, text) {
  const temporary = `${path}.${process.pid}.tmp`;
  writeFileSync(temporary, text, { mode: 0o600 });
  renameSync(temporary, path);
}

export function createFakeService({ keys = DEFAULT_KEYS, dataDir = null, log = () => {} } = {}) {
  const startKeys = [...keys];
  const state = {
    keys: new Set(startKeys),
    scripts: [],
    nextScriptId: 1,
    records: [],
    nextSeq: 1,
    waiters: new Set(),
    held: new Set(),
    library: seedItems(),
  };
  const dataRoot = dataDir === null ? null : resolve(dataDir);
  const libraryFile = dataRoot === null ? null : join(dataRoot, 'items.json');
  const filesDir = dataRoot === null ? null : join(dataRoot, 'files');

  function saveLibrary() {
    if (libraryFile === null) return;
    atomicWrite(libraryFile, `${JSON.stringify({ items: state.library }, null, 2)}\n`);
  }

  const voice = createVoiceNotes({
    library: () => state.library,
    saveLibrary,
    dataRoot,
    isStrictBase64,
    safeFileName,
    nowText,
  });

  if (dataRoot !== null) {
    mkdirSync(filesDir, { recursive: true, mode: 0o700 });
    let stored = null;
    try {
      stored = JSON.parse(readFileSync(libraryFile, 'utf8'));
    } catch (error) {
      if (error.code !== 'ENOENT') {
        // Kept aside for the developer rather than overwritten.
        renameSync(libraryFile, `${libraryFile}.unreadable-${Date.now()}`);
        log(`items.json could not be read (${error.message}); moved aside, starting from the seed library`);
      }
    }
    if (stored !== null && Array.isArray(stored.items)) state.library = stored.items;
    saveLibrary();
  }

  // ---- answers ------------------------------------------------------------

  function finish(record, status) {
    record.answer.status = status;
    const outcome = status ?? record.answer.behaviour;
    log(`${record.method} ${redactedPath(record.path)} -> ${outcome} (${record.bodyBytes.length} bytes in)`);
  }

  function send(res, record, status, headers, body = Buffer.alloc(0), statusMessage = undefined) {
    if (res.destroyed || res.headersSent) return;
    const all = { ...headers };
    for (const [name, value] of Object.entries(all)) if (value === null) delete all[name];
    if (NO_BODY_STATUS.has(status)) {
      body = Buffer.alloc(0);
      delete all['content-length'];
    } else if (all['content-length'] === undefined) {
      all['content-length'] = body.length;
    }
    finish(record, status);
    if (statusMessage === undefined) res.writeHead(status, all);
    else res.writeHead(status, statusMessage, all);
    res.end(body);
  }

  function sendJson(res, record, status, value, extra = {}) {
    const body = Buffer.from(JSON.stringify(value));
    send(res, record, status, { 'content-type': 'application/json', ...extra }, body);
  }

  function sendHtml(res, record, status, html) {
    send(res, record, status, { 'content-type': 'text/html; charset=utf-8' }, Buffer.from(html));
  }

  function hold(res) {
    const entry = { res, timer: null, wake: null };
    state.held.add(entry);
    res.on('close', () => state.held.delete(entry));
    return entry;
  }

  function releaseHeld() {
    for (const entry of state.held) {
      clearTimeout(entry.timer);
      entry.res.socket?.destroy();
      entry.res.destroy();
      entry.wake?.();
    }
    state.held.clear();
  }

  async function runScript(script, res, record, context) {
    const entry = hold(res);
    await sleepHeld(script.delayMs, entry);
    if (res.destroyed) return;
    const headers = { ...(context.api ? CORS_HEADERS : {}), ...script.headers };
    switch (script.behaviour) {
      case 'default':
        state.held.delete(entry);
        record.answer.behaviour = 'default';
        return answerDefault(res, record, context);
      case 'answer':
        state.held.delete(entry);
        return send(res, record, script.status, headers, script.body, script.statusMessage);
      case 'drop':
        finish(record, null);
        res.socket?.destroy();
        return;
      case 'stall':
        // Read, recorded, never answered: held until the client gives up or a reset.
        finish(record, null);
        return;
      case 'stallAfterHeaders':
      case 'cut': {
        // The status line and headers, then maybe part of the body, then
        // nothing (stallAfterHeaders) or the connection closed (cut).
        const all = { ...headers };
        for (const [name, value] of Object.entries(all)) if (value === null) delete all[name];
        if (script.body.length > 0 && all['content-length'] === undefined) all['content-length'] = script.body.length;
        finish(record, script.status);
        res.writeHead(script.status, all);
        res.flushHeaders();
        if (script.partialBytes > 0) res.write(script.body.subarray(0, script.partialBytes));
        if (script.behaviour === 'cut') {
          state.held.delete(entry);
          // Once the bytes are out: a reset could overtake them.
          res.socket?.end();
        }
        return;
      }
      case 'flood': {
        // Status and headers without a length, then `floodBytes` of "x" as
        // fast as the client takes them, until it goes.
        const all = { ...headers };
        for (const [name, value] of Object.entries(all)) if (value === null) delete all[name];
        delete all['content-length'];
        finish(record, script.status);
        res.writeHead(script.status, all);
        const chunk = Buffer.alloc(64 * 1024, 'x');
        for (let sent = 0; sent < script.floodBytes && !res.destroyed; sent += chunk.length) {
          if (!res.write(chunk.subarray(0, Math.min(chunk.length, script.floodBytes - sent)))) {
            await new Promise((drained) => {
              res.once('drain', drained);
              res.once('close', drained);
            });
          }
        }
        state.held.delete(entry);
        if (!res.destroyed) res.end();
        return;
      }
      case 'trickle': {
        // The whole answer, a few bytes at a time: slow but never stalled.
        const all = { ...headers, 'content-length': script.body.length };
        for (const [name, value] of Object.entries(all)) if (value === null) delete all[name];
        finish(record, script.status);
        res.writeHead(script.status, all);
        res.flushHeaders();
        for (let at = 0; at < script.body.length; at += script.chunkBytes) {
          await sleepHeld(at === 0 ? 0 : script.intervalMs, entry);
          if (res.destroyed) return;
          res.write(script.body.subarray(at, at + script.chunkBytes));
        }
        state.held.delete(entry);
        res.end();
        return;
      }
    }
  }

  function findScript(method, pathname, url) {
    for (const script of state.scripts) {
      if (script.remaining <= 0) continue;
      if (!methodMatches(script.method, method) || !pathMatches(script.path, pathname, url)) continue;
      script.remaining -= 1;
      script.hits += 1;
      return script;
    }
    return null;
  }

  // ---- the API ------------------------------------------------------------

  function bearerKey(record) {
    const given = [];
    for (let i = 0; i < record.rawHeaders.length; i += 2) {
      if (record.rawHeaders[i].toLowerCase() === 'authorization') given.push(record.rawHeaders[i + 1]);
    }
    if (given.length !== 1) return { error: given.length === 0 ? 'Missing API key' : 'Invalid API key' };
    const match = /^Bearer (.+)$/i.exec(given[0]);
    if (match === null || !state.keys.has(match[1])) return { error: 'Invalid API key' };
    return { key: match[1] };
  }

  function jsonObject(record) {
    const json = record.json;
    return json !== null && typeof json === 'object' && !Array.isArray(json) ? json : null;
  }

  const API_ROUTES = [
    ['GET', /^\/api\/v1\/capabilities$/, capabilities],
    ['GET', /^\/api\/v1\/context$/, context],
    ['GET', /^\/api\/v1\/stats$/, stats],
    ['POST', /^\/api\/v1\/items$/, createItem],
    ['DELETE', /^\/api\/v1\/items\/([^/]+)$/, deleteItem],
    ['POST', /^\/api\/v1\/capture-file$/, captureFile],
    ['POST', /^\/api\/v1\/ask$/, ask],
    ['POST', /^\/api\/v1\/transcribe$/, transcribe],
    ['POST', /^\/api\/v1\/items\/([^/]+)\/voice-segment$/, voiceCall(voice.segment)],
    ['POST', /^\/api\/v1\/items\/([^/]+)\/voice-manifest$/, voiceCall(voice.manifest)],
    ['POST', /^\/api\/v1\/items\/([^/]+)\/finalize-recording$/, voiceCall(voice.finalize)],
    ['POST', /^\/api\/v1\/voice-telemetry$/, telemetry],
    ['POST', /^\/api\/v1\/capture-telemetry$/, telemetry],
  ];

  function capabilities(res, record) {
    sendJson(res, record, 200, DEFAULT_CAPABILITIES, CORS_HEADERS);
  }

  function context(res, record) {
    const limit = /^\d+$/.test(record.query.limit ?? '') ? Number(record.query.limit) : 20;
    sendJson(res, record, 200, { items: state.library.slice(0, limit).map(contextItem) }, CORS_HEADERS);
  }

  function stats(res, record) {
    sendJson(res, record, 200, libraryStats(state.library, { storageLimit: DEFAULT_STORAGE_LIMIT }), CORS_HEADERS);
  }

  function badRequest(res, record, message) {
    sendJson(res, record, 400, { error: message }, CORS_HEADERS);
  }

  function checkOptional(body, name, type) {
    return body[name] === undefined || body[name] === null || typeof body[name] === type;
  }

  function addItem(item) {
    state.library.unshift(item);
    saveLibrary();
  }

  function createItem(res, record) {
    const body = jsonObject(record);
    if (body === null) return badRequest(res, record, 'Body must be a JSON object');
    if (typeof body.type !== 'string' || body.type === '') return badRequest(res, record, 'type is required');
    if (!checkOptional(body, 'title', 'string')) return badRequest(res, record, 'title must be a string');
    if (!checkOptional(body, 'is_private', 'boolean')) return badRequest(res, record, 'is_private must be a boolean');
    if (body.type === 'link' && typeof body.source_url !== 'string') {
      return badRequest(res, record, 'source_url is required for a link');
    }
    if (body.type === 'text' && typeof body.content_text !== 'string') {
      return badRequest(res, record, 'content_text is required for a text');
    }
    const item = {
      id: randomUUID(),
      title: body.title ?? null,
      type: body.type,
      created_at: nowText(),
      is_private: body.is_private === true,
      size: typeof body.content_text === 'string' ? Buffer.byteLength(body.content_text) : 0,
    };
    if (typeof body.content_text === 'string') item.content_text = body.content_text;
    if (typeof body.source_url === 'string') item.source_url = body.source_url;
    if (body.capture_context !== null && typeof body.capture_context === 'object') {
      item.capture_context = body.capture_context;
      if (body.type === 'voice') item.voice_recording_pending = body.capture_context.voice_recording_pending === true;
    }
    addItem(item);
    sendJson(res, record, 201, { id: item.id, created_at: item.created_at }, CORS_HEADERS);
  }

  function captureFile(res, record) {
    const body = jsonObject(record);
    if (body === null) return badRequest(res, record, 'Body must be a JSON object');
    if (typeof body.filename !== 'string' || body.filename === '') {
      return badRequest(res, record, 'filename is required');
    }
    if (typeof body.mime_type !== 'string' || body.mime_type === '') {
      return badRequest(res, record, 'mime_type is required');
    }
    if (typeof body.content_base64 !== 'string' || !isStrictBase64(body.content_base64)) {
      return badRequest(res, record, 'content_base64 must be standard padded base64');
    }
    if (typeof body.title !== 'string') return badRequest(res, record, 'title is required');
    if (!checkOptional(body, 'source_url', 'string')) return badRequest(res, record, 'source_url must be a string');
    if (!checkOptional(body, 'content_text', 'string')) return badRequest(res, record, 'content_text must be a string');
    if (!checkOptional(body, 'is_private', 'boolean')) return badRequest(res, record, 'is_private must be a boolean');
    const bytes = Buffer.from(body.content_base64, 'base64');
    const item = {
      id: randomUUID(),
      title: body.title,
      type: itemTypeForMime(body.mime_type),
      created_at: nowText(),
      filename: body.filename,
      mime_type: body.mime_type,
      is_private: body.is_private === true,
      size: bytes.length,
      sha256: sha256(bytes),
    };
    if (typeof body.content_text === 'string') item.content_text = body.content_text;
    if (filesDir !== null) {
      const folder = join(filesDir, item.id);
      mkdirSync(folder, { recursive: true, mode: 0o700 });
      item.file = join('files', item.id, safeFileName(body.filename));
      writeFileSync(join(dataRoot, item.file), bytes, { mode: 0o600 });
    }
    addItem(item);
    sendJson(res, record, 201, { id: item.id, created_at: item.created_at }, CORS_HEADERS);
  }

  function deleteItem(res, record, match) {
    let id = match[1];
    try {
      id = decodeURIComponent(id);
    } catch {
      // A malformed escape is looked up as written.
    }
    const at = state.library.findIndex((item) => item.id === id);
    if (at === -1) return sendJson(res, record, 404, { error: 'Item not found' }, CORS_HEADERS);
    const [item] = state.library.splice(at, 1);
    if (filesDir !== null && (item.file || item.type === 'voice')) {
      rmSync(join(filesDir, safeFileName(item.id)), { recursive: true, force: true });
    }
    voice.forget(item.id);
    saveLibrary();
    send(res, record, 204, CORS_HEADERS);
  }

  function ask(res, record) {
    const body = jsonObject(record);
    if (body === null || typeof body.question !== 'string') return badRequest(res, record, 'question is required');
    sendJson(res, record, 200, askAnswer(state.library, body.question), CORS_HEADERS);
  }

  function transcribe(res, record) {
    const body = jsonObject(record);
    if (body === null || typeof body.audio_base64 !== 'string' || body.audio_base64 === '') {
      return badRequest(res, record, 'audio_base64 is required');
    }
    if (!checkOptional(body, 'mime_type', 'string')) return badRequest(res, record, 'mime_type must be a string');
    sendJson(res, record, 200, DEFAULT_TRANSCRIPT, CORS_HEADERS);
  }

  // The voice-note calls answer {status, body} or {status, error}.
  function voiceCall(handler) {
    return (res, record, match) => {
      const answer = handler(jsonObject(record), match[1]);
      sendJson(res, record, answer.status, answer.error ? { error: answer.error } : answer.body, CORS_HEADERS);
    };
  }

  // Telemetry is only recorded; a malformed event is refused so the page's
  // mistakes show in tests.
  function telemetry(res, record) {
    const body = jsonObject(record);
    if (body === null) return badRequest(res, record, 'Body must be a JSON object');
    for (const field of ['event', 'surface', 't']) {
      if (typeof body[field] !== 'string' || body[field] === '') return badRequest(res, record, `${field} is required`);
    }
    send(res, record, 204, CORS_HEADERS);
  }

  function answerApi(res, record) {
    if (record.method === 'OPTIONS') {
      // The web UI calls the API from its own origin, so browsers ask first.
      return send(res, record, 204, {
        ...CORS_HEADERS,
        'access-control-allow-methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
        'access-control-allow-headers':
          record.headers['access-control-request-headers'] ?? 'Authorization, Content-Type',
        'access-control-max-age': '600',
      });
    }
    for (const [method, pattern, handler] of API_ROUTES) {
      if (method !== record.method) continue;
      const match = pattern.exec(record.pathname);
      if (match === null) continue;
      const auth = bearerKey(record);
      if (auth.error) return sendJson(res, record, 401, { error: auth.error }, CORS_HEADERS);
      return handler(res, record, match);
    }
    // Everything else under /api/ is recorded and answered 404 until a test scripts it.
    sendJson(res, record, 404, { error: 'Not found' }, CORS_HEADERS);
  }

  // ---- the web origin -----------------------------------------------------

  function answerDefault(res, record, context) {
    if (context.api) return answerApi(res, record);
    if (record.method === 'GET' && record.pathname === '/extension/connect') {
      const query = new URLSearchParams(context.search);
      const { status, html } = connectPage(query, { defaultKey: [...state.keys][0] ?? '' });
      return sendHtml(res, record, status, html);
    }
    const item = /^\/dashboard\/library\/item\/([^/]+)$/.exec(record.pathname);
    if (record.method === 'GET' && item !== null) {
      let id = item[1];
      try {
        id = decodeURIComponent(id);
      } catch {
        // Shown as written.
      }
      const found = state.library.find((entry) => entry.id === id);
      const title = found ? (found.title ?? 'Untitled') : 'Item not found';
      return sendHtml(
        res,
        record,
        found ? 200 : 404,
        `<!doctype html>\n<title>${escapeHtml(title)} — ShotHarbor</title>\n<h1>${escapeHtml(title)}</h1>\n` +
          `<p id="item-id">${escapeHtml(id)}</p>\n`,
      );
    }
    if (record.method === 'GET' && record.pathname === '/') {
      return sendHtml(
        res,
        record,
        200,
        '<!doctype html>\n<title>ShotHarbor fake service</title>\n<h1>ShotHarbor fake service</h1>\n' +
          '<p>API under /api/v1/, sign-in page at /extension/connect, admin under /__fake/.</p>\n',
      );
    }
    send(res, record, 404, { 'content-type': 'text/plain; charset=utf-8' }, Buffer.from('Not found'));
  }

  // ---- recording ----------------------------------------------------------

  function recordMatches(record, filter) {
    if (filter.since !== undefined && record.seq <= filter.since) return false;
    if (!methodMatches(filter.method, record.method)) return false;
    return !filter.path || pathMatches(filter.path, record.pathname, record.path);
  }

  function notifyWaiters() {
    for (const waiter of state.waiters) {
      const found = state.records.filter((record) => recordMatches(record, waiter.filter));
      if (found.length < waiter.count) continue;
      state.waiters.delete(waiter);
      clearTimeout(waiter.timer);
      waiter.done(200, { requests: found.map((record) => publicRecord(record, waiter.withBody)) });
    }
  }

  async function readBody(req) {
    const chunks = [];
    try {
      for await (const chunk of req) chunks.push(chunk);
      return { bytes: Buffer.concat(chunks), complete: true };
    } catch {
      return { bytes: Buffer.concat(chunks), complete: false };
    }
  }

  // ---- admin --------------------------------------------------------------

  function filterOf(query) {
    const filter = { method: query.get('method') ?? undefined, path: query.get('path') ?? undefined };
    if (query.has('since')) filter.since = Number(query.get('since')) || 0;
    return filter;
  }

  function adminJson(res, status, value) {
    const body = Buffer.from(JSON.stringify(value));
    if (res.destroyed) return;
    res.writeHead(status, { 'content-type': 'application/json', 'content-length': body.length });
    res.end(body);
  }

  function reset() {
    releaseHeld();
    for (const waiter of state.waiters) {
      clearTimeout(waiter.timer);
      waiter.done(409, { error: 'The fake service was reset while waiting', requests: [] });
    }
    state.waiters.clear();
    state.scripts = [];
    state.nextScriptId = 1;
    state.records = [];
    state.nextSeq = 1;
    state.keys = new Set(startKeys);
    state.library = seedItems();
    voice.reset();
    if (filesDir !== null) {
      rmSync(filesDir, { recursive: true, force: true });
      mkdirSync(filesDir, { recursive: true, mode: 0o700 });
    }
    saveLibrary();
  }

  async function answerAdmin(req, res, pathname, search) {
    const query = new URLSearchParams(search);
    const { bytes } = await readBody(req);
    let body;
    if (bytes.length > 0) {
      body = parseJson(bytes);
      if (body === undefined) return adminJson(res, 400, { error: 'The body is not JSON' });
    }
    const route = `${req.method} ${pathname}`;
    const withBody = query.get('bodies') !== '0';
    switch (route) {
      case 'POST /__fake/script':
      case 'POST /__fake/scripts': {
        const list = Array.isArray(body) ? body : Array.isArray(body?.scripts) ? body.scripts : [body];
        let made;
        try {
          made = list.map((raw, i) => normaliseScript(raw, state.nextScriptId + i));
        } catch (error) {
          return adminJson(res, 400, { error: error.message });
        }
        state.nextScriptId += made.length;
        state.scripts.push(...made);
        return adminJson(res, 200, { ids: made.map((script) => script.id) });
      }
      case 'GET /__fake/scripts':
        return adminJson(res, 200, { scripts: state.scripts.map(publicScript) });
      case 'GET /__fake/requests': {
        const filter = filterOf(query);
        const found = state.records.filter((record) => recordMatches(record, filter));
        return adminJson(res, 200, { requests: found.map((record) => publicRecord(record, withBody)) });
      }
      case 'GET /__fake/wait': {
        const count = Number(query.get('count') ?? 1);
        const timeoutMs = Math.min(Number(query.get('timeoutMs') ?? 10_000) || 0, MAX_WAIT_MS);
        const waiter = { filter: filterOf(query), count: Number.isInteger(count) && count > 0 ? count : 1, withBody };
        waiter.done = (status, value) => adminJson(res, status, value);
        waiter.timer = setTimeout(() => {
          state.waiters.delete(waiter);
          const found = state.records.filter((record) => recordMatches(record, waiter.filter));
          adminJson(res, 408, {
            error: `Waited ${timeoutMs} ms for ${waiter.count} matching requests; ${found.length} arrived`,
            requests: found.map((record) => publicRecord(record, withBody)),
          });
        }, timeoutMs);
        res.on('close', () => {
          clearTimeout(waiter.timer);
          state.waiters.delete(waiter);
        });
        state.waiters.add(waiter);
        return notifyWaiters();
      }
      case 'POST /__fake/reset':
        reset();
        return adminJson(res, 200, { ok: true });
      case 'GET /__fake/keys':
        return adminJson(res, 200, { keys: [...state.keys] });
      case 'POST /__fake/keys': {
        const list = body?.keys;
        if (!Array.isArray(list) || !list.every((key) => typeof key === 'string')) {
          return adminJson(res, 400, { error: 'keys must be a list of texts' });
        }
        state.keys = new Set(list);
        return adminJson(res, 200, { keys: list });
      }
      case 'GET /__fake/library':
        return adminJson(res, 200, { items: state.library });
      case 'POST /__fake/library': {
        const list = body?.items;
        if (!Array.isArray(list) || !list.every((item) => typeof item?.id === 'string')) {
          return adminJson(res, 400, { error: 'items must be a list of objects with a text id' });
        }
        state.library = list.map((item) => ({ ...item }));
        saveLibrary();
        return adminJson(res, 200, { items: state.library });
      }
    }
    const voiceRoute = /^\/__fake\/voice\/([^/]+)(\/audio(\.wav)?)?$/.exec(pathname);
    if (req.method === 'GET' && voiceRoute !== null) {
      let id = voiceRoute[1];
      try {
        id = decodeURIComponent(id);
      } catch {
        // looked up as written
      }
      if (!voiceRoute[2]) {
        const note = voice.publicNote(id);
        return note ? adminJson(res, 200, note) : adminJson(res, 404, { error: 'No such item' });
      }
      const answer = await voice.audio(id, { wav: voiceRoute[3] !== undefined });
      if (answer.error) return adminJson(res, answer.status, { error: answer.error });
      res.writeHead(200, {
        'content-type': answer.type,
        'content-length': answer.bytes.length,
        'x-voice-segments': answer.segments.map((entry) => entry.index).join(','),
      });
      return res.end(answer.bytes);
    }
    const bodyRoute = /^\/__fake\/requests\/(\d+)\/body$/.exec(pathname);
    if (req.method === 'GET' && bodyRoute !== null) {
      const record = state.records.find((entry) => entry.seq === Number(bodyRoute[1]));
      if (!record) return adminJson(res, 404, { error: 'No such request' });
      res.writeHead(200, {
        'content-type': record.headers['content-type'] ?? 'application/octet-stream',
        'content-length': record.bodyBytes.length,
      });
      return res.end(record.bodyBytes);
    }
    adminJson(res, 404, { error: `No admin endpoint ${route}` });
  }

  // ---- the server ---------------------------------------------------------

  async function handle(req, res) {
    const { pathname, search } = splitTarget(req.url ?? '/');
    if (pathname.startsWith('/__fake/')) return answerAdmin(req, res, pathname, search);

    const { bytes, complete } = await readBody(req);
    const json = parseJson(bytes);
    const record = {
      seq: state.nextSeq++,
      at: new Date().toISOString(),
      method: req.method,
      path: req.url,
      pathname,
      query: Object.fromEntries(new URLSearchParams(search)),
      httpVersion: req.httpVersion,
      headers: req.headers,
      rawHeaders: req.rawHeaders,
      complete,
      bodyBytes: bytes,
      bodySha256: sha256(bytes),
      json: json === undefined ? null : json,
      payload: payloadOf(json),
      answer: { behaviour: 'default', scriptId: null, status: null },
    };
    // The answer is chosen before a waiting test can see the request.
    const script = complete ? findScript(req.method, pathname, req.url) : null;
    if (!complete) record.answer.behaviour = 'aborted';
    if (script !== null) record.answer = { behaviour: script.behaviour, scriptId: script.id, status: null };
    state.records.push(record);
    notifyWaiters();
    if (!complete) return finish(record, null);
    const context = { api: pathname.startsWith('/api/'), search };
    if (script !== null) return runScript(script, res, record, context);
    return answerDefault(res, record, context);
  }

  // No cap on a request's total time: large uploads may take long.
  const server = createServer({ requestTimeout: 0 }, (req, res) => {
    handle(req, res).catch((error) => {
      log(`fake service failure: ${error.stack}`);
      if (!res.headersSent) {
        res.writeHead(500, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ error: `fake service failure: ${error.message}` }));
      } else {
        res.destroy();
      }
    });
  });

  return {
    server,
    listen(port = 0) {
      return new Promise((done, fail) => {
        server.once('error', fail);
        server.listen(port, '127.0.0.1', () => {
          server.off('error', fail);
          done(`http://127.0.0.1:${server.address().port}`);
        });
      });
    },
    close() {
      releaseHeld();
      for (const waiter of state.waiters) clearTimeout(waiter.timer);
      state.waiters.clear();
      return new Promise((done) => {
        server.close(() => done());
        server.closeAllConnections();
      });
    },
  };
}

// ---- command line -----------------------------------------------------------

function usage() {
  return (
    'usage: node server.mjs [--port N] [--data-dir DIR] [--key KEY]... [--quiet] [--exit-on-stdin-close]\n' +
    `  --key replaces the default key (${DEFAULT_KEYS.join(', ')}); give it once per valid key\n`
  );
}

export function parseArgs(argv) {
  const options = { port: 0, dataDir: null, keys: [], quiet: false, exitOnStdinClose: false };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
      return argv[++i];
    };
    if (arg === '--port') {
      const port = Number(value());
      if (!Number.isInteger(port) || port < 0 || port > 65535) throw new Error('--port needs a number from 0 to 65535');
      options.port = port;
    } else if (arg === '--data-dir') options.dataDir = value();
    else if (arg === '--key') options.keys.push(value());
    else if (arg === '--quiet') options.quiet = true;
    else if (arg === '--exit-on-stdin-close') options.exitOnStdinClose = true;
    else throw new Error(`unknown argument ${arg}`);
  }
  return options;
}

async function main() {
  let options;
  try {
    options = parseArgs(process.argv.slice(2));
  } catch (error) {
    process.stderr.write(`${error.message}\n${usage()}`);
    process.exit(2);
  }
  const log = options.quiet ? () => {} : (line) => process.stderr.write(`[fake-service] ${line}\n`);
  const service = createFakeService({
    keys: options.keys.length > 0 ? options.keys : DEFAULT_KEYS,
    dataDir: options.dataDir,
    log,
  });
  let url;
  try {
    url = await service.listen(options.port);
  } catch (error) {
    process.stderr.write(`[fake-service] cannot listen on 127.0.0.1:${options.port}: ${error.message}\n`);
    process.exit(1);
  }
  process.stdout.write(`listening ${url}\n`);
  const given = options.keys.length;
  log(given > 0 ? `accepting the ${given} keys given with --key` : 'accepting the default test key');
  if (options.dataDir !== null) log(`storing uploads and items in ${resolve(options.dataDir)}`);
  const stop = () => service.close().then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  // Started by a test: end with the test even when it could not stop us.
  if (options.exitOnStdinClose) {
    process.stdin.on('end', stop);
    process.stdin.on('error', stop);
    process.stdin.resume();
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(resolve(process.argv[1])).href) {
  await main();
}
