// Voice notes as the service keeps them: a "voice" item receives its audio as
// numbered segments, then a manifest naming them, then is finalised with the
// manifest's storage path. Segments are kept decoded (in memory, and as files
// under the data folder when there is one) so a test can hear what arrived:
// the admin endpoints answer a note's state and its audio in manifest order,
// as uploaded or decoded by ffmpeg into one WAV file.

import { Buffer } from 'node:buffer';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const EXTENSIONS = { 'audio/mp4': 'm4a', 'audio/webm': 'webm', 'audio/ogg': 'ogg', 'audio/wav': 'wav' };
const DECODE_RATE = 48_000;
const DECODE_TIMEOUT_MS = 60_000;

function extensionOf(mime) {
  return EXTENSIONS[String(mime).split(';')[0].trim().toLowerCase()] ?? 'bin';
}

// Standard padded base64 decoded, or null when the text is not that form.
function strictBytes(text, isStrictBase64) {
  return typeof text === 'string' && isStrictBase64(text) ? Buffer.from(text, 'base64') : null;
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// What a manifest must look like: version 1, a MIME type, and segments with an
// integer index, a path and a byte count, sorted by index without repeats.
export function manifestProblem(manifest) {
  if (!isObject(manifest)) return 'the manifest is not a JSON object';
  if (manifest.version !== 1) return 'manifest version must be 1';
  if (typeof manifest.mimeType !== 'string' || manifest.mimeType === '') return 'manifest mimeType is required';
  if (!Array.isArray(manifest.segments) || manifest.segments.length === 0) return 'manifest segments are required';
  let previous = -1;
  for (const segment of manifest.segments) {
    if (!isObject(segment) || !Number.isInteger(segment.index) || segment.index < 0) {
      return 'each manifest segment needs an integer index';
    }
    if (typeof segment.path !== 'string' || typeof segment.bytes !== 'number') {
      return `manifest segment ${segment.index} needs a path and bytes`;
    }
    if (segment.index <= previous) return 'manifest segments must be sorted by index, each index once';
    previous = segment.index;
  }
  return null;
}

// A WAV header for 16-bit mono PCM.
function wavOf(pcm) {
  const header = Buffer.alloc(44);
  header.write('RIFF', 0, 'ascii');
  header.writeUInt32LE(36 + pcm.length, 4);
  header.write('WAVEfmt ', 8, 'ascii');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(DECODE_RATE, 24);
  header.writeUInt32LE(DECODE_RATE * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36, 'ascii');
  header.writeUInt32LE(pcm.length, 40);
  return Buffer.concat([header, pcm]);
}

// One segment as ffmpeg decodes it (from a file, as a service would), to
// 48 kHz mono PCM; fails with ffmpeg's own words.
function decode(bytes, extension) {
  const folder = mkdtempSync(join(tmpdir(), 'shotharbor-fake-voice-'));
  const input = join(folder, `segment.${extension}`);
  writeFileSync(input, bytes);
  return new Promise((done, fail) => {
    const args = ['-hide_banner', '-nostdin', '-v', 'error', '-i', input, '-f', 's16le', '-ac', '1', '-ar', String(DECODE_RATE), '-'];
    const child = spawn('ffmpeg', args, { stdio: ['ignore', 'pipe', 'pipe'] });
    const out = [];
    let errors = '';
    const timer = setTimeout(() => child.kill('SIGKILL'), DECODE_TIMEOUT_MS);
    child.stdout.on('data', (chunk) => out.push(chunk));
    child.stderr.on('data', (chunk) => (errors += chunk));
    child.on('error', (error) => {
      clearTimeout(timer);
      rmSync(folder, { recursive: true, force: true });
      fail(error);
    });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      rmSync(folder, { recursive: true, force: true });
      if (code === 0) return done(Buffer.concat(out));
      fail(new Error(errors.trim() || `ffmpeg ended with ${code ?? signal}`));
    });
  });
}

