import { useCallback, useEffect, useState } from "react";
import { LoaderCircle, Mic, RotateCcw, Trash2 } from "lucide-react";
import { discardVoiceNote, listRecoverableVoiceNotes, retryVoiceNoteUpload, UPLOAD_PAUSED_TEXT, type RecoverableVoiceNote } from "./finalize";

// Voice notes whose audio is still only on this device, offered for upload.
// Only the newest is acted on; the others follow one by one.
export default function VoiceRecoveryBanner({ onDismiss }: { onDismiss: () => void }) {
  const [notes, setNotes] = useState<RecoverableVoiceNote[]>([]);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);

  const list = useCallback(
    async (afterAction: boolean) => {
      const found = await listRecoverableVoiceNotes();
      setNotes(found);
      if (afterAction && found.length === 0) onDismiss();
    },
    [onDismiss],
  );

  useEffect(() => {
    list(false).catch(() => setNotes([]));
  }, [list]);

  const newest = notes[0];
  if (!newest) return null;

  const retry = async () => {
    setBusy(true);
    setMessage(null);
    const answer = await retryVoiceNoteUpload(newest.id);
    if ("error" in answer) {
      setMessage(answer.error);
    } else {
      setMessage("Voice note uploaded to your library.");
      await list(true).catch(() => undefined);
    }
    setBusy(false);
  };

  const discard = async () => {
    if (!window.confirm("Discard this unfinished voice note? This cannot be undone.")) return;
    setBusy(true);
    try {
      await discardVoiceNote(newest.id, newest.itemId);
      await list(true);
    } catch {
      // the banner stays as it was
    }
    setBusy(false);
  };

  return (
    <div data-testid="voice-recovery-banner" className="mx-3 mt-2 rounded-lg border border-amber-500/40 bg-amber-500/10 p-2.5 text-xs text-amber-100">
      <p className="flex gap-1.5 font-medium">
        <Mic className="h-4 w-4 shrink-0" aria-hidden="true" />
        {notes.length === 1
          ? "You have an unfinished voice note saved on this device."
          : `You have ${notes.length} unfinished voice notes saved on this device.`}
      </p>
      <p className="mt-1 opacity-80">{UPLOAD_PAUSED_TEXT}</p>
      {message && <p className="mt-1" data-testid="voice-recovery-message">{message}</p>}
      <div className="mt-2 flex gap-2">
        <button type="button" disabled={busy} onClick={() => void retry()} className="flex items-center gap-1 rounded bg-white/15 px-2 py-1 hover:bg-white/25 disabled:opacity-50">
          {busy ? <LoaderCircle className="h-3.5 w-3.5 animate-spin" aria-hidden="true" /> : <RotateCcw className="h-3.5 w-3.5" aria-hidden="true" />}
          Retry upload
        </button>
        <button type="button" disabled={busy} onClick={() => void discard()} className="flex items-center gap-1 rounded px-2 py-1 hover:bg-white/10 disabled:opacity-50">
          <Trash2 className="h-3.5 w-3.5" aria-hidden="true" />
          Discard
        </button>
      </div>
    </div>
  );
}
