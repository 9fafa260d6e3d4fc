// A microphone for the real program: a private PulseAudio server of the test
// user's own (found through the user's XDG_RUNTIME_DIR, so the program and
// its web view record from it), with either a sine source or a pipe source fed
// PCM by ffmpeg at real-time pace, as a real microphone delivers it.
//
//   const pulse = await startPulseAudio(user.env);
//   const mic = await pipeMicrophone(pulse, { signal: 'speech' });  // now the default source
//   ... record ...
//   mic.stop(); await pulse.stop();
//
// WebKit's own synthetic microphone is the other test microphone: start the
// program with --automation and SHOTHARBOR_TEST_MOCK_MICROPHONE=1 (see
// MOCK_MICROPHONE_ENV).

import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';

import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

import { sleep } from './program.mjs';

export const MOCK_MICROPHONE_ENV = Object.freeze({ SHOTHARBOR_TEST_MOCK_MICROPHONE: '1' });
export const SAMPLE_RATE = 48_000;

// What the pipe microphone hears, as ffmpeg lavfi sources at 48 kHz mono:
// a steady tone; a voice-like sound (a gliding pitch around 180 Hz with its
// overtones, opened and closed four times a second like syllables); silence.
const SIGNALS = {
  tone: `sine=frequency=440:sample_rate=${SAMPLE_RATE}`,
  speech:
    `aevalsrc='0.4*(0.6+0.4*sin(2*PI*4*t))*(sin(2*PI*(180+30*sin(2*PI*0.7*t))*t)` +
    `+0.5*sin(4*PI*(180+30*sin(2*PI*0.7*t))*t)+0.25*sin(6*PI*(180+30*sin(2*PI*0.7*t))*t))':s=${SAMPLE_RATE}:c=mono`,
  silence: `anullsrc=r=${SAMPLE_RATE}:cl=mono`,
};

function pactl(env, ...args) {
  return execFileSync('pactl', args, { env, timeout: 10_000 }).toString().trim();
}

function serverAnswers(env) {
  const run = spawnSync('pactl', ['info'], { env, stdio: ['ignore', 'pipe', 'pipe'], timeout: 5_000 });
  return run.status === 0 && String(run.stdout).includes('Server Name');
}

// A PulseAudio server for `env` alone, with a null sink (nothing is played
// aloud). Answers {env, pactl(...args), stop()}.
export async function startPulseAudio(env) {
  const child = spawn(
    'pulseaudio',
    ['-n', '--daemonize=no', '--exit-idle-time=-1', '--disable-shm=yes', '--load=module-native-protocol-unix',
      '--load=module-null-sink sink_name=test_sink', '--load=module-always-sink'],
    { env, stdio: 'ignore' },
  );
  for (let attempt = 0; attempt < 100 && !serverAnswers(env); attempt++) {
    if (child.exitCode !== null) throw new Error(`pulseaudio ended at start (${child.exitCode})`);
    await sleep(100);
  }
  if (!serverAnswers(env)) {
    child.kill('SIGKILL');
    throw new Error('pulseaudio did not answer within 10 s');
  }
  return {
    env,
    pactl: (...args) => pactl(env, ...args),
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const exited = new Promise((done) => child.once('exit', done));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
      await exited;
      clearTimeout(timer);
    },
  };
}

// PulseAudio's own sine source as the default microphone.
export function sineMicrophone(pulse, name = 'test_mic') {
  pulse.pactl('load-module', 'module-sine-source', `source_name=${name}`);
  pulse.pactl('set-default-source', name);
  return { name };
}

// A pipe source named `name` as the default microphone, fed by a program
// started with its FIFO as last argument; stop() ends both.
async function feedPipeSource(pulse, name, command, args, stdin = 'ignore') {
  const folder = mkdtempSync(join(pulse.env.XDG_RUNTIME_DIR ?? '/tmp', 'microphone-'));
  const fifo = join(folder, 'pcm');
  // The module makes the FIFO and keeps it open, so the writer never waits for a reader.
  const module = pulse.pactl(
    'load-module', 'module-pipe-source', `source_name=${name}`, `file=${fifo}`, 'format=s16le', `rate=${SAMPLE_RATE}`, 'channels=1',
  );
  pulse.pactl('set-default-source', name);
  const feeder = spawn(command, [...args, fifo], { stdio: [stdin, 'ignore', 'pipe'] });
  let errors = '';
  feeder.stderr.on('data', (chunk) => (errors += chunk));
  await sleep(200);
  if (feeder.exitCode !== null) throw new Error(`the microphone's feeder ended at once: ${errors}`);
  return {
    fifo,
    feeder,
    async stop() {
      const ended = feeder.exitCode === null && feeder.signalCode === null ? new Promise((done) => feeder.once('exit', done)) : null;
      feeder.kill('SIGKILL');
      await ended;
      try {
        pulse.pactl('unload-module', module);
      } catch {
        // the server is already gone
      }
      rmSync(folder, { recursive: true, force: true });
    },
  };
}

// A pipe source as the default microphone, fed `signal` ('tone', 'speech' or
// 'silence') as 16-bit mono PCM at real-time pace until stop().
export async function pipeMicrophone(pulse, { signal = 'speech', name = 'test_pipe_mic' } = {}) {
  if (!(signal in SIGNALS)) throw new Error(`unknown signal ${signal}; one of ${Object.keys(SIGNALS).join(', ')}`);
  const source = await feedPipeSource(pulse, name, 'ffmpeg', [
    '-hide_banner', '-nostdin', '-loglevel', 'error', '-re', '-f', 'lavfi', '-i', SIGNALS[signal],
    '-f', 's16le', '-ac', '1', '-ar', String(SAMPLE_RATE), '-y',
  ]);
  return { name, fifo: source.fifo, stop: () => source.stop() };
}

// A pipe source as the default microphone that hears silence, and a tone
// when asked: tone(frequency, seconds) plays from the next sample on. A small
// program of its own (tone_feeder.py) writes the PCM at real-time pace, so the
// test's own waits never delay it, and drops what nobody reads, so no stale
// sound reaches a recorder that starts later.
export async function toneMicrophone(pulse, { name = 'test_tone_mic' } = {}) {
  const feeder = join(dirname(fileURLToPath(import.meta.url)), 'tone_feeder.py');
  const source = await feedPipeSource(pulse, name, 'python3', [feeder, String(SAMPLE_RATE)], 'pipe');
  return {
    name,
    tone(frequency, seconds) {
      source.feeder.stdin.write(`${frequency} ${seconds}\n`);
    },
    stop: () => source.stop(),
  };
}

// Seconds of `frequency` in 48 kHz mono 16-bit PCM (a WAV's data): 10 ms
// windows whose amplitude at that frequency (Goertzel) is at least a third
// of the tone's.
export function toneSeconds(pcm, frequency) {
  const window = SAMPLE_RATE / 100;
  const coefficient = 2 * Math.cos((2 * Math.PI * frequency) / SAMPLE_RATE);
  let windows = 0;
  for (let start = 0; start + window <= pcm.length / 2; start += window) {
    let s1 = 0;
    let s2 = 0;
    for (let i = 0; i < window; i++) {
      const s = pcm.readInt16LE((start + i) * 2) / 32768 + coefficient * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    const amplitude = (2 * Math.sqrt(Math.max(0, s1 * s1 + s2 * s2 - coefficient * s1 * s2))) / window;
    if (amplitude >= 0.1) windows += 1;
  }
  return windows / 100;
}
