import { useCallback, useEffect, useState } from "react";
import { Mic } from "../components/icons";
import { RecoveryBanner } from "../components/RecoveryBanner";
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
    <RecoveryBanner message={message} busy={busy} primaryLabel="Retry upload" onPrimary={() => void retry()} onDiscard={() => void discard()} testId="voice-recovery-banner">
      <p className="flex gap-1.5 font-medium">
        <Mic className="h-4 w-4 shrink-0" aria-hidden="true" />
        {notes.length === 1
          ? "You have an unfinished voice note saved on this device."
          : `You have ${notes.length} unfinished voice notes saved on this device.`}
      </p>
      <p className="mt-1 opacity-80">{UPLOAD_PAUSED_TEXT}</p>
    </RecoveryBanner>
  );
}
