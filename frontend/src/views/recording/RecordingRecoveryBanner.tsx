import { useCallback, useEffect, useState } from "react";
import { LoaderCircle, Monitor, RotateCcw, Trash2 } from "lucide-react";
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
    <div className="mx-3 mt-2 rounded-lg border border-amber-500/40 bg-amber-500/10 p-2.5 text-xs text-amber-100">
      <p className="flex gap-1.5 font-medium">
        <Monitor className="h-4 w-4 shrink-0" aria-hidden="true" />
        {orphans.length === 1 ? "An interrupted screen recording was found on this device." : `${orphans.length} interrupted recordings were found on this device.`}
      </p>
      <p className="mt-1 opacity-80">
        {formatOrphanSize(first.bytes)} {first.kind} file — upload to your library or discard.
      </p>
      {message && <p className="mt-1">{message}</p>}
      <div className="mt-2 flex gap-2">
        <button type="button" disabled={busy} onClick={() => void upload()} className="flex items-center gap-1 rounded bg-white/15 px-2 py-1 hover:bg-white/25 disabled:opacity-50">
          {busy ? <LoaderCircle className="h-3.5 w-3.5 animate-spin" aria-hidden="true" /> : <RotateCcw className="h-3.5 w-3.5" aria-hidden="true" />}
          Upload to library
        </button>
        <button type="button" disabled={busy} onClick={() => void discard()} className="flex items-center gap-1 rounded px-2 py-1 hover:bg-white/10 disabled:opacity-50">
          <Trash2 className="h-3.5 w-3.5" aria-hidden="true" />
          Discard
        </button>
      </div>
    </div>
  );
}
