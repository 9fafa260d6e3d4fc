import { describe, expect, it } from "vitest";
import { formatAge } from "./age";
import { formatBytes, formatOrphanSize } from "./bytes";
import { formatElapsed } from "./elapsed";
import { dayLabel, groupByDay, matchesSearch, timeText } from "./historyDates";
import { blockedText, readRecordingFailure, recordingFailureText } from "./recordingError";
import { formatPercentUsed, kindBarWidth, storageLevel, storagePercent, timeBars } from "./stats";
import { dropStatusText, planLabel } from "./tier";
import { updateBannerForm, type UpdateCheckResult } from "./updateBanner";

const NOW = Date.parse("2026-03-12T15:00:00Z");
const ago = (ms: number) => new Date(NOW - ms).toISOString();
const MIN = 60_000;

describe("formatAge", () => {
  it.each([
    [ago(59_000), "Just now"],
    [ago(-5 * MIN), "Just now"],
    [ago(5 * MIN), "5 min ago"],
    [ago(61 * MIN), "1 hour ago"],
    [ago(23 * 60 * MIN), "23 hours ago"],
    [ago(25 * 60 * MIN), "Yesterday"],
    [ago(49 * 60 * MIN), "2 days ago"],
    ["", ""],
    ["not a date", ""],
  ])("%s → %j", (createdAt, expected) => {
    expect(formatAge(createdAt, NOW)).toBe(expected);
  });
});

describe("history dates", () => {
  // Local times, so the table holds in any time zone.
  const now = new Date(2026, 2, 12, 15, 0);
  const local = (d: number, h: number, m: number) => new Date(2026, 2, d, h, m).toISOString();
  it.each([
    [local(12, 0, 30), "Today"],
    [local(11, 23, 59), "Yesterday"],
    [local(9, 10, 0), "Monday"],
    [local(14, 10, 0), "Saturday"],
    [local(4, 10, 0), "Mar 4"],
    ["", "Unknown date"],
    ["garbage", "Unknown date"],
  ])("day of %s is %j", (capturedAt, label) => {
    expect(dayLabel(capturedAt, now)).toBe(label);
  });

  it.each([
    [local(5, 15, 7), "Mar 5, 3:07 PM"],
    [local(5, 0, 5), "Mar 5, 12:05 AM"],
    [local(5, 12, 30), "Mar 5, 12:30 PM"],
    [local(5, 23, 59), "Mar 5, 11:59 PM"],
    ["", ""],
    ["garbage", ""],
  ])("time of %s is %j", (capturedAt, text) => {
    expect(timeText(capturedAt)).toBe(text);
  });

  it("keeps a day together where its first item stands", () => {
    const items = [
      { id: "a", capturedAt: local(12, 9, 0) },
      { id: "b", capturedAt: local(11, 9, 0) },
      { id: "c", capturedAt: local(12, 8, 0) },
      { id: "d", capturedAt: "" },
    ];
    expect(groupByDay(items, now).map((g) => [g.label, g.items.map((i) => i.id)])).toEqual([
      ["Today", ["a", "c"]],
      ["Yesterday", ["b"]],
      ["Unknown date", ["d"]],
    ]);
  });

  it.each([
    ["REVIEW", { title: "design review", previewText: null }, true],
    ["REVIEW", { title: "x", previewText: "the Review notes" }, true],
    ["REVIEW", { title: "x" }, false],
    [" ", { title: "nospace", previewText: "" }, false],
    ["", { title: "anything" }, true],
  ])("search %j in %j → %s", (search, item, passes) => {
    expect(matchesSearch(item, search)).toBe(passes);
  });
});

describe("stats", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [536870912, "512.0 MB"],
    [1073741824, "1.00 GB"],
    [5 * 1073741824 + 1073741824 / 4, "5.25 GB"],
  ])("formatBytes(%d) = %j", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });

  it.each([
    [536870912, 1073741824, 50, "50.0% used", "accent"],
    [2, 1, 100, "100.0% used", "red"],
    [5, 0, 0, "0.0% used", "accent"],
    [undefined, undefined, 0, "0.0% used", "accent"],
    [70, 100, 70, "70.0% used", "accent"],
    [90, 100, 90, "90.0% used", "amber"],
    [901, 1000, 90.1, "90.1% used", "red"],
  ])("used %s of %s", (used, limit, percent, text, level) => {
    const p = storagePercent(used, limit);
    expect(p).toBeCloseTo(percent);
    expect(formatPercentUsed(p)).toBe(text);
    expect(storageLevel(p)).toBe(level);
  });

  it.each([
    [3, 0, 0],
    [1, 4, 25],
    [8, 4, 200],
  ])("kind bar of %d in %d is %d%%", (count, total, width) => {
    expect(kindBarWidth(count, total)).toBe(width);
  });

  it("lists time buckets newest first against the largest", () => {
    expect(timeBars([{ period: "2026-01", count: 4 }, { period: "2026-02", count: 8 }])).toEqual([
      { period: "2026-02", count: 8, width: 100 },
      { period: "2026-01", count: 4, width: 50 },
    ]);
    expect(timeBars([{ period: "2026", count: 0 }])).toEqual([{ period: "2026", count: 0, width: 0 }]);
  });
});

