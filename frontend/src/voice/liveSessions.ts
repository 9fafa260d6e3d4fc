// Sessions a recorder of this page is still writing. Recovery leaves them
// alone: a recording in its first minute has no audio stored yet, and one
// being stopped is finishing its own rows.
const live = new Set<string>();

export function markSessionLive(sessionId: string): void {
  live.add(sessionId);
}

export function markSessionDone(sessionId: string): void {
  live.delete(sessionId);
}

export function isSessionLive(sessionId: string): boolean {
  return live.has(sessionId);
}
