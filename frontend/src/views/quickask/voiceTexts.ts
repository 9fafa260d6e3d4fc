import { UPLOAD_PAUSED_TEXT } from "../../voice/finalize";

export const VOICE_STATUS_TEXTS = {
  recording: "Recording…",
  recordingDegraded: "Recording — saved on this device; will sync when you're back online",
  uploadPaused: UPLOAD_PAUSED_TEXT,
  silenceWarning: "No audio detected — check mic permissions or input device.",
  savedToLibrary: "Voice note saved to library.",
} as const;

export function segmentsSavedText(count: number): string {
  return `Recording… ${count} segment(s) saved to library.`;
}

// Shown on the hold button, and in place of its hint, when no input device is listed.
export const NO_MICROPHONE_TEXT = "No microphone found — connect one to ask by voice.";
