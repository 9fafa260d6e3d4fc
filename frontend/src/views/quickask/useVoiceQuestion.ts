import { useCallback, useEffect, useRef, useState } from "react";
import { onBeforeQuit } from "../../lib/beforeQuit";
import { invokeCommand, userErrorText } from "../../lib/bridge";
import type { AskResponse } from "../../lib/types";
import { createVoiceItem, deleteVoiceItem, uploadableBase64, uploadVoiceSegment, type SegmentEntry } from "../../voice/api";
import { getFinalizedSegmentsForSession } from "../../voice/db";
import { finalizeRecorderResult, NO_AUDIO_TEXT } from "../../voice/finalize";
import { listCaptureDevices, prepareMicrophone } from "../../voice/microphone";
import { SegmentedVoiceRecorder, type RecorderStopResult } from "../../voice/recorder";
import { segmentsSavedText, VOICE_STATUS_TEXTS } from "./voiceTexts";

export interface VoiceQuestionHost {
  setBusy: (busy: boolean) => void;
  setError: (error: string | null) => void;
  setQuestion: (question: string) => void;
  showAnswer: (answer: AskResponse) => void;
  // The note waits on the device: the panel's recovery banner should list again.
  onVoicePending: () => void;
}

function microphoneSupported(): boolean {
  return typeof MediaRecorder !== "undefined" && typeof navigator !== "undefined" && typeof navigator.mediaDevices?.getUserMedia === "function";
}

async function audioToTranscribe(result: RecorderStopResult, handedOver: Blob[]): Promise<Blob[]> {
  // A single recording's stored row holds the blob it answered with.
  if (result.mode === "single") return result.blob.size > 0 ? [result.blob] : [];
  if (result.sessionId) {
    const stored = await getFinalizedSegmentsForSession(result.sessionId);
    return stored.length > 0 ? stored.map((row) => row.blob) : handedOver;
  }
  return handedOver;
}

// One held question: its recorder, its uploads and the audio handed over.
// Each press makes its own, so a question still being finalised shares
// nothing with the next one.
interface Question {
  recorder: SegmentedVoiceRecorder;
  uploaded: SegmentEntry[];
  handedOver: Map<number, Blob>;
  startedAt: number;
  // Still creating the item or opening the microphone, and whether the user
  // let go meanwhile: the release then stops the recording once it has begun.
  starting: boolean;
  releasedEarly: boolean;
}

