// Named moments between letting go of the button and the last segment's
// upload, kept in the page's performance timeline for the voice benchmark to
// read. Only the latest of each name is kept, so a long session adds nothing.
export type VoiceMark = "voice-stopped" | "voice-segment-stored" | "voice-segment-upload" | "voice-segment-encoded";

export function markVoice(name: VoiceMark): void {
  if (typeof performance === "undefined" || typeof performance.mark !== "function") return;
  performance.clearMarks(name);
  performance.mark(name);
}
