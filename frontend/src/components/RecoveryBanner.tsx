import type { ReactNode } from "react";
import { LoaderCircle, RotateCcw, Trash2, X } from "./icons";

// The amber box the panel shows for work left on this device: what it is,
// the last action's message, and the two actions, both off while one runs.
export function RecoveryBanner({
  children,
  message,
  busy,
  primaryLabel,
  onPrimary,
  onDiscard,
  testId,
}: {
  children: ReactNode;
  message: string | null;
  busy: boolean;
  primaryLabel: string;
  onPrimary: () => void;
  onDiscard: () => void;
  testId?: string;
}) {
  return (
    <div data-testid={testId} className="mx-3 mt-2 rounded-lg border border-amber-500/40 bg-amber-500/10 p-2.5 text-xs text-amber-100">
      {children}
      {message && <p className="mt-1">{message}</p>}
      <div className="mt-2 flex gap-2">
        <button type="button" disabled={busy} onClick={onPrimary} className="flex items-center gap-1 rounded bg-white/15 px-2 py-1 hover:bg-white/25 disabled:opacity-50">
          {busy ? <LoaderCircle size={14} className="animate-spin" aria-hidden="true" /> : <RotateCcw size={14} aria-hidden="true" />}
          {primaryLabel}
        </button>
        <button type="button" disabled={busy} onClick={onDiscard} className="flex items-center gap-1 rounded px-2 py-1 hover:bg-white/10 disabled:opacity-50">
          <Trash2 size={14} aria-hidden="true" />
          Discard
        </button>
      </div>
    </div>
  );
}

// The same box once nothing is left to offer: the last action's message
// alone, until the user closes it or the banner goes.
export function RecoveryNotice({ message, onDismiss }: { message: string; onDismiss: () => void }) {
  return (
    <div role="status" className="mx-3 mt-2 flex items-start gap-2 rounded-lg border border-amber-500/40 bg-amber-500/10 p-2.5 text-xs text-amber-100">
      <p className="flex-1">{message}</p>
      <button type="button" title="Dismiss" aria-label="Dismiss" onClick={onDismiss} className="rounded p-0.5 hover:bg-white/10">
        <X size={14} aria-hidden="true" />
      </button>
    </div>
  );
}
