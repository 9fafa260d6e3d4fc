import { closeMicrophone, stopRecorder } from "./capture";
import type { RecorderOutput } from "./recorderOutput";

// The end of a note at the release. This WebKit drops the fragment in
// progress when a recorder stops, and writes each fragment a moment after
// its end, so the recorder runs on until the audio a little past the release
// has been delivered; the note is then cut at that point by the fragments'
// own times, so a question asked right after holds nothing of the next one.

// Sound reaches the recorder's output a moment after it was made: this
// WebKit writes each fragment 0.15–0.35 s after its end on the recording's
// timeline. The timeline starts at the recorder's start on the clock, but it
// runs ahead when the sound server held sound at that start (0.4 s at a
// start's first press): a fragment then arrives sooner after its end than
// any can, which shows by how much. So the wait has two halves: a fragment
// reaching the cut on the timeline, and one delivered RELEASE_DELIVERY_MS
// after the release, by when what was said at the release has surely come.
export const RELEASE_MARGIN_MS = 150;
export const RELEASE_DELIVERY_MS = 500;
// No fragment of this WebKit's arrives sooner than this after its end.
export const FASTEST_DELIVERY_MS = 150;
// The longest a stop waits for that audio, or for the recorder to end.
export const STOP_WAIT_MS = 3000;
// The length of this WebKit's audio fragments (46 AAC frames at 48 kHz):
// output that can't be timed runs on this long.
export const FRAGMENT_MS = 1000;

// How far the recording's timeline runs ahead of the clock (ms).
function timelineAhead(output: RecorderOutput): number {
  return Number.isFinite(output.soonestArrival) ? Math.max(0, FASTEST_DELIVERY_MS - output.soonestArrival) : 0;
}

// Where the note ends on the recording's timeline, in seconds.
export function cutPoint(output: RecorderOutput, releasedAt: number): number {
  return (releasedAt - output.startedAt + timelineAhead(output) + RELEASE_MARGIN_MS) / 1000;
}

export function deliveredPast(output: RecorderOutput, releasedAt: number): boolean {
  return output.timed && output.recordedUpTo >= cutPoint(output, releasedAt) && output.lastArrival >= releasedAt + RELEASE_DELIVERY_MS;
}

// Whether the audio up to the release was delivered within STOP_WAIT_MS.
// Output that can't be timed runs on for a fragment's length and counts as
// not delivered; so does output that could not be read, at once.
export function untilDelivered(output: RecorderOutput, recorder: MediaRecorder, releasedAt: number): Promise<boolean> {
  const settled = () => deliveredPast(output, releasedAt) || output.ended || recorder.state === "inactive";
  if (settled()) return Promise.resolve(deliveredPast(output, releasedAt));
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      recorder.removeEventListener("stop", done);
      stopListening();
      resolve(deliveredPast(output, releasedAt));
    };
    const timer = setTimeout(done, output.opaque ? FRAGMENT_MS : STOP_WAIT_MS);
    recorder.addEventListener("stop", done);
    const stopListening = output.listen(() => {
      if (settled()) done();
    });
  });
}

// Ends the capture at the release: answers the audio not yet in a segment, up
// to the release. The microphone always closes, and only once the recorder
// has ended: this WebKit starts the next press's recorder late while the last
// one is still stopping with its microphone gone.
export async function endAtRelease(recorder: MediaRecorder, stream: MediaStream, output: RecorderOutput, releasedAt: number, type: string): Promise<Blob> {
  try {
    if (!(await untilDelivered(output, recorder, releasedAt)) && !output.ended) {
      // Not known to be written yet: what the recorder delivers as it stops
      // is all there is.
      await stopRecorder(recorder, STOP_WAIT_MS);
    }
    await output.read();
    return await output.audio(type, output.timed ? cutPoint(output, releasedAt) : undefined);
  } finally {
    output.close();
    void stopRecorder(recorder, STOP_WAIT_MS)
      .catch(() => undefined)
      .finally(() => closeMicrophone(stream));
  }
}
