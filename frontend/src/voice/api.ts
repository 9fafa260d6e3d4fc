import { invokeCommand } from "../lib/bridge";
import { nowIso, requestContext, type RequestContext } from "../lib/serviceConfig";
import type { Settings } from "../lib/types";
import { stripEmptyFragments } from "./fmp4";
import { markVoice } from "./marks";

// The voice-note calls the page makes to the service itself. Every call fails
// with one readable text; only the segment upload retries on its own.

export interface SegmentEntry {
  index: number;
  path: string;
  bytes: number;
}

export interface VoiceManifest {
  version: 1;
  mimeType: string;
  segments: SegmentEntry[];
}

export const SEGMENT_ATTEMPTS = 3;
export const RETRY_BASE_MS = 500;
const ERROR_BODY_LIMIT = 400;

export function buildVoiceManifest(mimeType: string, entries: readonly SegmentEntry[]): VoiceManifest {
  return { version: 1, mimeType, segments: [...entries].sort((a, b) => a.index - b.index) };
}

export function wait(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Waits 500 ms after the first failure, 1000 ms after the second, and fails
// with the last attempt's error.
export async function withRetries<T>(attempt: () => Promise<T>, attempts = SEGMENT_ATTEMPTS): Promise<T> {
  for (let n = 0; ; n++) {
    try {
      return await attempt();
    } catch (error) {
      if (n + 1 >= attempts) throw error;
      await wait(2 ** n * RETRY_BASE_MS);
    }
  }
}

type Answer = Record<string, unknown>;

async function readAnswer(response: Response): Promise<Answer> {
  const text = await response.text();
  if (text.trim() === "") return {};
  try {
    const parsed: unknown = JSON.parse(text);
    return parsed !== null && typeof parsed === "object" ? (parsed as Answer) : {};
  } catch {
    return { error: text.slice(0, ERROR_BODY_LIMIT) };
  }
}

// Each call reads the account once, before its first request.
async function call(context: RequestContext, method: string, path: string, body: object | undefined, fallback: string, okStatuses: number[] = []): Promise<Answer> {
  const response = await fetch(`${context.base}${path}`, {
    method,
    headers: context.headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (okStatuses.includes(response.status)) return {};
  const answer = await readAnswer(response);
  if (response.status < 200 || response.status > 299) {
    const error = typeof answer.error === "string" && answer.error !== "" ? answer.error : `${fallback} (${response.status})`;
    throw new Error(error);
  }
  return answer;
}

const itemPath = (itemId: string) => `/api/v1/items/${encodeURIComponent(itemId)}`;

// The engine's own encoder, where it has one, takes about 3 ms for a minute
// of audio; btoa over a binary string takes 30 to 100 ms, which a long note's
// release would wait through.
type EngineBase64 = { toBase64?: (this: Uint8Array) => string };

function base64OfBytes(bytes: Uint8Array): string {
  const own = (bytes as Uint8Array & EngineBase64).toBase64;
  if (typeof own === "function") return own.call(bytes);
  let binary = "";
  const STEP = 0x8000;
  for (let i = 0; i < bytes.length; i += STEP) binary += String.fromCharCode(...bytes.subarray(i, i + STEP));
  return btoa(binary);
}

export async function blobBytes(blob: Blob): Promise<Uint8Array> {
  // A Blob from a recorder or IndexedDB always has arrayBuffer(); a Response
  // reads the rest (older engines).
  const buffer = typeof blob.arrayBuffer === "function" ? await blob.arrayBuffer() : await new Response(blob).arrayBuffer();
  return new Uint8Array(buffer);
}

export function segmentMimeType(blob: Blob, fallback?: string): string {
  const own = (blob.type ?? "").trim();
  if (own !== "") return own;
  const given = (fallback ?? "").trim();
  return given !== "" ? given : "audio/webm";
}

// The audio as the service should decode it: fragmented MP4 loses the empty
// fragment the recorder writes at its stop (see fmp4.ts).
export async function uploadableBase64(blob: Blob): Promise<{ base64: string; size: number }> {
  const bytes = stripEmptyFragments(await blobBytes(blob));
  return { base64: base64OfBytes(bytes), size: bytes.length };
}

export async function createVoiceItem(title = "Voice note"): Promise<string> {
  const context = await requestContext();
  let isPrivate = false;
  try {
    isPrivate = (await invokeCommand<Settings>("get_settings")).capturePrivate === true;
  } catch {
    // the item is created public, as with the setting off
  }
  const answer = await call(
    context,
    "POST",
    "/api/v1/items",
    { type: "voice", title, is_private: isPrivate, capture_context: { source: "desktop", voice_recording_pending: true, timestamp: nowIso() } },
    "Create item failed",
  );
  if (typeof answer.id !== "string" || answer.id === "") throw new Error("Create item returned no id");
  return answer.id;
}

export async function uploadVoiceSegment(itemId: string, segmentIndex: number, blob: Blob, fallbackMimeType?: string): Promise<SegmentEntry> {
  markVoice("voice-segment-upload");
  const context = await requestContext();
  const { base64, size } = await uploadableBase64(blob);
  markVoice("voice-segment-encoded");
  const mimeType = segmentMimeType(blob, fallbackMimeType);
  const answer = await withRetries(() =>
    call(context, "POST", `${itemPath(itemId)}/voice-segment`, { segment_index: segmentIndex, mime_type: mimeType, content_base64: base64 }, "Segment upload failed"),
  );
  return {
    index: segmentIndex,
    path: typeof answer.path === "string" ? answer.path : answer.path === undefined || answer.path === null ? "" : String(answer.path),
    bytes: typeof answer.bytes === "number" ? answer.bytes : size,
  };
}

export async function uploadVoiceManifest(itemId: string, manifest: VoiceManifest): Promise<string> {
  const content = base64OfBytes(new TextEncoder().encode(JSON.stringify(manifest)));
  const answer = await call(await requestContext(), "POST", `${itemPath(itemId)}/voice-manifest`, { content_base64: content }, "Manifest upload failed");
  return typeof answer.path === "string" ? answer.path : answer.path === undefined || answer.path === null ? "" : String(answer.path);
}

export async function finalizeVoiceRecording(itemId: string, manifestPath: string, manifest: VoiceManifest, totalBytes: number): Promise<void> {
  await call(
    await requestContext(),
    "POST",
    `${itemPath(itemId)}/finalize-recording`,
    { manifest_storage_path: manifestPath, total_bytes: totalBytes, manifest },
    "Finalize failed",
  );
}

export async function uploadManifestAndFinalize(itemId: string, manifest: VoiceManifest): Promise<void> {
  const path = await uploadVoiceManifest(itemId, manifest);
  const total = manifest.segments.reduce((sum, segment) => sum + segment.bytes, 0);
  await finalizeVoiceRecording(itemId, path, manifest, total);
}

// An item already gone (404) is what deletion wanted.
export async function deleteVoiceItem(itemId: string): Promise<void> {
  await call(await requestContext(), "DELETE", itemPath(itemId), undefined, "Delete failed", [404]);
}
