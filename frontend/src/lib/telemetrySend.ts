import { nowIso, requestContext } from "./serviceConfig";
import { telemetryMessage } from "../format/redact";

const SURFACE = "desktop";

// Failure texts can carry paths and credentials; they leave redacted and short.
function scrub<T extends object>(event: T): T {
  if (!("message" in event) || typeof event.message !== "string") return event;
  return { ...event, message: telemetryMessage(event.message) };
}

export async function post(path: string, event: object): Promise<void> {
  let context;
  try {
    context = await requestContext();
  } catch {
    return; // no key, no bridge: nothing is sent
  }
  const body = JSON.stringify({ ...scrub(event), surface: SURFACE, t: nowIso() });
  // keepalive lets the report outlive a page that is closing.
  fetch(`${context.base}${path}`, { method: "POST", headers: context.headers, body, keepalive: true }).catch(() => undefined);
}

