import { useCallback, useEffect, useRef, useState } from "react";
import { invokeCommand, userErrorText } from "../../lib/bridge";
import type { AskResponse } from "../../lib/types";
import { createVoiceItem, uploadableBase64, uploadVoiceSegment, type SegmentEntry } from "../../voice/api";
import { getFinalizedSegmentsForSession } from "../../voice/db";
import { finalizeRecorderResult, NO_AUDIO_TEXT } from "../../voice/finalize";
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

// Hold the microphone button to speak: the recording becomes a voice note in
// the library, and its transcript becomes the question.
export function useVoiceQuestion(host: VoiceQuestionHost) {
  const [recording, setRecording] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  const [degraded, setDegraded] = useState(false);
  const [silence, setSilence] = useState(false);

  const hostRef = useRef(host);
  hostRef.current = host;
  const recorderRef = useRef<SegmentedVoiceRecorder | null>(null);
  const uploaded = useRef<SegmentEntry[]>([]);
  const handedOver = useRef(new Map<number, Blob>());
  const startedAt = useRef(0);
  // A press still creating the item or opening the microphone, and what the
  // user did meanwhile: a release stops the recording once it has begun, a
  // close keeps it for later.
  const starting = useRef(false);
  const releasedEarly = useRef(false);
  const closed = useRef(false);
  const recordingRef = useRef(false);

  const keepForLater = useCallback((recorder: SegmentedVoiceRecorder) => {
    recorder.stopAndKeep().then(
      (sessionId) => {
        if (sessionId) hostRef.current.onVoicePending();
      },
      () => recorder.abort(),
    );
  }, []);

  const release = useCallback(async () => {
    if (starting.current) {
      releasedEarly.current = true;
      return;
    }
    const recorder = recorderRef.current;
    if (!recorder || !recordingRef.current) return;
    const h = hostRef.current;
    recordingRef.current = false;
    setRecording(false);
    recorderRef.current = null;
    h.setBusy(true);
    h.setError(null);
    try {
      const result = await recorder.stop();
      const audio = await audioToTranscribe(result, [...handedOver.current.values()]);
      const finalized = await finalizeRecorderResult(result, uploaded.current, startedAt.current);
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
      const question = texts.join(" ");
      h.setQuestion(question);
      if (question.trim() !== "") h.showAnswer(await invokeCommand<AskResponse>("ask_library", { question: question.trim() }));
      if (!failed) setStatus(VOICE_STATUS_TEXTS.savedToLibrary);
    } catch (failure) {
      h.setError(userErrorText(failure, "Failed to process voice", "quick-ask-voice"));
    } finally {
      h.setBusy(false);
      uploaded.current = [];
      handedOver.current = new Map();
    }
  }, []);

  const press = useCallback(async () => {
    if (recorderRef.current || starting.current) return;
    const h = hostRef.current;
    if (!microphoneSupported()) {
      h.setError("Microphone recording is not supported.");
      return;
    }
    h.setError(null);
    setStatus(null);
    setDegraded(false);
    setSilence(false);
    uploaded.current = [];
    handedOver.current = new Map();
    startedAt.current = Date.now();
    starting.current = true;
    releasedEarly.current = false;
    let recorder: SegmentedVoiceRecorder | null = null;
    try {
      const itemId = await createVoiceItem("Quick Ask voice note");
      recorder = new SegmentedVoiceRecorder({
        uploadSegment: async (index, blob) => {
          if (!handedOver.current.has(index)) handedOver.current.set(index, blob);
          const entry = await uploadVoiceSegment(itemId, index, blob, blob.type || "audio/webm");
          uploaded.current.push(entry);
        },
        handlers: {
          onSegmentUploaded: ({ segmentsCompleted }) => setStatus(segmentsSavedText(segmentsCompleted)),
          onSegmentSavedLocally: () => {
            setDegraded(true);
            setStatus(VOICE_STATUS_TEXTS.recordingDegraded);
          },
          onConnectionDegraded: () => {
            setDegraded(true);
            setStatus(VOICE_STATUS_TEXTS.recordingDegraded);
          },
          onSilenceWarning: () => {
            setSilence(true);
            setStatus(VOICE_STATUS_TEXTS.silenceWarning);
          },
          onError: (error) => hostRef.current.setError(error.message),
        },
      });
      recorderRef.current = recorder;
      await recorder.start(itemId);
    } catch {
      recorder?.abort();
      recorderRef.current = null;
      starting.current = false;
      if (!closed.current) h.setError("Failed to access microphone");
      return;
    }
    starting.current = false;
    if (closed.current) {
      recorderRef.current = null;
      keepForLater(recorder);
      return;
    }
    recordingRef.current = true;
    setRecording(true);
    setStatus(VOICE_STATUS_TEXTS.recording);
    if (releasedEarly.current) void release();
  }, [keepForLater, release]);

  useEffect(() => {
    closed.current = false;
    const offline = () => {
      if (!recordingRef.current) return;
      setDegraded(true);
      setStatus(VOICE_STATUS_TEXTS.recordingDegraded);
    };
    const online = () => {
      if (!recordingRef.current) return;
      setDegraded(false);
      const count = uploaded.current.length;
      setStatus(count > 0 ? segmentsSavedText(count) : VOICE_STATUS_TEXTS.recording);
    };
    window.addEventListener("offline", offline);
    window.addEventListener("online", online);
    return () => {
      window.removeEventListener("offline", offline);
      window.removeEventListener("online", online);
      closed.current = true;
      // Closing while recording keeps what was said as an unfinished note.
      const recorder = recorderRef.current;
      recorderRef.current = null;
      recordingRef.current = false;
      if (recorder && !starting.current) keepForLater(recorder);
    };
  }, [keepForLater]);

  const statusLine = recording ? (status ?? (silence ? VOICE_STATUS_TEXTS.silenceWarning : null)) : status === VOICE_STATUS_TEXTS.savedToLibrary ? status : null;
  return { recording, statusLine, warn: recording && (degraded || silence), press, release };
}