export function createVoiceNotes({ library, saveLibrary, dataRoot, isStrictBase64, safeFileName, nowText }) {
  // item id → { segments: Map(index → {index, path, bytes, mime_type, sha256, uploads, data}), manifest, finalized }
  let notes = new Map();

  const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
  const noteOf = (id) => {
    if (!notes.has(id)) notes.set(id, { segments: new Map(), manifest: null, finalized: null });
    return notes.get(id);
  };
  // Storage paths are relative to the data folder, so a test with --data-dir
  // finds each one at join(dataDir, path).
  const storagePath = (id, name) => join('files', safeFileName(id), name);
  const store = (path, bytes) => {
    if (dataRoot === null) return;
    const file = join(dataRoot, path);
    mkdirSync(join(file, '..'), { recursive: true, mode: 0o700 });
    writeFileSync(file, bytes, { mode: 0o600 });
  };

  // The voice item a path names, or the answer that refuses it.
  function voiceItem(rawId) {
    let id = rawId;
    try {
      id = decodeURIComponent(rawId);
    } catch {
      // looked up as written
    }
    const item = library().find((entry) => entry.id === id);
    if (!item) return { status: 404, error: 'Item not found' };
    if (item.type !== 'voice') return { status: 400, error: 'Item is not a voice note' };
    return { item };
  }

  function segment(body, rawId) {
    const found = voiceItem(rawId);
    if (found.error) return found;
    if (!isObject(body)) return { status: 400, error: 'Body must be a JSON object' };
    if (!Number.isInteger(body.segment_index) || body.segment_index < 0) {
      return { status: 400, error: 'segment_index must be a non-negative integer' };
    }
    if (typeof body.mime_type !== 'string' || body.mime_type.trim() === '') {
      return { status: 400, error: 'mime_type is required' };
    }
    const bytes = strictBytes(body.content_base64, isStrictBase64);
    if (bytes === null) return { status: 400, error: 'content_base64 must be standard padded base64' };
    const { id } = found.item;
    const note = noteOf(id);
    const index = body.segment_index;
    const path = storagePath(id, `voice-segment-${index}.${extensionOf(body.mime_type)}`);
    // A retried upload of the same index replaces the earlier one.
    const uploads = (note.segments.get(index)?.uploads ?? 0) + 1;
    note.segments.set(index, { index, path, bytes: bytes.length, mime_type: body.mime_type, sha256: sha256(bytes), uploads, data: bytes });
    store(path, bytes);
    return { status: 200, body: { path, bytes: bytes.length } };
  }

  function manifest(body, rawId) {
    const found = voiceItem(rawId);
    if (found.error) return found;
    if (!isObject(body)) return { status: 400, error: 'Body must be a JSON object' };
    const bytes = strictBytes(body.content_base64, isStrictBase64);
    if (bytes === null) return { status: 400, error: 'content_base64 must be standard padded base64' };
    let parsed;
    try {
      parsed = JSON.parse(bytes.toString('utf8'));
    } catch {
      return { status: 400, error: 'The manifest is not JSON' };
    }
    const problem = manifestProblem(parsed);
    if (problem) return { status: 400, error: problem };
    const path = storagePath(found.item.id, 'voice-manifest.json');
    noteOf(found.item.id).manifest = { path, json: parsed };
    store(path, bytes);
    return { status: 200, body: { path } };
  }

  function finalize(body, rawId) {
    const found = voiceItem(rawId);
    if (found.error) return found;
    if (!isObject(body)) return { status: 400, error: 'Body must be a JSON object' };
    const note = noteOf(found.item.id);
    if (typeof body.manifest_storage_path !== 'string' || body.manifest_storage_path !== note.manifest?.path) {
      return { status: 400, error: 'manifest_storage_path names no uploaded manifest' };
    }
    if (typeof body.total_bytes !== 'number') return { status: 400, error: 'total_bytes must be a number' };
    const problem = manifestProblem(body.manifest);
    if (problem) return { status: 400, error: problem };
    for (const entry of body.manifest.segments) {
      const stored = note.segments.get(entry.index);
      if (!stored || stored.path !== entry.path) return { status: 400, error: `Segment ${entry.index} was not uploaded` };
    }
    note.finalized = { manifest_storage_path: body.manifest_storage_path, total_bytes: body.total_bytes, manifest: body.manifest, at: nowText() };
    Object.assign(found.item, {
      voice_recording_pending: false,
      mime_type: body.manifest.mimeType,
      size: body.total_bytes,
      segment_count: body.manifest.segments.length,
    });
    saveLibrary();
    return { status: 200, body: { ok: true, id: found.item.id } };
  }

  // The segments in the order the finalised (else the last uploaded) manifest
  // names them, else by index.
  function ordered(note) {
    const listed = note.finalized?.manifest.segments ?? note.manifest?.json.segments;
    if (!listed) return [...note.segments.values()].sort((a, b) => a.index - b.index);
    return listed.map((entry) => note.segments.get(entry.index)).filter(Boolean);
  }

  function publicNote(id) {
    const note = notes.get(id);
    const item = library().find((entry) => entry.id === id) ?? null;
    if (!note && !item) return null;
    const shown = note ?? { segments: new Map(), manifest: null, finalized: null };
    return {
      id,
      item,
      segments: [...shown.segments.values()]
        .sort((a, b) => a.index - b.index)
        .map(({ data, ...rest }) => rest),
      manifest: shown.manifest,
      finalized: shown.finalized,
      order: ordered(shown).map((entry) => entry.index),
    };
  }

  async function audio(id, { wav }) {
    const note = notes.get(id);
    if (!note || note.segments.size === 0) return { status: 404, error: 'No audio for this item' };
    const segments = ordered(note);
    if (!wav) return { status: 200, bytes: Buffer.concat(segments.map((entry) => entry.data)), type: segments[0].mime_type, segments };
    const pcm = [];
    for (const entry of segments) {
      try {
        pcm.push(await decode(entry.data, extensionOf(entry.mime_type)));
      } catch (error) {
        return { status: 422, error: `Segment ${entry.index} does not decode: ${error.message}` };
      }
    }
    return { status: 200, bytes: wavOf(Buffer.concat(pcm)), type: 'audio/wav', segments };
  }

  return {
    segment,
    manifest,
    finalize,
    publicNote,
    audio,
    forget(id) {
      notes.delete(id);
    },
    reset() {
      notes = new Map();
    },
  };
}
