// @vitest-environment node
import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeService, installBackend } from "../test/voiceFakes";
import { settle } from "../test/fakeBridge";
import { buildVoiceManifest, createVoiceItem, deleteVoiceItem, uploadManifestAndFinalize, uploadVoiceSegment } from "./api";
import { bytesBucket, sendCaptureTelemetry, sendVoiceTelemetry, telemetrySettled, voiceDurationBucketFromSec } from "../lib/telemetry";

afterEach(async () => {
  vi.useRealTimers();
  // A report still on its way would land in the next test's service.
  await telemetrySettled();
  vi.unstubAllGlobals();
});

describe("voice-note service calls", () => {
  it("creates the item with the account's key and the private setting; the base loses one slash", async () => {
    installBackend({ get_api_config: { apiBase: "https://api.example.test//", apiKey: "sk-1" }, get_settings: { capturePrivate: true } });
    const service = fakeService();
    expect(await createVoiceItem("Quick Ask voice note")).toBe("item-1");
    const [request] = service.requests;
    expect(request).toMatchObject({ method: "POST", path: "//api/v1/items", authorization: "Bearer sk-1" });
    expect(Object.keys(request!.body!)).toEqual(["type", "title", "is_private", "capture_context"]);
    expect(request!.body).toMatchObject({ type: "voice", title: "Quick Ask voice note", is_private: true, capture_context: { source: "desktop", voice_recording_pending: true } });
    expect(String((request!.body!.capture_context as { timestamp: string }).timestamp)).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  });

  it.each([
    ["no key", { get_api_config: { apiBase: "https://a", apiKey: null } }, undefined, "Connect ShotHarbor first, then try again.", 0],
    ["an empty 2xx answer", {}, { body: "" }, "Create item returned no id", 1],
    ["the service's error text", {}, { status: 403, body: { error: "Plan limit reached" } }, "Plan limit reached", 1],
    ["a plain-text failure, cut to 400", {}, { status: 500, body: "x".repeat(500) }, "x".repeat(400), 1],
    ["the fallback with the status", {}, { status: 502, body: {} }, "Create item failed (502)", 1],
  ])("item creation fails with %s", async (_name, backend, answer, message, requests) => {
    installBackend(backend);
    const service = fakeService(answer ? [() => answer] : []);
    await expect(createVoiceItem()).rejects.toThrow(message);
    expect(service.requests.length).toBe(requests);
  });

  it("a failing segment upload makes 3 requests, 500 and 1000 ms apart, and fails with the last error", async () => {
    const backend = installBackend();
    vi.useFakeTimers({ toFake: ["setTimeout", "Date"] });
    let n = 0;
    const service = fakeService([() => ({ status: 503, body: { error: `busy ${++n}` } })]);
    const upload = uploadVoiceSegment("it em/1", 4, new Blob(["abc"]), "audio/mp4");
    const failed = expect(upload).rejects.toThrow("busy 3");
    await settle();
    expect(service.requests.length).toBe(1);
    await vi.advanceTimersByTimeAsync(499);
    expect(service.requests.length).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    expect(service.requests.length).toBe(2);
    await vi.advanceTimersByTimeAsync(999);
    expect(service.requests.length).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    await settle();
    await failed;
    expect(service.requests.length).toBe(3);
    expect(backend.calls("get_api_config").length).toBe(1);
    expect(service.requests[0]).toMatchObject({ path: "/api/v1/items/it%20em%2F1/voice-segment", body: { segment_index: 4, mime_type: "audio/mp4", content_base64: "YWJj" } });
  });

  // 100 KB of every byte value: more than one of the fallback's chunks.
  it.each([
    ["btoa", false],
    ["the engine's encoder, where the engine has one", true],
  ])("a segment's audio is sent whole in base64, with %s", async (_name, engine) => {
    installBackend();
    const service = fakeService();
    const encoder = vi.fn(function (this: Uint8Array) {
      return Buffer.from(this.buffer, this.byteOffset, this.byteLength).toString("base64");
    });
    if (engine) Object.defineProperty(Uint8Array.prototype, "toBase64", { value: encoder, configurable: true });
    try {
      const bytes = Uint8Array.from({ length: 100_000 }, (_, i) => (i * 7) % 256);
      await uploadVoiceSegment("i", 0, new Blob([bytes]), "audio/mp4");
      expect(service.requests[0]!.body!.content_base64).toBe(Buffer.from(bytes).toString("base64"));
      expect(encoder).toHaveBeenCalledTimes(engine ? 1 : 0);
    } finally {
      delete (Uint8Array.prototype as { toBase64?: unknown }).toBase64;
    }
  });

  it("a segment answer without bytes or path reports the blob's size and an empty path", async () => {
    installBackend();
    fakeService([() => ({ body: {} })]);
    expect(await uploadVoiceSegment("i", 0, new Blob(["12345"], { type: " audio/mp4 " }))).toEqual({ index: 0, path: "", bytes: 5 });
  });

  it("sends the manifest sorted, then finalises with its path and total", async () => {
    installBackend();
    const service = fakeService();
    const entries = [{ index: 1, path: "b", bytes: 20 }, { index: 0, path: "a", bytes: 10 }];
    const manifest = buildVoiceManifest("audio/mp4", entries);
    expect(entries[0]!.index).toBe(1);
    await uploadManifestAndFinalize("i", manifest);
    const [sent, finalize] = service.requests;
    expect(JSON.parse(Buffer.from(String(sent!.body!.content_base64), "base64").toString())).toEqual({
      version: 1,
      mimeType: "audio/mp4",
      segments: [{ index: 0, path: "a", bytes: 10 }, { index: 1, path: "b", bytes: 20 }],
    });
    expect(finalize).toMatchObject({ path: "/api/v1/items/i/finalize-recording", body: { manifest_storage_path: "manifest.json", total_bytes: 30, manifest } });
  });

  it("deleting an item already gone succeeds; other failures carry their text", async () => {
    installBackend();
    fakeService([() => ({ status: 404, body: "" })]);
    await deleteVoiceItem("i");
    fakeService([() => ({ status: 500, body: "boom" })]);
    await expect(deleteVoiceItem("i")).rejects.toThrow("boom");
  });
});

