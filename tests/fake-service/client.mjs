// Node tests' handle on the fake service: start it as its own process, script
// it, read what it received, stop it. Every wait here is bounded.
//
//   const service = await start();
//   await service.script({ path: '/api/v1/capabilities', status: 429, headers: { 'retry-after': '120' } });
//   ... run the program with service.env() ...
//   const [upload] = await service.waitFor({ method: 'POST', path: '/api/v1/capture-file' });
//   await service.stop();

import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const SERVER_SCRIPT = join(dirname(fileURLToPath(import.meta.url)), 'server.mjs');
export const DEFAULT_KEY = 'sh_test_fake_service_key';

const ADMIN_TIMEOUT_MS = 30_000;

function query(params) {
  const pairs = Object.entries(params).filter(([, value]) => value !== undefined && value !== null);
  return pairs.length === 0 ? '' : `?${new URLSearchParams(pairs.map(([k, v]) => [k, String(v)]))}`;
}

export class FakeService {
  constructor(url, child = null, logLines = []) {
    this.url = url;
    this.child = child;
    this.logLines = logLines;
  }

  get apiBase() {
    return this.url;
  }

  get webBase() {
    return this.url;
  }

  // The environment that points the desktop program at this service.
  env() {
    return { SHOTHARBOR_DEFAULT_API_BASE: this.url, SHOTHARBOR_DEFAULT_WEB_BASE: this.url };
  }

  // The service's own log lines (one per request), for failure messages.
  log() {
    return this.logLines.join('\n');
  }

  async admin(method, path, body, { timeoutMs = ADMIN_TIMEOUT_MS, okStatuses = [200] } = {}) {
    const response = await fetch(this.url + path, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
    const value = await response.json();
    if (!okStatuses.includes(response.status)) {
      const error = new Error(`${method} ${path}: ${response.status} ${value.error ?? ''}`);
      error.status = response.status;
      error.value = value;
      throw error;
    }
    return value;
  }

  // One script or several; answers their ids. Scripts match in the order
  // they were added; the first one with uses left answers the request.
  async script(...scripts) {
    return (await this.admin('POST', '/__fake/script', scripts.flat())).ids;
  }

  async scripts() {
    return (await this.admin('GET', '/__fake/scripts')).scripts;
  }

  // Requests received so far, oldest first; filter by method, path ("/x",
  // "/x/*/y", "/x?a=1") and since (a seq); bodies: false leaves bodies out.
  async requests({ method, path, since, bodies = true } = {}) {
    const q = query({ method, path, since, bodies: bodies ? undefined : 0 });
    return (await this.admin('GET', `/__fake/requests${q}`)).requests;
  }

  // The raw bytes of one request's body.
  async body(seq) {
    const response = await fetch(`${this.url}/__fake/requests/${seq}/body`, {
      signal: AbortSignal.timeout(ADMIN_TIMEOUT_MS),
    });
    if (!response.ok) throw new Error(`no body for request ${seq}: ${response.status}`);
    return Buffer.from(await response.arrayBuffer());
  }

  // Waits until `count` matching requests have arrived and answers them; fails
  // after timeoutMs with what did arrive.
  async waitFor({ method, path, since, count = 1, timeoutMs = 10_000, bodies = true } = {}) {
    const q = query({ method, path, since, count, timeoutMs, bodies: bodies ? undefined : 0 });
    const value = await this.admin('GET', `/__fake/wait${q}`, undefined, {
      timeoutMs: timeoutMs + ADMIN_TIMEOUT_MS,
      okStatuses: [200, 408, 409],
    });
    if (value.error) {
      const seen = value.requests.map((r) => `${r.method} ${r.path}`).join(', ');
      throw new Error(`${value.error} (${method ?? '*'} ${path ?? '*'}); matching so far: [${seen}]`);
    }
    return value.requests;
  }

  async reset() {
    await this.admin('POST', '/__fake/reset');
  }

  async setKeys(keys) {
    return (await this.admin('POST', '/__fake/keys', { keys })).keys;
  }

  async library() {
    return (await this.admin('GET', '/__fake/library')).items;
  }

  async setLibrary(items) {
    return (await this.admin('POST', '/__fake/library', { items })).items;
  }

  // A voice note as the service holds it: {id, item, segments: [{index, path,
  // bytes, mime_type, sha256, uploads}], manifest: {path, json}, finalized:
  // {manifest_storage_path, total_bytes, manifest, at}, order}.
  async voiceNote(id) {
    return this.admin('GET', `/__fake/voice/${encodeURIComponent(id)}`);
  }

  // A voice note's audio, its segments in manifest order: as uploaded, one
  // after another, or with wav: true decoded by ffmpeg into one 48 kHz mono
  // WAV file (fails when a segment does not decode).
  async voiceAudio(id, { wav = false } = {}) {
    const response = await fetch(`${this.url}/__fake/voice/${encodeURIComponent(id)}/audio${wav ? '.wav' : ''}`, {
      signal: AbortSignal.timeout(ADMIN_TIMEOUT_MS),
    });
    if (!response.ok) throw new Error(`no audio for ${id}: ${response.status} ${(await response.json()).error}`);
    return Buffer.from(await response.arrayBuffer());
  }

  // The sign-in page's address as the desktop program builds it, plus the
  // page's test keys (mode, key, stateOverride, keyName, apiBase, webBase,
  // contentType, auto).
  connectPageUrl({ callback, state, client = 'desktop', ...extra }) {
    return `${this.url}/extension/connect${query({ client, callback, state, ...extra })}`;
  }

  async stop() {
    const child = this.child;
    if (child === null || child.exitCode !== null || child.signalCode !== null) return;
    const exited = new Promise((done) => child.once('exit', done));
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
    await exited;
    clearTimeout(timer);
  }
}

// Starts the service as a child process on a free port (or `port`) and
// waits (bounded) for its "listening" line.
export async function start({ keys, dataDir, port = 0, quiet = false, timeoutMs = 10_000 } = {}) {
  const args = [SERVER_SCRIPT, '--port', String(port), '--exit-on-stdin-close'];
  for (const key of keys ?? []) args.push('--key', key);
  if (dataDir) args.push('--data-dir', dataDir);
  if (quiet) args.push('--quiet');
  const child = spawn(process.execPath, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  const logLines = [];
  let partial = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    const lines = (partial + chunk).split('\n');
    partial = lines.pop();
    logLines.push(...lines);
    if (logLines.length > 500) logLines.splice(0, logLines.length - 500);
  });
  const url = await new Promise((done, fail) => {
    let stdout = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      fail(new Error(`the fake service did not start within ${timeoutMs} ms: ${logLines.join('\n')}`));
    }, timeoutMs);
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      const line = /^listening (http:\/\/127\.0\.0\.1:\d+)\n/.exec(stdout);
      if (line === null) return;
      clearTimeout(timer);
      done(line[1]);
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      fail(new Error(`the fake service ended (${code}) before listening: ${logLines.join('\n')}${partial}`));
    });
  });
  child.stdout.resume();
  return new FakeService(url, child, logLines);
}

