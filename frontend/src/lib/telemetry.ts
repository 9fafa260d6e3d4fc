
// Usage signals for the service. They never hold up or fail what the user is
// doing: started, not awaited, every failure swallowed.

export const VOICE_CAPTURE_SURFACES = ["web", "extension", "ios", "android", "desktop"] as const;

export type VoiceTelemetryEvent =
  | { event: "voice_record_start"; hasNetwork: boolean }
  | { event: "voice_recording_degraded"; hasNetwork: false }
  | { event: "voice_segment_upload_failed"; segmentIndex: number; message: string }
  | { event: "voice_finalize_success"; durationBucket: string; segmentsCompleted: number }
  | { event: "voice_finalize_failed"; message: string }
  | { event: "voice_recovery_retry" }
  | { event: "voice_recovery_discard" }
  | { event: "voice_silence_warning" }
  | { event: "voice_item_retrieved" };

export type CaptureTelemetryEvent =
  | { event: "capture_record_start"; recordingType: string; includeAudio: boolean; hasNetwork: true }
  | { event: "capture_record_failed"; stage: string; message: string }
  | { event: "capture_record_uploaded"; durationBucket: string; bytes: number; bytesBucket: string }
  | { event: "capture_preflight_blocked"; stage: string; message: string }
  | { event: "capture_recovery_shown"; message: string }
  | { event: "capture_recovery_retry" }
  | { event: "capture_recovery_discard" };

export function voiceDurationBucketFromSec(seconds: number): string {
  if (seconds < 60) return "0-1m";
  if (seconds < 300) return "1-5m";
  if (seconds < 1200) return "5-20m";
  return "20m+";
}

export function bytesBucket(bytes: number): string {
  if (bytes < 1_000_000) return "0-1mb";
  if (bytes < 10_000_000) return "1-10mb";
  if (bytes < 50_000_000) return "10-50mb";
  return "50mb+";
}

export function captureUploadedEvent(seconds: number, bytes: number): CaptureTelemetryEvent {
  return { event: "capture_record_uploaded", durationBucket: voiceDurationBucketFromSec(seconds), bytes, bytesBucket: bytesBucket(bytes) };
}

const inFlight = new Set<Promise<void>>();

// The sending code loads on the first event, so views that only report
// stay small.
function send(path: string, event: object): void {
  const sending = import("./telemetrySend").then((module) => module.post(path, event)).catch(() => undefined);
  inFlight.add(sending);
  void sending.finally(() => inFlight.delete(sending));
}

// Resolves once every event started so far has been handed to fetch (or
// dropped), so a caller can tell the reports of one piece of work from the
// next one's.
export async function telemetrySettled(): Promise<void> {
  while (inFlight.size > 0) await Promise.allSettled([...inFlight]);
}

export function sendVoiceTelemetry(event: VoiceTelemetryEvent): void {
  send("/api/v1/voice-telemetry", event);
}

export function sendCaptureTelemetry(event: CaptureTelemetryEvent): void {
  send("/api/v1/capture-telemetry", event);
}