describe("recording", () => {
  it.each([
    [0, "00:00"],
    [65, "01:05"],
    [599, "09:59"],
    [6000, "100:00"],
  ])("elapsed %d s reads %s", (seconds, text) => {
    expect(formatElapsed(seconds)).toBe(text);
  });

  it.each([
    ['{"message":"upload failed: 500","stage":"upload"}', { message: "upload failed: 500", stage: "upload" }, "Upload failed — your recording is saved locally and will retry automatically. You can also tap Retry now."],
    // Not queued: nothing retries it, and the view says why.
    ['{"message":"Upload failed: HTTP request failed: refused. The disk is full, so the recording could not be queued for a retry: it was kept as a left-over to recover","stage":"upload_kept"}', { message: "Upload failed: HTTP request failed: refused. The disk is full, so the recording could not be queued for a retry: it was kept as a left-over to recover", stage: "upload_kept" }, "Upload failed and the disk is full, so the recording could not be queued. It was kept as a left-over recording: free some space, then recover it."],
    ['{"message":"Upload failed: API error: x. The recording could not be queued for a retry (denied): it was kept as a left-over to recover","stage":"upload_kept"}', { message: "Upload failed: API error: x. The recording could not be queued for a retry (denied): it was kept as a left-over to recover", stage: "upload_kept" }, "Upload failed and the recording could not be queued. It was kept as a left-over recording to recover."],
    ['{"message":"Recording failed: Recording stopped immediately (exit Some(1)). Cannot open display :9.","stage":"process_exited"}', { message: "Recording failed: Recording stopped immediately (exit Some(1)). Cannot open display :9.", stage: "process_exited" }, "Recording stopped immediately — ffmpeg could not record. Check that it can reach the X display and, with audio, the microphone through PulseAudio, then try again."],
    ['{"message":"Recording failed: Recording was cancelled or the file was not created.","stage":"file_missing"}', { message: "Recording failed: Recording was cancelled or the file was not created.", stage: "file_missing" }, "No recording file was created. The capture may have been cancelled, or ffmpeg could not reach the X display or the PulseAudio microphone."],
    ['{"message":"Recording failed: Recording was cancelled or empty","stage":"empty_file"}', { message: "Recording failed: Recording was cancelled or empty", stage: "empty_file" }, "The recording was empty. Try again, and check that ffmpeg can reach the X display and, with audio, the PulseAudio microphone."],
    ['{"message":"x","stage":"start"}', { message: "x", stage: "start" }, "Could not start recording. Check permissions and try again."],
    ["Recorder busy", { message: "Recorder busy" }, "Recorder busy"],
    ['{"message":"ffmpeg not found"}', { message: "ffmpeg not found" }, "Video recording needs ffmpeg for playable uploads. Install: sudo apt install ffmpeg"],
    ['{"message":"odd","stage":"elsewhere"}', { message: "odd", stage: "elsewhere" }, "odd"],
    ['{"message":""}', { message: '{"message":""}' }, '{"message":""}'],
    ["", { message: "" }, "Recording failed. Try again, and check that ffmpeg can reach the X display and, with audio, the PulseAudio microphone."],
    [new Error("boom"), { message: "boom" }, "boom"],
    // The backend's stage is a text, never a property name of an object.
    ['{"message":"odd","stage":"constructor"}', { message: "odd", stage: "constructor" }, "odd"],
    ['{"message":"odd","stage":"__proto__"}', { message: "odd", stage: "__proto__" }, "odd"],
  ])("failure %j", (error, failure, text) => {
    expect(readRecordingFailure(error)).toEqual(failure);
    expect(recordingFailureText(readRecordingFailure(error))).toBe(text);
  });

  it.each([
    ["region_no_audio", "Window and region recording cannot include microphone audio. Use Screen mode with audio, or turn off audio."],
    ["not_connected", "Connect your ShotHarbor account in Settings before recording."],
    ["microphone_permission", "No microphone found — connect one or check pactl list sources"],
    ["something_new", "Recording is not ready. Check permissions and connection."],
    ["constructor", "Recording is not ready. Check permissions and connection."],
    ["__proto__", "Recording is not ready. Check permissions and connection."],
    ["hasOwnProperty", "Recording is not ready. Check permissions and connection."],
  ])("blocked %s", (reason, text) => {
    expect(blockedText(reason)).toBe(text);
  });

  it.each([
    [512_000, "500 KB"],
    [1_048_575, "1024 KB"],
    [5_242_880, "5.0 MB"],
  ])("left-over of %d bytes is %s", (bytes, text) => {
    expect(formatOrphanSize(bytes)).toBe(text);
  });
});

describe("update banner", () => {
  const update: UpdateCheckResult = { hasUpdate: true, latestVersion: "0.3.0", notesUrl: "https://n" };
  it.each<[string, UpdateCheckResult | null, boolean, boolean, string | null, string]>([
    ["no result", null, false, false, null, "hidden"],
    ["no result but forced by app state", null, true, false, null, "forced"],
    ["an update", update, false, false, null, "normal"],
    ["dismissed now", update, false, true, null, "hidden"],
    ["dismissed before", update, false, false, "0.3.0", "hidden"],
    ["another version than dismissed", update, false, false, "0.2.9", "normal"],
    ["no update", { hasUpdate: false, latestVersion: "0.2.1" }, false, false, null, "hidden"],
    ["forced by the result, same as dismissed", { forceUpgrade: true, latestVersion: "0.3.0" }, false, false, "0.3.0", "forced"],
    ["forced by app state with no update", { hasUpdate: false }, true, false, null, "forced"],
  ])("%s", (_label, result, force, dismissed, version, form) => {
    expect(updateBannerForm(result, force, dismissed, version)).toBe(form);
  });
});

describe("labels", () => {
  it.each([
    ["none", "Free"],
    ["", "Free"],
    ["pro", "Pro"],
    ["team plus", "Team Plus"],
  ])("plan %j", (tier, text) => expect(planLabel(tier)).toBe(text));

  it.each([
    [1, "Uploading 1 file..."],
    [3, "Uploading 3 files..."],
  ])("drop of %d", (n, text) => expect(dropStatusText(n)).toBe(text));
});
