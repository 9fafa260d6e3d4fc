export interface RecordingFailure {
  message: string;
  stage?: string;
}

// Maps: stages and reasons are the backend's texts, and "constructor" or
// "__proto__" must not find a property of a plain object.
export const STAGE_TEXTS: ReadonlyMap<string, string> = new Map(Object.entries({
  start: "Could not start recording. Check permissions and try again.",
  // X11 asks no permission to record: a recorder that made nothing could not
  // reach the display or the sound server.
  process_exited:
    "Recording stopped immediately — ffmpeg could not record. Check that it can reach the X display and, with audio, the microphone through PulseAudio, then try again.",
  file_missing:
    "No recording file was created. The capture may have been cancelled, or ffmpeg could not reach the X display or the PulseAudio microphone.",
  empty_file:
    "The recording was empty. Try again, and check that ffmpeg can reach the X display and, with audio, the PulseAudio microphone.",
  not_connected: "You're not connected to ShotHarbor. Reconnect in Settings, then try again.",
  upload:
    "Upload failed — your recording is saved locally and will retry automatically. You can also tap Retry now.",
}));

// The upload failed and the queue could not take the recording either: nothing
// retries it, and it waits among the left-over recordings.
export const KEPT_DISK_FULL_TEXT =
  "Upload failed and the disk is full, so the recording could not be queued. It was kept as a left-over recording: free some space, then recover it.";
export const KEPT_TEXT =
  "Upload failed and the recording could not be queued. It was kept as a left-over recording to recover.";

export const FFMPEG_INSTALL = "sudo apt install ffmpeg";

// The backend fails start and stop with a JSON text {message, stage}; anything
// else is taken as a plain message.
export function readRecordingFailure(error: unknown): RecordingFailure {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : String(error ?? "");
  try {
    const parsed: unknown = JSON.parse(text);
    if (parsed && typeof parsed === "object") {
      const { message, stage } = parsed as { message?: unknown; stage?: unknown };
      if (typeof message === "string" && message !== "") {
        return typeof stage === "string" ? { message, stage } : { message };
      }
    }
  } catch {
    // not JSON: the whole text is the message
  }
  return { message: text };
}

export function recordingFailureText(failure: RecordingFailure): string {
  if (failure.stage === "upload_kept") return failure.message.includes("disk is full") ? KEPT_DISK_FULL_TEXT : KEPT_TEXT;
  const staged = failure.stage === undefined ? undefined : STAGE_TEXTS.get(failure.stage);
  if (staged !== undefined) return staged;
  if (failure.message.includes("ffmpeg")) return `Video recording needs ffmpeg for playable uploads. Install: ${FFMPEG_INSTALL}`;
  if (failure.message === "") return "Recording failed. Try again, and check that ffmpeg can reach the X display and, with audio, the PulseAudio microphone.";
  return failure.message;
}

export const BLOCKED_TEXTS: ReadonlyMap<string, string> = new Map(Object.entries({
  not_connected: "Connect your ShotHarbor account in Settings before recording.",
  screen_permission: "Screen Recording permission is required. Open System Settings and allow ShotHarbor.",
  // Nothing is asked of the user here: the reason is that PulseAudio lists
  // no capture source.
  microphone_permission: "No microphone found — connect one or check pactl list sources",
  ffmpeg_missing: "Video recording needs ffmpeg for playable uploads.",
  region_no_audio:
    "Window and region recording cannot include microphone audio. Use Screen mode with audio, or turn off audio.",
}));

export function blockedText(reason: string): string {
  return BLOCKED_TEXTS.get(reason) ?? "Recording is not ready. Check permissions and connection.";
}
