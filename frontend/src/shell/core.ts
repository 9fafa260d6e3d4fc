import type { PageBridge } from "../page-bridge";

// Callers see to the bridge (or wait for it) before calling here, so a missing
// bridge is a programming error, not a state to poll for.
export function pageBridge(): PageBridge {
  const bridge = typeof window === "undefined" ? undefined : window.__SHOTHARBOR_BRIDGE__;
  if (!bridge) {
    throw new Error("The ShotHarbor page bridge is not installed");
  }
  return bridge;
}

// The page's calls of its first seconds leave a measure each in its
// performance timeline, from the call to its answer running here: the web UI
// benchmark reads them, as anything that holds the page's thread at start
// shows as a late answer. Later calls leave nothing, so the timeline stays a
// few dozen entries long.
export const TIMED_START_MS = 6000;

function timedAnswer<T>(name: string, answer: Promise<T>): Promise<T> {
  const sent = typeof performance === "undefined" ? TIMED_START_MS : performance.now();
  const measure = () => {
    if (sent >= TIMED_START_MS || typeof performance.measure !== "function") return;
    try {
      performance.measure(`command ${name}`, { start: sent, end: performance.now() });
    } catch {
      // An engine without measures between given moments: nothing to keep.
    }
  };
  return answer.finally(measure);
}

// Sends a command to the backend (or, for names with a colon, to one of the
// shell's services). The answer and the failure value come back unchanged.
export function invoke<T = unknown>(name: string, args: object = {}): Promise<T> {
  try {
    return timedAnswer(name, pageBridge().invoke(name, args) as Promise<T>);
  } catch (error) {
    return Promise.reject(error);
  }
}
