import { useEffect, useState } from "react";
import { invokeCommand } from "../../lib/bridge";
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

// Microphones, once; readiness on every mode or audio change, the last answer
// winning. Without the commands the list is the default microphone and the
// start stays allowed (the backend then reports what is wrong).
export function useRecordingSetup(mode: Mode, includeAudio: boolean) {
  const [devices, setDevices] = useState<AudioDevice[]>([]);
  const [deviceId, setDeviceId] = useState("default");
  const [readiness, setReadiness] = useState<RecordingReadiness | null>(null);

  useEffect(() => {
    let active = true;
    invokeCommand<AudioDevice[]>("list_audio_devices").then(
      (list) => {
        if (!active) return;
        const rows = Array.isArray(list) ? list : [];
        setDevices(rows);
        if (rows[0]) setDeviceId(rows[0].id);
      },
      () => active && setDevices([DEFAULT_DEVICE]),
    );
    return () => {
      active = false;
    };
  }, []);

  useEffect(() => {
    let active = true;
    invokeCommand<RecordingReadiness>("check_recording_ready", { recordingType: mode, includeAudio }).then(
      (answer) => {
        const reason = answer?.blockedReason;
        if (reason) sendCaptureTelemetry({ event: "capture_preflight_blocked", stage: reason, message: reason });
        if (active) setReadiness(answer ?? null);
      },
      () => active && setReadiness(null),
    );
    return () => {
      active = false;
    };
  }, [mode, includeAudio]);

  return { devices, deviceId, setDeviceId, blockedReason: readiness?.blockedReason || null };
}
