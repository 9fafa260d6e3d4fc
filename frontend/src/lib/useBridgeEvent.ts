import { useEffect, useRef } from "react";
import { listenEvent, type BridgeEvent } from "./bridge";

// Subscribes while the component is mounted. The latest handler is always
// used, so re-renders do not resubscribe; the subscription is dropped on
// unmount even if it was still being set up.
export function useBridgeEvent<T = unknown>(name: string, handler: (event: BridgeEvent<T>) => void): void {
  const handlerRef = useRef(handler);
  handlerRef.current = handler;

  useEffect(() => {
    const unlisten = listenEvent<T>(name, (event) => handlerRef.current(event));
    return () => {
      unlisten.then((stop) => stop()).catch(() => undefined);
    };
  }, [name]);
}