describe("telemetry", () => {
  it("posts the event, surface and time with keepalive, redacted and cut to 200", async () => {
    installBackend();
    const service = fakeService();
    sendVoiceTelemetry({ event: "voice_finalize_failed", message: `token Bearer sk-123 ${"z".repeat(300)}` });
    sendCaptureTelemetry({ event: "capture_recovery_retry" });
    await vi.waitFor(() => expect(service.requests.length).toBe(2));
    const [voice, capture] = service.requests;
    expect(voice).toMatchObject({ path: "/api/v1/voice-telemetry", keepalive: true });
    expect(Object.keys(voice!.body!)).toEqual(["event", "message", "surface", "t"]);
    expect(voice!.body!.message).toBe(`token Bearer [REDACTED]${"z".repeat(200 - 23)}`);
    expect(capture!.body).toMatchObject({ event: "capture_recovery_retry", surface: "desktop" });
  });

  it("without a key, or when the service fails, nothing is sent and nothing fails", async () => {
    installBackend({ get_api_config: { apiBase: "https://a", apiKey: "" } });
    const service = fakeService();
    sendVoiceTelemetry({ event: "voice_silence_warning" });
    await settle();
    expect(service.requests).toEqual([]);
    installBackend();
    // The failed request's answer notes whether anyone handles its failure.
    let handled = false;
    const rejection = Promise.reject(new TypeError("Load failed"));
    rejection.catch(() => undefined);
    const answer = {
      then: (ok?: (v: unknown) => unknown, fail?: (e: unknown) => unknown) => {
        if (fail) handled = true;
        return rejection.then(ok, fail);
      },
      catch: (fail: (e: unknown) => unknown) => {
        handled = true;
        return rejection.catch(fail);
      },
    };
    const failing = vi.fn(() => answer);
    vi.stubGlobal("fetch", failing);
    expect(() => sendVoiceTelemetry({ event: "voice_silence_warning" })).not.toThrow();
    await vi.waitFor(() => expect(failing).toHaveBeenCalledTimes(1));
    expect(handled).toBe(true);
  });

  it("buckets durations and sizes", () => {
    expect([59, 60, 299, 300, 1199, 1200].map(voiceDurationBucketFromSec)).toEqual(["0-1m", "1-5m", "1-5m", "5-20m", "5-20m", "20m+"]);
    expect([999_999, 1_000_000, 9_999_999, 10_000_000, 50_000_000].map(bytesBucket)).toEqual(["0-1mb", "1-10mb", "1-10mb", "10-50mb", "50mb+"]);
  });
});
