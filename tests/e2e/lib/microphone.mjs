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
import { join } from 'node:path';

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

// A pipe source as the default microphone, fed `signal` ('tone', 'speech' or
// 'silence') as 16-bit mono PCM at real-time pace until stop().
export async function pipeMicrophone(pulse, { signal = 'speech', name = 'test_pipe_mic' } = {}) {
  if (!(signal in SIGNALS)) throw new Error(`unknown signal ${signal}; one of ${Object.keys(SIGNALS).join(', ')}`);
  const folder = mkdtempSync(join(pulse.env.XDG_RUNTIME_DIR ?? '/tmp', 'microphone-'));
  const fifo = join(folder, 'pcm');
  // The module makes the FIFO and keeps it open, so the writer never waits for a reader.
  const module = pulse.pactl(
    'load-module', 'module-pipe-source', `source_name=${name}`, `file=${fifo}`, 'format=s16le', `rate=${SAMPLE_RATE}`, 'channels=1',
  );
  pulse.pactl('set-default-source', name);
  const feeder = spawn(
    'ffmpeg',
    ['-hide_banner', '-nostdin', '-loglevel', 'error', '-re', '-f', 'lavfi', '-i', SIGNALS[signal],
      '-f', 's16le', '-ac', '1', '-ar', String(SAMPLE_RATE), '-y', fifo],
    { stdio: ['ignore', 'ignore', 'pipe'] },
  );
  let errors = '';
  feeder.stderr.on('data', (chunk) => (errors += chunk));
  await sleep(200);
  if (feeder.exitCode !== null) throw new Error(`the microphone's feeder ended at once: ${errors}`);
  return {
    name,
    fifo,
    stop() {
      feeder.kill('SIGKILL');
      try {
        pulse.pactl('unload-module', module);
      } catch {
        // the server is already gone
      }
      rmSync(folder, { recursive: true, force: true });
    },
  };
}