// Hold the microphone button to speak: the recording becomes a voice note in
// the library, and its transcript becomes the question.
export function useVoiceQuestion(host: VoiceQuestionHost) {
  const [recording, setRecording] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  const [degraded, setDegraded] = useState(false);
  const [silence, setSilence] = useState(false);
  // No input device listed: the button says so instead of failing a press.
  const [noMicrophone, setNoMicrophone] = useState(false);

  const hostRef = useRef(host);
  hostRef.current = host;
  // The question being recorded (or started), and the latest one pressed:
  // only the latest sets the status line.
  const current = useRef<Question | null>(null);
  const latest = useRef<Question | null>(null);
  const finishing = useRef(0);
  const closed = useRef(false);
  const noMicrophoneRef = useRef(false);
  noMicrophoneRef.current = noMicrophone;

  const keepForLater = useCallback((recorder: SegmentedVoiceRecorder) => {
    // Whatever was stored stays for the recovery banner, also after a failure.
    const listAgain = () => hostRef.current.onVoicePending();
    return recorder.stopAndKeep().then((sessionId) => {
      if (sessionId) listAgain();
    }, listAgain);
  }, []);

  const release = useCallback(async () => {
    const question = current.current;
    if (!question) return;
    if (question.starting) {
      question.releasedEarly = true;
      return;
    }
    const h = hostRef.current;
    current.current = null;
    setRecording(false);
    finishing.current += 1;
    h.setBusy(true);
    h.setError(null);
    try {
      const result = await question.recorder.stop();
      const audio = await audioToTranscribe(result, [...question.handedOver.values()]);
      const finalized = await finalizeRecorderResult(result, question.uploaded, question.startedAt);
      const failed = "error" in finalized;
      if ("error" in finalized) {
        if (finalized.pending) h.onVoicePending();
        h.setError(finalized.error);
      }
      if (audio.length === 0) {
        if (!failed) h.setError(NO_AUDIO_TEXT);
        return;
      }
      const texts: string[] = [];
      for (const blob of audio) {
        const { base64 } = await uploadableBase64(blob);
        const mimeType = (blob.type ?? "").trim() || result.mimeType;
        const text = String((await invokeCommand<string>("transcribe_audio", { audioBase64: base64, mimeType })) ?? "").trim();
        if (text !== "") texts.push(text);
      }
      const question_ = texts.join(" ");
      h.setQuestion(question_);
      if (question_.trim() !== "") h.showAnswer(await invokeCommand<AskResponse>("ask_library", { question: question_.trim() }));
      if (!failed && latest.current === question) setStatus(VOICE_STATUS_TEXTS.savedToLibrary);
    } catch (failure) {
      h.setError(userErrorText(failure, "Failed to process voice", "quick-ask-voice"));
    } finally {
      finishing.current -= 1;
      if (finishing.current === 0) h.setBusy(false);
    }
  }, []);

  const press = useCallback(async () => {
    if (current.current || noMicrophoneRef.current) return;
    const h = hostRef.current;
    if (!microphoneSupported()) {
      h.setError("Microphone recording is not supported.");
      return;
    }
    h.setError(null);
    setStatus(null);
    setDegraded(false);
    setSilence(false);
    // The item is created while the microphone opens, so what is said from
    // the press on is kept; the recorder's segments wait for its id.
    const itemId = createVoiceItem("Quick Ask voice note");
    const question: Question = { recorder: null!, uploaded: [], handedOver: new Map(), startedAt: Date.now(), starting: true, releasedEarly: false };
    const ifLatest =
      <A extends unknown[]>(apply: (...args: A) => void) =>
      (...args: A) => {
        if (latest.current === question) apply(...args);
      };
    const savedLocally = ifLatest(() => {
      setDegraded(true);
      setStatus(VOICE_STATUS_TEXTS.recordingDegraded);
    });
    question.recorder = new SegmentedVoiceRecorder({
      uploadSegment: async (index, blob) => {
        if (!question.handedOver.has(index)) question.handedOver.set(index, blob);
        question.uploaded.push(await uploadVoiceSegment(await itemId, index, blob, blob.type || "audio/webm"));
      },
      handlers: {
        onSegmentUploaded: ifLatest(({ segmentsCompleted }) => setStatus(segmentsSavedText(segmentsCompleted))),
        onSegmentSavedLocally: savedLocally,
        onConnectionDegraded: savedLocally,
        onSilenceWarning: ifLatest(() => {
          setSilence(true);
          setStatus(VOICE_STATUS_TEXTS.silenceWarning);
        }),
        onError: (error) => hostRef.current.setError(error.message),
      },
    });
    current.current = question;
    latest.current = question;
    try {
      await question.recorder.start(itemId);
    } catch {
      question.recorder.abort();
      // A press that could not record leaves no empty note in the library.
      itemId.then(deleteVoiceItem).catch(() => undefined);
      if (current.current === question) current.current = null;
      if (!closed.current) h.setError("Failed to access microphone");
      return;
    }
    question.starting = false;
    if (closed.current) {
      void keepForLater(question.recorder);
      return;
    }
    setRecording(true);
    setStatus(VOICE_STATUS_TEXTS.recording);
    if (question.releasedEarly) void release();
  }, [keepForLater, release]);

  useEffect(() => {
    closed.current = false;
    // So the first press after the program's start hears the first word.
    if (microphoneSupported()) prepareMicrophone();
    const listInputs = (fresh = false) =>
      listCaptureDevices(fresh)?.then((devices) => {
        if (!closed.current) setNoMicrophone(!devices.some((device) => device.kind === "audioinput"));
      });
    void listInputs();
    const devices = typeof navigator === "undefined" ? undefined : navigator.mediaDevices;
    const changed = () => void listInputs(true);
    devices?.addEventListener?.("devicechange", changed);
    const recordingNow = () => (current.current && !current.current.starting ? current.current : null);
    const offline = () => {
      if (!recordingNow()) return;
      setDegraded(true);
      setStatus(VOICE_STATUS_TEXTS.recordingDegraded);
    };
    const online = () => {
      const question = recordingNow();
      if (!question) return;
      setDegraded(false);
      const count = question.uploaded.length;
      setStatus(count > 0 ? segmentsSavedText(count) : VOICE_STATUS_TEXTS.recording);
    };
    window.addEventListener("offline", offline);
    window.addEventListener("online", online);
    // A quit while speaking keeps what was said for the next start's
    // recovery banner, as closing the view does.
    const forgetQuit = onBeforeQuit(async () => {
      const question = current.current;
      if (!question || question.starting) return;
      current.current = null;
      await keepForLater(question.recorder);
    });
    return () => {
      forgetQuit();
      devices?.removeEventListener?.("devicechange", changed);
      window.removeEventListener("offline", offline);
      window.removeEventListener("online", online);
      closed.current = true;
      // Closing while recording keeps what was said as an unfinished note; a
      // press still starting does the same once it has begun.
      const question = current.current;
      current.current = null;
      if (question && !question.starting) void keepForLater(question.recorder);
    };
  }, [keepForLater]);

  const statusLine = recording ? (status ?? (silence ? VOICE_STATUS_TEXTS.silenceWarning : null)) : status === VOICE_STATUS_TEXTS.savedToLibrary ? status : null;
  return { recording, noMicrophone, statusLine, warn: recording && (degraded || silence), press, release };
}
