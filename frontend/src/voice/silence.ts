import { sendVoiceTelemetry } from "../lib/telemetry";

// Warns once per recording when the microphone has delivered near silence
// for SILENCE_WARN_AFTER_MS: a muted or wrong input device.

export const SILENCE_CHECK_MS = 500;
export const SILENCE_RMS = 0.02;
export const SILENCE_WARN_AFTER_MS = 30_000;
const FFT_SIZE = 2048;

export class SilenceMonitor {
  private audioContext: AudioContext | null = null;
  private silenceMonitorTimer: ReturnType<typeof setInterval> | null = null;
  private silenceLowSince: number | null = null;
  private silenceWarningFired = false;

  // Checks only while `recording()` holds; a check between two segments
  // neither starts nor ends a stretch.
  start(stream: MediaStream, recording: () => boolean, onWarning: () => void): void {
    const Context = (globalThis as { AudioContext?: typeof AudioContext }).AudioContext;
    if (!Context) return;
    try {
      const context = new Context();
      this.audioContext = context;
      const analyser = context.createAnalyser();
      analyser.fftSize = FFT_SIZE;
      context.createMediaStreamSource(stream).connect(analyser);
      const buffer = new Uint8Array(FFT_SIZE);
      this.silenceMonitorTimer = setInterval(() => {
        if (!recording()) return;
        analyser.getByteTimeDomainData(buffer);
        let sum = 0;
        for (const byte of buffer) sum += ((byte - 128) / 128) ** 2;
        this.check(Math.sqrt(sum / buffer.length), onWarning);
      }, SILENCE_CHECK_MS);
    } catch {
      // no monitor; the recording goes on
      this.clear();
    }
  }

  private check(rms: number, onWarning: () => void): void {
    const now = Date.now();
    if (rms >= SILENCE_RMS) {
      this.silenceLowSince = null;
    } else if (this.silenceLowSince === null) {
      this.silenceLowSince = now;
    } else if (!this.silenceWarningFired && now - this.silenceLowSince >= SILENCE_WARN_AFTER_MS) {
      this.silenceWarningFired = true;
      sendVoiceTelemetry({ event: "voice_silence_warning" });
      onWarning();
    }
  }

  clear(): void {
    if (this.silenceMonitorTimer !== null) clearInterval(this.silenceMonitorTimer);
    this.silenceMonitorTimer = null;
    this.audioContext?.close().catch(() => undefined);
    this.audioContext = null;
    this.silenceLowSince = null;
    this.silenceWarningFired = false;
  }
}
