import { useState } from "react";
import { invokeCommand } from "../../lib/bridge";
import { useCommand } from "../../lib/useCommand";
import { sendCaptureTelemetry } from "../../lib/telemetry";

export type Mode = "screen" | "region" | "window" | "audio";

export interface AudioDevice {
  id: string;
  name: string;
}

export interface RecordingReadiness {
  screenRecording?: boolean;
  microphone?: boolean;
  ffmpeg?: boolean;
  connected?: boolean;
  blockedReason?: string | null;
}

const DEFAULT_DEVICE: AudioDevice = { id: "default", name: "Default Microphone" };

function checkReadiness(args: { recordingType: Mode; includeAudio: boolean }): Promise<RecordingReadiness | null> {
  return invokeCommand<RecordingReadiness | null>("check_recording_ready", args).then((answer) => {
    const reason = answer?.blockedReason;
    if (reason) sendCaptureTelemetry({ event: "capture_preflight_blocked", stage: reason, message: reason });
    return answer;
  });
}

// Microphones, once; readiness on every mode or audio change, the last answer
// winning. Without the commands the list is the default microphone and the
// start stays allowed (the backend then reports what is wrong). The first
// microphone is used until the user picks one.
export function useRecordingSetup(mode: Mode, includeAudio: boolean) {
  const microphones = useCommand<AudioDevice[]>("list_audio_devices");
  const readiness = useCommand(checkReadiness, { recordingType: mode, includeAudio });
  const [picked, setDeviceId] = useState<string | null>(null);

  let devices: AudioDevice[] = [];
  if (microphones.error !== null) devices = [DEFAULT_DEVICE];
  else if (Array.isArray(microphones.answer)) devices = microphones.answer;
  const deviceId = picked ?? devices[0]?.id ?? DEFAULT_DEVICE.id;
  const blockedReason = readiness.error === null ? readiness.answer?.blockedReason || null : null;
  return { devices, deviceId, setDeviceId, blockedReason };
}
