import { useCallback, useEffect, useState } from "react";
import { Monitor } from "../../components/icons";
import { RecoveryBanner } from "../../components/RecoveryBanner";
import { invokeCommand } from "../../lib/bridge";
import { captureUploadedEvent, sendCaptureTelemetry } from "../../lib/telemetry";
import { formatOrphanSize } from "../../format/bytes";

interface RecordingOrphan {
  path: string;
  bytes: number;
  kind: string;
}

// Recordings left behind by an interrupted run, offered for upload. Without
// the listing command (or with nothing left over) it shows nothing.
export function RecordingRecoveryBanner({ onDismiss }: { onDismiss: () => void }) {
  const [orphans, setOrphans] = useState<RecordingOrphan[]>([]);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);

  const list = useCallback(async (afterAction: boolean) => {
    const found = await invokeCommand<RecordingOrphan[]>("list_recording_orphans");
    const rows = Array.isArray(found) ? found : [];
    setOrphans(rows);
    if (afterAction && rows.length === 0) onDismiss();
    return rows;
  }, [onDismiss]);

  useEffect(() => {
    list(false).then(
      (rows) => {
        if (rows.length > 0) sendCaptureTelemetry({ event: "capture_recovery_shown", message: String(rows.length) });
      },
      () => setOrphans([]),
    );
  }, [list]);

  const first = orphans[0];
  if (!first) return null;

  const upload = async () => {
    setBusy(true);
    setMessage(null);
    sendCaptureTelemetry({ event: "capture_recovery_retry" });
    try {
      const id = await invokeCommand<string>("recover_recording_orphan", { path: first.path });
      sendCaptureTelemetry(captureUploadedEvent(0, 0));
      setMessage("Recording uploaded to your library.");
      invokeCommand("open_item", { itemId: id }).catch(() => undefined);
      await list(true).catch(() => undefined);
    } catch {
      setMessage("Upload failed — we'll keep trying.");
    }
    setBusy(false);
  };

  const discard = async () => {
    if (!window.confirm("Discard this unfinished recording? This cannot be undone.")) return;
    setBusy(true);
    sendCaptureTelemetry({ event: "capture_recovery_discard" });
    try {
      await invokeCommand("discard_recording_orphan", { path: first.path });
      await list(true);
    } catch {
      // the banner stays as it was
    }
    setBusy(false);
  };

  return (
    <RecoveryBanner message={message} busy={busy} primaryLabel="Upload to library" onPrimary={() => void upload()} onDiscard={() => void discard()}>
      <p className="flex gap-1.5 font-medium">
        <Monitor className="h-4 w-4 shrink-0" aria-hidden="true" />
        {orphans.length === 1 ? "An interrupted screen recording was found on this device." : `${orphans.length} interrupted recordings were found on this device.`}
      </p>
      <p className="mt-1 opacity-80">
        {formatOrphanSize(first.bytes)} {first.kind} file — upload to your library or discard.
      </p>
    </RecoveryBanner>
  );
}
