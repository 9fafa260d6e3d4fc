import type { PageBridge } from "../page-bridge";

// Callers wait for the bridge before loading this module, so a missing bridge
// here is a programming error, not a state to poll for.
export function pageBridge(): PageBridge {
  const bridge = typeof window === "undefined" ? undefined : window.__SHOTHARBOR_BRIDGE__;
  if (!bridge) {
    throw new Error("The ShotHarbor page bridge is not installed");
  }
  return bridge;
}

// Sends a command to the backend (or, for names with a colon, to one of the
// shell's services). The answer and the failure value come back unchanged.
export function invoke<T = unknown>(name: string, args: object = {}): Promise<T> {
  try {
    return pageBridge().invoke(name, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}
