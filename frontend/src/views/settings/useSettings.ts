import { useCallback, useEffect, useRef, useState } from "react";
import { invokeCommand } from "../../lib/bridge";
import type { Settings } from "../../lib/types";

// The stored settings as this view edits them. Nothing can be written before
// the first read answered (built-in values would drop onboardingComplete and
// dismissedUpdateVersion). Writes go one after another, each sending the whole
// object as it stands; after a failed write the stored object is read again
// once the queue is empty, rather than reverting over changes made since.
export function useSettings() {
  const [settings, setSettings] = useState<Settings | null>(null);
  const latest = useRef<Settings | null>(null);
  const queue = useRef<Promise<void>>(Promise.resolve());
  const mounted = useRef(true);
  const pending = useRef(0);
  const failed = useRef(false);
  const writes = useRef(0);

  const apply = useCallback((next: Settings) => {
    latest.current = next;
    if (mounted.current) setSettings(next);
  }, []);

  useEffect(() => {
    mounted.current = true;
    invokeCommand<Settings>("get_settings").then(apply, (error: unknown) => console.error("Failed to load settings:", error));
    return () => {
      mounted.current = false;
    };
  }, [apply]);

  const write = useCallback(
    <K extends keyof Settings>(key: K, value: Settings[K]) => {
      if (latest.current === null) return;
      const next = { ...latest.current, [key]: value };
      apply(next);
      writes.current += 1;
      pending.current += 1;
      queue.current = queue.current.then(async () => {
        try {
          await invokeCommand("update_settings", { settings: next });
        } catch (error) {
          console.error("Failed to update settings:", error);
          failed.current = true;
        }
        pending.current -= 1;
        // Later writes already carry what the user sees; read back once the
        // queue is empty. A change made while the read is under way is newer
        // than what it answers (and its write follows): the answer is dropped.
        if (pending.current === 0 && failed.current) {
          failed.current = false;
          const began = writes.current;
          await invokeCommand<Settings>("get_settings").then(
            (stored) => {
              if (writes.current === began) apply(stored);
            },
            () => undefined,
          );
        }
      });
    },
    [apply],
  );

  return { settings, write };
}
