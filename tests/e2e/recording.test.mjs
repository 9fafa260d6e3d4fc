// Recordings as a user makes them: the real program under Xvfb with real
// ffmpeg, slop and xdotool, a private PulseAudio whose sine source is the
// microphone, and the fake service. What reached the service (decoded with
// ffprobe), and what is left in the temporary folder.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { DEFAULT_KEY, start as startFakeService } from '../fake-service/client.mjs';
import { descendants, openWindow, processName } from './lib/webdriver.mjs';
import { sineMicrophone, startPulseAudio } from './lib/microphone.mjs';
import { newUser, sleep } from './lib/program.mjs';

const UPLOAD = '/api/v1/capture-file';
const SCREEN = { width: 1280, height: 800 };
const xdotool = (...args) => execFileSync('xdotool', args.map(String));

// Streams, duration and loudness of an uploaded file.
function probe(bytes, name) {
  const folder = mkdtempSync(join(tmpdir(), 'shotharbor-probe-'));
  const file = join(folder, name);
  writeFileSync(file, bytes);
  try {
    const info = JSON.parse(
      execFileSync('ffprobe', ['-v', 'error', '-show_streams', '-show_format', '-of', 'json', file]).toString(),
    );
    const loudness = spawnSyncText('ffmpeg', ['-hide_banner', '-nostats', '-i', file, '-af', 'volumedetect', '-f', 'null', '-']);
    const max = /max_volume: (-?[\d.]+) dB/.exec(loudness);
    let frame;
    const video = info.streams.find((s) => s.codec_type === 'video');
    if (video) {
      frame = execFileSync('ffmpeg', ['-v', 'error', '-ss', '1', '-i', file, '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'gray', '-'], {
        maxBuffer: 64 << 20,
      });
    }
    return { info, maxVolume: max ? Number(max[1]) : undefined, frame, video };
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

// The top-level boxes of an MP4 file, as [type, contents].
function boxesOf(bytes) {
  const boxes = [];
  for (let at = 0; at + 8 <= bytes.length; ) {
    let size = bytes.readUInt32BE(at);
    let head = 8;
    if (size === 1) {
      size = Number(bytes.readBigUInt64BE(at + 8));
      head = 16;
    } else if (size === 0) {
      size = bytes.length - at;
    }
    if (size < head || at + size > bytes.length) break;
    boxes.push([bytes.toString('latin1', at + 4, at + 8), bytes.subarray(at + head, at + size)]);
    at += size;
  }
  return boxes;
}

// The duration in seconds that the movie header gives (0 when it gives none).
function headerSeconds(bytes) {
  const moov = boxesOf(bytes).find(([type]) => type === 'moov')?.[1];
  const mvhd = moov && boxesOf(moov).find(([type]) => type === 'mvhd')?.[1];
  if (!mvhd) return 0;
  const wide = mvhd[0] === 1;
  const scale = mvhd.readUInt32BE(wide ? 20 : 12);
  const duration = wide ? Number(mvhd.readBigUInt64BE(24)) : mvhd.readUInt32BE(16);
  return duration / scale;
}

function spawnSyncText(program, args, env) {
  const run = spawnSync(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  return `${run.stdout}${run.stderr}`;
}

// Mean brightness of a box of a grey frame.
function meanOf(frame, width, x0, y0, x1, y1) {
  let sum = 0;
  for (let y = y0; y < y1; y++) for (let x = x0; x < x1; x++) sum += frame[y * width + x];
  return sum / ((x1 - x0) * (y1 - y0));
}

describe('recordings', () => {
  let service;
  let user;
  let app;
  let invoke;
  let pid;
  let pulse;

  const lastSeq = async () => (await service.requests({ bodies: false })).at(-1)?.seq ?? 0;
  const tempFiles = () => {
    const folder = join(user.env.TMPDIR, `shotharbor-${process.getuid()}`);
    return existsSync(folder) ? readdirSync(folder) : [];
  };
  const uploaded = async (since) => {
    const [upload] = await service.waitFor({ method: 'POST', path: UPLOAD, since, timeoutMs: 60_000 });
    return { json: upload.json, bytes: Buffer.from(upload.json.content_base64, 'base64') };
  };
  const ourFfmpegs = () => descendants(pid).filter((child) => processName(child) === 'ffmpeg');
  const state = (child) => {
    try {
      return /State:\s+(\S)/.exec(readFileSync(`/proc/${child}/status`, 'utf8'))[1];
    } catch {
      return undefined;
    }
  };
  const zombies = () => descendants(pid).filter((child) => state(child) === 'Z');
  // Neither gone nor dead and waiting to be reaped by whoever took it over.
  const alive = (child) => ![undefined, 'Z', 'X'].includes(state(child));

  before(async () => {
    service = await startFakeService({ quiet: true });
    user = newUser();
    Object.assign(user.env, service.env());
    // The microphone: a sine source on a server of this user's own.
    pulse = await startPulseAudio(user.env);
    sineMicrophone(pulse, 'test_mic');
    app = await openWindow(user.env);
    invoke = app.invoke;
    pid = Number(readFileSync(user.pidFile, 'utf8').trim());
    assert.deepEqual(await invoke('save_api_key', { apiKey: DEFAULT_KEY }), { ok: true, value: null });
  });
  after(async () => {
    await app?.close();
    await pulse?.stop();
    await service?.stop();
  });

  test('devices list the sine microphone and readiness has nothing blocking', async () => {
    const devices = (await invoke('list_audio_devices')).value;
    assert.deepEqual(devices[0], { id: 'default', name: 'Default Microphone' });
    assert.ok(devices.some((d) => /test_mic|Sine/i.test(d.name)), JSON.stringify(devices));
    assert.ok(!devices.some((d) => /Monitor/.test(d.name)));
    const ready = (await invoke('check_recording_ready', { recordingType: 'screen', includeAudio: true })).value;
    assert.deepEqual(ready, { screenRecording: true, microphone: true, ffmpeg: true, connected: true, blockedReason: null });
  });

  test('screen with the microphone: 3 s, remuxed, marked, uploaded, nothing left', async () => {
    const since = await lastSeq();
    assert.deepEqual(
      await invoke('start_recording', { recordingType: 'screen', includeAudio: true, audioInputId: 'default' }),
      { ok: true, value: null },
    );
    await sleep(3000);
    const stopped = await invoke('stop_recording');
    assert.equal(stopped.ok, true, JSON.stringify(stopped));
    const { json, bytes } = await uploaded(since);
    // The stop answers the id the service gave the uploaded item.
    const [item] = (await service.library()).filter((i) => i.sha256 === createHash('sha256').update(bytes).digest('hex'));
    assert.ok(item, 'the upload is not in the library');
    assert.deepEqual(JSON.parse(stopped.value), { itemId: item.id });
    assert.match(json.filename, /^recording-\d+\.mp4$/);
    assert.equal(json.mime_type, 'video/mp4');
    const { info, maxVolume, frame, video } = probe(bytes, 'r.mp4');
    assert.deepEqual(info.streams.map((s) => s.codec_name).sort(), ['aac', 'h264']);
    // The 3 s between the start's answer and the stop are all there, with
    // what ffmpeg captured before its first write (the start's sign), which
    // takes seconds on a loaded machine but never more than the start allows.
    const duration = Number(info.format.duration);
    assert.ok(duration >= 2.8 && duration < 3.5 + 10, info.format.duration);
    assert.ok(maxVolume > -30, `max volume ${maxVolume}`);
    assert.deepEqual([video.width, video.height], [SCREEN.width, SCREEN.height]);
    // The mark sits 20 px inside the bottom-right corner; the black screen
    // around it stays black.
    const { width, height } = SCREEN;
    assert.ok(meanOf(frame, width, width - 60, height - 60, width - 20, height - 20) > 8, 'mark missing');
    assert.ok(meanOf(frame, width, width - 140, height - 60, width - 100, height - 20) < 3, 'mark outside its place');
    assert.deepEqual(tempFiles(), []);
    assert.deepEqual(ourFfmpegs(), []);
    assert.deepEqual(zombies(), []);
  });

  test('region records the dragged area, even-sized', async () => {
    const since = await lastSeq();
    const answer = invoke('start_recording', { recordingType: 'region', includeAudio: false });
    for (let i = 0; i < 100 && !descendants(pid).some((c) => processName(c) === 'slop'); i++) await sleep(50);
    await sleep(500);
    xdotool('mousemove', 101, 101);
    xdotool('mousedown', 1);
    await sleep(100);
    xdotool('mousemove', 200, 160);
    await sleep(100);
    xdotool('mousemove', 302, 252);
    await sleep(100);
    xdotool('mouseup', 1);
    assert.deepEqual(await answer, { ok: true, value: null });
    await sleep(1500);
    assert.equal((await invoke('stop_recording')).ok, true);
    const { bytes } = await uploaded(since);
    const { video } = probe(bytes, 'r.mp4');
    assert.equal(video.width % 2, 0);
    assert.equal(video.height % 2, 0);
    assert.ok(Math.abs(video.width - 201) <= 2 && Math.abs(video.height - 151) <= 2, `${video.width}x${video.height}`);
    assert.deepEqual(tempFiles(), []);
  });

  test('audio only: a plain m4a of 44.1 kHz mono, not silent, uploaded as audio/mp4', async () => {
    const since = await lastSeq();
    assert.deepEqual(await invoke('start_recording', { recordingType: 'audio', includeAudio: false }), { ok: true, value: null });
    await sleep(2000);
    const stopped = await invoke('stop_recording');
    assert.equal(stopped.ok, true, JSON.stringify(stopped));
    const { json, bytes } = await uploaded(since);
    assert.match(json.filename, /^audio-\d+\.m4a$/);
    assert.equal(json.mime_type, 'audio/mp4');
    const { info, maxVolume } = probe(bytes, 'a.m4a');
    assert.equal(info.streams.length, 1);
    assert.equal(info.streams[0].codec_name, 'aac');
    assert.equal(Number(info.streams[0].sample_rate), 44100);
    assert.equal(info.streams[0].channels, 1);
    assert.ok(maxVolume > -30, `max volume ${maxVolume}`);
    // Not the recorder's fragments: the index in front, with the length in it.
    const types = boxesOf(bytes).map(([type]) => type);
    assert.ok(!types.includes('moof'), types.join(' '));
    assert.ok(types.indexOf('moov') < types.indexOf('mdat'), types.join(' '));
    assert.ok(headerSeconds(bytes) > 1, `header duration ${headerSeconds(bytes)}`);
    assert.deepEqual(tempFiles(), []);
  });

  test('cancel of an audio recording leaves neither file, within 2 s', async () => {
    assert.deepEqual(await invoke('start_recording', { recordingType: 'audio', includeAudio: false }), { ok: true, value: null });
    await sleep(500);
    const began = Date.now();
    assert.deepEqual(await invoke('cancel_recording'), { ok: true, value: null });
    assert.ok(Date.now() - began < 2000);
    assert.deepEqual(tempFiles(), []);
    assert.deepEqual(ourFfmpegs(), []);
    assert.deepEqual(zombies(), []);
  });

  test('a failed upload queues the recording and fails at stage upload', async () => {
    await service.script({ method: 'POST', path: UPLOAD, status: 500, body: { error: 'boom' }, times: 1 });
    assert.equal((await invoke('start_recording', { recordingType: 'audio', includeAudio: false })).ok, true);
    await sleep(1000);
    const stopped = await invoke('stop_recording');
    assert.equal(stopped.ok, false);
    assert.deepEqual(JSON.parse(stopped.error), { message: 'Upload failed: API error: boom', stage: 'upload' });
    const queue = JSON.parse(readFileSync(join(user.dataDir, 'offline_queue', 'queue.json'), 'utf8'));
    assert.equal(queue.length, 1);
    assert.match(JSON.stringify(queue[0]), /"File".*"audio-\d+\.m4a".*"audio\/mp4"/);
    assert.deepEqual(tempFiles(), []);
    // Back online, the queue's sync uploads it.
    const since = await lastSeq();
    assert.deepEqual(await invoke('sync_offline_queue'), { ok: true, value: 1 });
    const { json } = await uploaded(since);
    assert.equal(json.mime_type, 'audio/mp4');
  });

  test('a screen recording refused with 401 is queued, asks to reconnect, and syncs once reconnected', async () => {
    const queueFile = join(user.dataDir, 'offline_queue', 'queue.json');
    await service.script({ method: 'POST', path: UPLOAD, status: 401, body: {}, times: 1 });
    const started = await invoke('start_recording', { recordingType: 'screen', includeAudio: false });
    assert.equal(started.ok, true, JSON.stringify(started));
    await sleep(1500);
    const stopped = await invoke('stop_recording');
    assert.equal(stopped.ok, false);
    assert.deepEqual(JSON.parse(stopped.error), {
      message: 'Upload failed: Unauthorized — reconnect your account',
      stage: 'upload',
    });
    assert.equal((await invoke('get_app_state')).value.needsReconnect, true);
    const queue = JSON.parse(readFileSync(queueFile, 'utf8'));
    assert.equal(queue.length, 1);
    assert.equal(queue[0].item_type.type, 'Video');
    assert.match(queue[0].item_type.filename, /^recording-\d+\.mp4$/);
    const queued = readFileSync(queue[0].item_type.data_path);
    assert.deepEqual(probe(queued, 'q.mp4').info.streams.map((s) => s.codec_name), ['h264']);
    assert.deepEqual(tempFiles(), []);

    const since = await lastSeq();
    assert.deepEqual(await invoke('save_api_key', { apiKey: DEFAULT_KEY }), { ok: true, value: null });
    assert.equal((await invoke('get_app_state')).value.needsReconnect, false);
    await invoke('sync_offline_queue');
    const { json, bytes } = await uploaded(since);
    assert.equal(json.filename, queue[0].item_type.filename);
    assert.equal(json.mime_type, 'video/mp4');
    assert.ok(bytes.equals(queued), 'the upload is not the queued recording');
    for (let i = 0; i < 50 && JSON.parse(readFileSync(queueFile, 'utf8')).length > 0; i++) await sleep(100);
    assert.deepEqual(JSON.parse(readFileSync(queueFile, 'utf8')), []);
  });

  test('tier "vault" uploads without the mark', async () => {
    await service.script({
      method: 'GET',
      path: '/api/v1/capabilities',
      status: 200,
      times: 1,
      body: { tier: 'vault', capture: { snap_page: true, save_link: true, add_file: true, drop_audio: true } },
    });
    assert.deepEqual(await invoke('save_api_key', { apiKey: DEFAULT_KEY }), { ok: true, value: null });
    const since = await lastSeq();
    const started = await invoke('start_recording', { recordingType: 'screen', includeAudio: false });
    assert.equal(started.ok, true, JSON.stringify(started));
    await sleep(2000);
    assert.equal((await invoke('stop_recording')).ok, true);
    const { bytes } = await uploaded(since);
    const { frame } = probe(bytes, 'v.mp4');
    const { width, height } = SCREEN;
    assert.ok(meanOf(frame, width, width - 60, height - 60, width - 20, height - 20) < 3, 'marked anyway');
  });

  test('quitting during a recording stops ffmpeg; the file is a left-over at the next start', async () => {
    assert.equal((await invoke('start_recording', { recordingType: 'screen', includeAudio: false })).ok, true);
    await sleep(1500);
    const recorders = ourFfmpegs();
    assert.equal(recorders.length, 1);
    invoke('quit_app').catch(() => {});
    for (let i = 0; i < 100 && existsSync(`/proc/${pid}`); i++) await sleep(100);
    assert.ok(!existsSync(`/proc/${pid}`), 'the program did not quit');
    assert.ok(!existsSync(`/proc/${recorders[0]}`) || processName(recorders[0]) !== 'ffmpeg', 'ffmpeg outlived us');
    await app.close();
    app = await openWindow(user.env);
    invoke = app.invoke;
    pid = Number(readFileSync(user.pidFile, 'utf8').trim());
    const orphans = (await invoke('list_recording_orphans')).value;
    assert.equal(orphans.length, 1);
    assert.equal(orphans[0].kind, 'video');
    // Finished by ffmpeg before we ended: it decodes.
    const { info } = probe(readFileSync(orphans[0].path), 'o.mp4');
    assert.equal(info.streams[0].codec_name, 'h264');
    assert.deepEqual(await invoke('discard_recording_orphan', { path: orphans[0].path }), { ok: true, value: null });
    assert.deepEqual(tempFiles(), []);
  });

  test('a killed program leaves a left-over that plays: listed, recovered and uploaded', async () => {
    assert.equal(
      (await invoke('start_recording', { recordingType: 'screen', includeAudio: true, audioInputId: 'default' })).ok,
      true,
    );
    await sleep(5000);
    const recorders = ourFfmpegs();
    assert.equal(recorders.length, 1);
    process.kill(pid, 'SIGKILL');
    for (let i = 0; i < 100 && alive(pid); i++) await sleep(20);
    assert.ok(!alive(pid), 'the program did not die');
    // The recorder ends with the program, at once: nothing of ours films the
    // screen or listens any longer. What it wrote stays readable.
    const recording = () => recorders.filter((recorder) => alive(recorder) && processName(recorder) === 'ffmpeg');
    const deadline = Date.now() + 1000;
    while (recording().length > 0 && Date.now() < deadline) await sleep(20);
    assert.deepEqual(recording(), [], 'a recorder outlived the killed program by 1 s');
    await app.close();
    app = await openWindow(user.env);
    invoke = app.invoke;
    pid = Number(readFileSync(user.pidFile, 'utf8').trim());
    const orphans = (await invoke('list_recording_orphans')).value;
    assert.equal(orphans.length, 1, JSON.stringify(orphans));
    assert.equal(orphans[0].kind, 'video');
    const since = await lastSeq();
    const recovered = await invoke('recover_recording_orphan', { path: orphans[0].path });
    assert.equal(recovered.ok, true, JSON.stringify(recovered));
    assert.equal(recovered.value.status, 'uploaded', JSON.stringify(recovered));
    assert.ok(recovered.value.itemId, JSON.stringify(recovered));
    const { json, bytes } = await uploaded(since);
    assert.equal(json.mime_type, 'video/mp4');
    const { info } = probe(bytes, 'k.mp4');
    assert.deepEqual(info.streams.map((s) => s.codec_name).sort(), ['aac', 'h264']);
    assert.ok(Number(info.format.duration) >= 3, info.format.duration);
    // Decodes to the end without an error.
    execFileSync('ffmpeg', ['-v', 'error', '-xerror', '-i', '-', '-f', 'null', '-'], { input: bytes });
    assert.deepEqual(tempFiles(), []);
  });
});
