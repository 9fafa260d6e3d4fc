import { useCallback, useEffect, useRef, useState } from "react";

// The one status line of the panel. Timed clears are never cancelled: each
// empties whatever text is shown when it fires.
export function useStatusText() {
  const [status, setStatus] = useState("");
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  const clearAfter = useCallback((ms: number) => {
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      setStatus("");
    }, ms);
    timers.current.add(timer);
  }, []);

  const flash = useCallback(
    (text: string, ms: number) => {
      setStatus(text);
      clearAfter(ms);
    },
    [clearAfter],
  );

  useEffect(() => {
    const pending = timers.current;
    return () => pending.forEach((timer) => clearTimeout(timer));
  }, []);

  return { status, setStatus, flash, clearAfter };
}
