import { useEffect, useRef, useState } from "react";
import { useCommand } from "../lib/useCommand";

// What an upload of a left-over ended in: the text to show, and whether it
// left this device's list (then the list is read again): it went up, or it
// failed but went on elsewhere (into the offline queue).
export type RecoveryOutcome = { uploaded: string } | { failed: string; gone?: boolean };

export interface RecoveryRules<T> {
  // Reads what is left on this device, newest first.
  list: () => Promise<T[]>;
  // Called when the banner has nothing more to offer after an action.
  onDismiss: () => void;
  // Called once, when the first read finds something.
  onShown?: (count: number) => void;
}

// The work of a recovery banner: the left-overs, the action on the first of
// them, and when to go away. The banner dismisses itself only when the list
// read after a successful action is empty; a failed read keeps it as it was.
export function useRecovery<T>({ list, onDismiss, onShown }: RecoveryRules<T>) {
  const listing = useCommand(list);
  const rows = Array.isArray(listing.answer) ? listing.answer : [];
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);

  const reported = useRef(false);
  const shown = useRef(onShown);
  shown.current = onShown;
  useEffect(() => {
    if (reported.current || listing.answer === undefined) return;
    reported.current = true;
    if (rows.length > 0) shown.current?.(rows.length);
  }, [listing.answer, rows.length]);

  const relist = async () => {
    const found = await listing.reload();
    if (found !== undefined && found.length === 0) onDismiss();
  };

  const first = rows[0];

  // Busy while it runs; a failure leaves the banner as it was.
  const act = async (work: (row: T) => Promise<void>) => {
    if (first === undefined) return;
    setBusy(true);
    try {
      await work(first);
    } catch {
      // nothing changed
    }
    setBusy(false);
  };

  const upload = (send: (row: T) => Promise<RecoveryOutcome>) =>
    act(async (row) => {
      setMessage(null);
      const outcome = await send(row);
      if ("failed" in outcome) {
        setMessage(outcome.failed);
        if (outcome.gone) await relist();
        return;
      }
      setMessage(outcome.uploaded);
      await relist();
    });

  const discard = async (question: string, drop: (row: T) => Promise<void>) => {
    if (!window.confirm(question)) return;
    await act(async (row) => {
      await drop(row);
      await relist();
    });
  };

  return { rows, first, busy, message, upload, discard };
}
