import { Mic } from "../components/icons";
import { RecoveryBanner, RecoveryNotice } from "../components/RecoveryBanner";
import { useRecovery, type RecoveryOutcome } from "../components/useRecovery";
import { discardVoiceNote, listRecoverableVoiceNotes, retryVoiceNoteUpload, UPLOAD_PAUSED_TEXT, type RecoverableVoiceNote } from "./finalize";

async function retry(note: RecoverableVoiceNote): Promise<RecoveryOutcome> {
  const answer = await retryVoiceNoteUpload(note.id);
  return "error" in answer ? { failed: answer.error } : { uploaded: "Voice note uploaded to your library." };
}

// Voice notes whose audio is still only on this device, offered for upload.
// Only the newest is acted on; the others follow one by one.
export default function VoiceRecoveryBanner({ onDismiss }: { onDismiss: () => void }) {
  const recovery = useRecovery({ list: listRecoverableVoiceNotes, onDismiss });
  const notes = recovery.rows;
  if (!recovery.first) {
    return recovery.leaving && recovery.message ? <RecoveryNotice message={recovery.message} onDismiss={recovery.dismiss} /> : null;
  }

  return (
    <RecoveryBanner
      message={recovery.message}
      busy={recovery.busy}
      primaryLabel="Retry upload"
      onPrimary={() => void recovery.upload(retry)}
      onDiscard={() => void recovery.discard("Discard this unfinished voice note? This cannot be undone.", (note) => discardVoiceNote(note.id, note.itemId))}
      testId="voice-recovery-banner"
    >
      <p className="flex gap-1.5 font-medium">
        <Mic size={16} className="shrink-0" aria-hidden="true" />
        {notes.length === 1
          ? "You have an unfinished voice note saved on this device."
          : `You have ${notes.length} unfinished voice notes saved on this device.`}
      </p>
      <p className="mt-1 opacity-80">{UPLOAD_PAUSED_TEXT}</p>
    </RecoveryBanner>
  );
}
