import { useEffect, useRef, useState } from "react";
import { useCommand } from "../lib/useCommand";

// What an upload of a left-over ended in: the text to show, and whether the
// list may have changed (then it is read again): it went up, it failed but
// went on elsewhere (into the offline queue), or it stayed under a new name.
export type RecoveryOutcome = { uploaded: string } | { failed: string; gone?: boolean };

// How long an action's message stays once nothing is left to offer, unless
// the user dismisses it sooner: the banner would otherwise take it away
// before it could be read.
export const MESSAGE_HOLD_MS = 5000;

export interface RecoveryRules<T> {
  // Reads what is left on this device, newest first.
  list: () => Promise<T[]>;
  // Called when the banner has nothing more to offer after an action.
  onDismiss: () => void;
  // Called once, when the first read finds something.
  onShown?: (count: number) => void;
}

// The work of a recovery banner: the left-overs, the action on the first of
// them, and when to go away. The banner goes only when the list read after an
// action is empty (a failed read keeps it as it was); an upload's message
// stays a while first (`leaving`), or until `dismiss`.
export function useRecovery<T>({ list, onDismiss, onShown }: RecoveryRules<T>) {
  const listing = useCommand(list);
  const rows = Array.isArray(listing.answer) ? listing.answer : [];
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [leaving, setLeaving] = useState(false);

  const dismissed = useRef(onDismiss);
  dismissed.current = onDismiss;
  useEffect(() => {
    if (!leaving) return;
    const timer = setTimeout(() => dismissed.current(), MESSAGE_HOLD_MS);
    return () => clearTimeout(timer);
  }, [leaving]);

  const reported = useRef(false);
  const shown = useRef(onShown);
  shown.current = onShown;
  useEffect(() => {
    if (reported.current || listing.answer === undefined) return;
    reported.current = true;
    if (rows.length > 0) shown.current?.(rows.length);
  }, [listing.answer, rows.length]);

  // Whether the list read again is empty.
  const relist = async () => {
    const found = await listing.reload();
    return found !== undefined && found.length === 0;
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
      const failed = "failed" in outcome;
      setMessage(failed ? outcome.failed : outcome.uploaded);
      if (failed && !outcome.gone) return;
      if (await relist()) setLeaving(true);
    });

  const discard = async (question: string, drop: (row: T) => Promise<void>) => {
    if (!window.confirm(question)) return;
    await act(async (row) => {
      await drop(row);
      if (await relist()) onDismiss();
    });
  };

  const dismiss = () => dismissed.current();

  return { rows, first, busy, message, leaving, upload, discard, dismiss };
}
