import { useCallback, useRef } from "react";
import { invokeCommand } from "../../lib/bridge";
import { useCommand } from "../../lib/useCommand";
import type { Settings } from "../../lib/types";

// A new value, or how to make it from the value as last written.
export type SettingUpdate<V> = V | ((current: V) => V);

// The stored settings as this view edits them. Nothing can be written before
// the first read answered (built-in values would drop onboardingComplete and
// dismissedUpdateVersion). Writes go one after another, each sending the whole
// object as it stands; after a failed write the stored object is read again
// once the queue is empty, rather than reverting over changes made since.
export function useSettings() {
  // The object as last written or read: a second change before a render
  // builds on the first.
  const latest = useRef<Settings | null>(null);
  const stored = useCommand<Settings>("get_settings", undefined, {
    onAnswer: (settings) => {
      latest.current = settings;
    },
    onFailure: (error) => console.error("Failed to load settings:", error),
  });
  const queue = useRef<Promise<void>>(Promise.resolve());
  const pending = useRef(0);
  const failed = useRef(false);
  // Changes made so far: a read-back that began before the latest one answers
  // an older object than the one the user sees.
  const writes = useRef(0);
  const { setAnswer } = stored;

  const write = useCallback(
    <K extends keyof Settings>(key: K, update: SettingUpdate<Settings[K]>) => {
      const current = latest.current;
      if (current === null) return;
      const value = typeof update === "function" ? (update as (value: Settings[K]) => Settings[K])(current[key]) : update;
      const next = { ...current, [key]: value };
      latest.current = next;
      setAnswer(next);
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
          const read = await invokeCommand<Settings>("get_settings").catch(() => undefined);
          if (read !== undefined && writes.current === began) {
            latest.current = read;
            setAnswer(read);
          }
        }
      });
    },
    [setAnswer],
  );

  return { settings: stored.answer ?? null, write };
}
