import { flushSync } from "react-dom";
import { useCallback, useEffect, useRef, useState, type Dispatch, type SetStateAction } from "react";
import { invokeCommand } from "./bridge";

type Args = Record<string, unknown>;

export interface CommandState<T> {
  // The answer of the latest call that answered; kept while a new call runs
  // and when it fails.
  answer: T | undefined;
  // The latest call's failure; null once a call answered.
  error: unknown;
  loading: boolean;
  // Calls again. Resolves with the answer when it is kept, and with undefined
  // when the call failed or was dropped (a newer call, or the view is gone).
  reload: () => Promise<T | undefined>;
  // For what the view changes itself: a deleted row, an answer pushed by an event.
  setAnswer: Dispatch<SetStateAction<T | undefined>>;
}

export interface CommandOptions<T> {
  // Run with each outcome that is kept, in the same update.
  onAnswer?: (answer: T) => void;
  onFailure?: (failure: unknown) => void;
}

// Calls a command when the view shows, and again when its name or arguments
// change or the view asks (reload). Only the latest call's outcome is kept: an
// answer that arrives after a newer call began, or after the view left, is
// dropped. `command` is a command's name, or a function for a read that needs
// more than one command call (or none); a function is called in its latest
// form, and only a change of the arguments calls it again.
export function useCommand<T, A extends Args = Args>(
  command: string | ((args: A) => Promise<T>),
  args?: A,
  options?: CommandOptions<T>,
): CommandState<T> {
  const [answer, setAnswer] = useState<T | undefined>(undefined);
  const [error, setError] = useState<unknown>(null);
  const [loading, setLoading] = useState(true);

  const latest = useRef({ command, args, options });
  latest.current = { command, args, options };
  // The number of the latest call: only its outcome is kept, and only while
  // the view shows.
  const calls = useRef(0);
  const shown = useRef(false);

  const call = useCallback(async (): Promise<T | undefined> => {
    const id = ++calls.current;
    setLoading(true);
    const { command: current, args: currentArgs } = latest.current;
    try {
      const value = await (typeof current === "string" ? invokeCommand<T>(current, currentArgs) : current((currentArgs ?? {}) as A));
      if (!shown.current || calls.current !== id) return undefined;
      // Drawn in the task the answer arrives in: left to React's scheduler, a
      // frame painted in between (a resize's, on a switch) would show the view
      // without it once more.
      flushSync(() => {
        setAnswer(() => value);
        setError(null);
        setLoading(false);
        latest.current.options?.onAnswer?.(value);
      });
      return value;
    } catch (failure) {
      if (!shown.current || calls.current !== id) return undefined;
      // A rejection without a value is a failure all the same.
      setError(failure ?? new Error("failed"));
      setLoading(false);
      latest.current.options?.onFailure?.(failure);
      return undefined;
    }
  }, []);

  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);

  const name = typeof command === "string" ? command : null;
  const argsKey = JSON.stringify(args ?? {});
  useEffect(() => {
    void call();
  }, [call, name, argsKey]);

  return { answer, error, loading, reload: call, setAnswer };
}
