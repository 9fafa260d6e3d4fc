import { invokeCommand } from "../../lib/bridge";
import type { HistoryItem } from "../../lib/types";

// The history lists the 50 newest captures.
const RECENT_LIMIT = 50;

// A read started as the switch to the history is decided, before the window's
// resize is asked for: the resize keeps the page busy painting for a few
// frames, and an answer arriving during them waits for them all. Begun first,
// the read is under way while the view's script loads and mounts.
let early: { answer: Promise<HistoryItem[]>; startedAt: number } | null = null;

// Only a read started just now counts as the view's own: one left by a switch
// that never showed the view (dropped while a recording held the window) is
// too old to stand for the library as it is.
const EARLY_READ_FRESH_MS = 1000;

function readNow(): Promise<HistoryItem[]> {
  return invokeCommand<HistoryItem[]>("get_recent_items", { limit: RECENT_LIMIT });
}

export function startRecentItemsRead(): void {
  const answer = readNow();
  // Whoever takes it handles its failure; one nobody takes is dropped quietly.
  answer.catch(() => undefined);
  early = { answer, startedAt: performance.now() };
}

// The view's read: the one started for this switch when there is one, else a
// new one. Each early read serves one call; reloads read again.
export function readRecentItems(): Promise<HistoryItem[]> {
  const started = early;
  early = null;
  if (started !== null && performance.now() - started.startedAt < EARLY_READ_FRESH_MS) return started.answer;
  return readNow();
}
