import { invokeCommand } from "./bridge";

// The page's own calls to the service (voice notes, telemetry) ask the backend
// for the account afresh each time: a key saved or removed meanwhile counts at
// once, and the page never keeps the key.
export interface ApiConfig {
  apiBase: string;
  apiKey?: string | null;
  connected: boolean;
  isOnline: boolean;
}

export const NOT_CONNECTED_MESSAGE = "Connect ShotHarbor first, then try again.";

export interface RequestContext {
  base: string;
  headers: Record<string, string>;
}

export function getApiConfig(): Promise<ApiConfig> {
  return invokeCommand<ApiConfig>("get_api_config");
}

// Fails with the connect text when no key is stored, before any request.
export async function requestContext(): Promise<RequestContext> {
  const config = await getApiConfig();
  const key = typeof config?.apiKey === "string" ? config.apiKey : "";
  if (key === "") throw new Error(NOT_CONNECTED_MESSAGE);
  const apiBase = String(config.apiBase ?? "");
  return {
    base: apiBase.endsWith("/") ? apiBase.slice(0, -1) : apiBase,
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${key}` },
  };
}

// ISO 8601 UTC with milliseconds and "Z", as the service reads it.
export function nowIso(): string {
  return new Date().toISOString();
}
