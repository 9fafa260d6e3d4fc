import { Monitor } from "../../components/icons";
import { RecoveryBanner, RecoveryNotice } from "../../components/RecoveryBanner";
import { useRecovery, type RecoveryOutcome } from "../../components/useRecovery";
import { invokeCommand } from "../../lib/bridge";
import { captureUploadedEvent, sendCaptureTelemetry } from "../../lib/telemetry";
import { formatOrphanSize } from "../../format/bytes";

interface RecordingOrphan {
  path: string;
  bytes: number;
  kind: string;
}

async function listOrphans(): Promise<RecordingOrphan[]> {
  const found = await invokeCommand<RecordingOrphan[]>("list_recording_orphans");
  return Array.isArray(found) ? found : [];
}

// The backend's reasons for leaving a recording where it is, as what
// happened and what the user can do about it.
const KEPT_TEXTS: ReadonlyMap<string, string> = new Map([
  ["Not connected to ShotHarbor", "Upload failed — you're not connected to ShotHarbor. Connect in Settings, then upload it again."],
  ["This recording is still in use", "This recording is still being recorded or processed. Upload it once that has finished."],
  ["Recording file is incomplete or damaged", "This recording is damaged and can't be played, so it wasn't uploaded. Discard it, or keep the file to save what you can."],
  ["Recording file is empty", "This recording is empty, so there is nothing to upload. Discard it."],
  ["Recording file is missing", "This recording's file can't be read, so it wasn't uploaded. Discard it."],
]);

// What the backend did with a left-over it was asked to upload; a recording
// it kept is a failure of the command, with the reason.
type Recovered = { status: "uploaded"; itemId?: string | null } | { status: "queued"; error?: string };

// Only a recording the offline queue took is retried by anything, so only
// then does the banner promise to keep trying.
const QUEUED_TEXT = "Upload failed — we'll keep trying.";

function keptText(reason: string): string {
  return KEPT_TEXTS.get(reason) ?? (reason || "Upload failed. The recording stays on this device; upload it again later.");
}

async function upload(orphan: RecordingOrphan): Promise<RecoveryOutcome> {
  sendCaptureTelemetry({ event: "capture_recovery_retry" });
  let answer: Recovered;
  try {
    answer = await invokeCommand<Recovered>("recover_recording_orphan", { path: orphan.path });
  } catch (error) {
    const reason = typeof error === "string" ? error : error instanceof Error ? error.message : "";
    // Still on this device, perhaps under its playable copy's name.
    return { failed: keptText(reason), gone: true };
  }
  if (answer?.status === "queued") return { failed: QUEUED_TEXT, gone: true };
  sendCaptureTelemetry(captureUploadedEvent(0, 0));
  // Stored, but its answer was lost on the way: there is no item to open.
  const id = answer?.itemId;
  if (id) invokeCommand("open_item", { itemId: id }).catch(() => undefined);
  return { uploaded: "Recording uploaded to your library." };
}

async function discard(orphan: RecordingOrphan): Promise<void> {
  sendCaptureTelemetry({ event: "capture_recovery_discard" });
  await invokeCommand("discard_recording_orphan", { path: orphan.path });
}

function reportShown(count: number) {
  sendCaptureTelemetry({ event: "capture_recovery_shown", message: String(count) });
}

// Recordings left behind by an interrupted run, offered for upload. Without
// the listing command (or with nothing left over) it shows nothing.
export function RecordingRecoveryBanner({ onDismiss }: { onDismiss: () => void }) {
  const recovery = useRecovery({ list: listOrphans, onDismiss, onShown: reportShown });
  const { rows: orphans, first } = recovery;
  if (!first) return recovery.leaving && recovery.message ? <RecoveryNotice message={recovery.message} onDismiss={recovery.dismiss} /> : null;

  return (
    <RecoveryBanner
      message={recovery.message}
      busy={recovery.busy}
      primaryLabel="Upload to library"
      onPrimary={() => void recovery.upload(upload)}
      onDiscard={() => void recovery.discard("Discard this unfinished recording? This cannot be undone.", discard)}
    >
      <p className="flex gap-1.5 font-medium">
        <Monitor size={16} className="shrink-0" aria-hidden="true" />
        {orphans.length === 1 ? `An interrupted ${first.kind === "audio" ? "audio" : "screen"} recording was found on this device.` : `${orphans.length} interrupted recordings were found on this device.`}
      </p>
      <p className="mt-1 opacity-80">
        {formatOrphanSize(first.bytes)} {first.kind} file — upload to your library or discard.
      </p>
    </RecoveryBanner>
  );
}