// Attaches to a fake service that is already running.
export function attach(url) {
  return new FakeService(url.replace(/\/$/, ''));
}

function headersOf(response) {
  return Object.fromEntries(response.headers.entries());
}

function allowsOrigin(headers, origin) {
  const allowed = headers.get('access-control-allow-origin');
  return allowed === '*' || allowed === origin;
}

const SIMPLE_TYPES = ['application/x-www-form-urlencoded', 'multipart/form-data', 'text/plain'];

// Does what the sign-in page does in a browser, with plain fetch: reads the
// request the page describes and makes it, with the preflight a browser sends
// before a cross-origin JSON post and the Origin header of the page. Answers
// {mode, preflight, status, headers, body, readable, blocked}: `readable` is
// whether a browser would let the page read the answer, `blocked` set when a
// browser would not have sent the post at all.
export async function followConnectPage(pageUrl, { timeoutMs = 10_000 } = {}) {
  const signal = () => AbortSignal.timeout(timeoutMs);
  const page = await fetch(pageUrl, { signal: signal() });
  const html = await page.text();
  if (!page.ok) throw new Error(`the connect page answered ${page.status}: ${html}`);
  const described = /<script type="application\/json" id="connect-request">([\s\S]*?)<\/script>/.exec(html);
  if (described === null) throw new Error('the connect page describes no request');
  const request = JSON.parse(described[1]);
  const origin = new URL(pageUrl).origin;

  if (request.mode === 'form') {
    const response = await fetch(request.url, {
      method: 'POST',
      headers: { 'content-type': 'application/x-www-form-urlencoded', origin },
      body: new URLSearchParams(request.fields).toString(),
      redirect: 'manual',
      signal: signal(),
    });
    return {
      mode: 'form',
      request,
      preflight: null,
      status: response.status,
      headers: headersOf(response),
      body: await response.text(),
      readable: true,
      blocked: false,
    };
  }

  const contentType = request.headers['Content-Type'] ?? '';
  const essence = contentType.split(';')[0].trim().toLowerCase();
  let preflight = null;
  if (!SIMPLE_TYPES.includes(essence)) {
    const answer = await fetch(request.url, {
      method: 'OPTIONS',
      headers: {
        origin,
        'access-control-request-method': 'POST',
        'access-control-request-headers': 'content-type',
      },
      signal: signal(),
    });
    await answer.arrayBuffer();
    const methods = (answer.headers.get('access-control-allow-methods') ?? '').toUpperCase();
    const headers = (answer.headers.get('access-control-allow-headers') ?? '').toLowerCase();
    const passed =
      answer.ok &&
      allowsOrigin(answer.headers, origin) &&
      methods.split(',').some((m) => m.trim() === 'POST') &&
      (headers.split(',').some((h) => h.trim() === 'content-type') || headers.trim() === '*');
    preflight = { status: answer.status, headers: headersOf(answer), passed };
    if (!passed) {
      const nothing = { status: null, headers: null, body: null };
      return { mode: 'fetch', request, preflight, ...nothing, readable: false, blocked: true };
    }
  }
  const response = await fetch(request.url, {
    method: request.method,
    headers: { ...request.headers, origin },
    body: request.body,
    signal: signal(),
  });
  return {
    mode: 'fetch',
    request,
    preflight,
    status: response.status,
    headers: headersOf(response),
    body: await response.text(),
    readable: allowsOrigin(response.headers, origin),
    blocked: false,
  };
}
