import { useEffect, useState } from "react";

// The level of 256 time-domain bytes: mean distance from silence, × 5, capped.
export function levelOf(bytes: Uint8Array): number {
  let sum = 0;
  for (const b of bytes) sum += Math.abs(b - 128);
  return Math.min(100, Math.round((sum / bytes.length) * 5));
}

export function LevelMeter() {
  const [level, setLevel] = useState(0);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    let stopped = false;
    let frame = 0;
    let stream: MediaStream | null = null;
    let context: AudioContext | null = null;
    (async () => {
      try {
        const opened = await navigator.mediaDevices.getUserMedia({ audio: true });
        if (stopped) {
          opened.getTracks().forEach((t) => t.stop());
          return;
        }
        stream = opened;
        context = new AudioContext();
        const analyser = context.createAnalyser();
        analyser.fftSize = 256;
        context.createMediaStreamSource(opened).connect(analyser);
        const bytes = new Uint8Array(analyser.fftSize);
        const tick = () => {
          analyser.getByteTimeDomainData(bytes);
          setLevel(levelOf(bytes));
          frame = requestAnimationFrame(tick);
        };
        tick();
      } catch {
        if (!stopped) setFailed(true);
      }
    })();
    return () => {
      stopped = true;
      cancelAnimationFrame(frame);
      stream?.getTracks().forEach((t) => t.stop());
      void context?.close().catch(() => undefined);
      setLevel(0);
    };
  }, []);

  const signal = !failed && level >= 1;
  return (
    <div className="w-full" data-testid="level-meter">
      <div className="mb-1 flex justify-between text-[11px]">
        <span className="hb-text-secondary">Microphone</span>
        <span className={signal ? "text-emerald-400" : "text-amber-400"}>{signal ? "Capturing audio" : "No signal — check that the microphone is connected and not muted"}</span>
      </div>
      <div className="h-1.5 overflow-hidden rounded-full bg-slate-400/20">
        <div className={`h-full rounded-full ${signal ? "bg-emerald-400" : "bg-amber-400"}`} style={{ width: `${Math.max(4, level)}%` }} />
      </div>
    </div>
  );
}
