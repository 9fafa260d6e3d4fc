import { describe, expect, it } from "vitest";
import { redactLine, telemetryMessage } from "./redact";

describe("redaction of texts sent out", () => {
  it.each([
    ["plain text stays", "Segment upload failed (502)", "Segment upload failed (502)"],
    ["a bearer token is hidden", "header Bearer sk-1234567890 rejected", "header Bearer [REDACTED]"],
    ["the window is 32 bytes", `api_key=${"k".repeat(40)}`, `api_key[REDACTED]${"k".repeat(9)}`],
    ["every occurrence, any case", "Authorization: x; AUTHORIZATION: y", "Authorization[REDACTED]"],
    ["the page's field name too", '{"apiKey":"secret"} and {"apiKey":"other"}', '{"apiKey[REDACTED]"}'],
    ["a home folder becomes ~", "open /home/ann/notes/a.m4a failed", "open ~/notes/a.m4a failed"],
    ["a character is never cut", `api_key ${"é".repeat(20)}`, `api_key[REDACTED]${"é".repeat(5)}`],
  ])("%s", (_name, input, expected) => {
    expect(redactLine(input)).toBe(expected);
  });

  it("telemetry messages are redacted, then cut to 200 characters", () => {
    expect(telemetryMessage("x".repeat(300))).toBe("x".repeat(200));
    expect(telemetryMessage(`${"y".repeat(190)} Bearer abcdefghijkl`)).toBe(`${"y".repeat(190)} Bearer [R`);
  });
});
