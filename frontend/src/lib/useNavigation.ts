import { useCallback, useEffect, useRef, useState } from "react";
import { setWindowSize } from "./bridge";
import { INITIAL_NAVIGATION, navigate, type NavigationAction, type NavigationSource, type NavigationState } from "./navigation";
import type { ViewId } from "./types";
import { viewSize } from "./viewSizes";

// The navigation state of the root. The window's size for a new view is asked
// for as the switch is decided, so the shell resizes while React renders the
// view; the guide sizes the window itself, and when it closes the window
// takes the view's size about the centre the guide stood at. `onSwitch` hears
// of each new view first, before the resize is asked for, so a view's first
// read can start ahead of it. `knownGuide` answers whether the guide opens when
// that is already known as the root mounts, so its first render shows it.
export function useNavigation(onSwitch?: (view: ViewId) => void, knownGuide?: () => boolean | undefined) {
  const [first] = useState<NavigationState>(() => {
    const open = knownGuide?.();
    return open === undefined ? INITIAL_NAVIGATION : navigate(INITIAL_NAVIGATION, { type: "guide", open });
  });
  const current = useRef<NavigationState>(first);
  const [state, setState] = useState<NavigationState>(first);

  const dispatch = useCallback((action: NavigationAction) => {
    const before = current.current;
    const after = navigate(before, action);
    if (after === before) return;
    current.current = after;
    const switched = after.view !== before.view && after.guide !== "open";
    if (switched) onSwitch?.(after.view);
    if (before.guide === "open" && after.guide !== "open") void setWindowSize(...viewSize(after.view), { keepCentered: true });
    else if (switched) void setWindowSize(...viewSize(after.view));
    setState(after);
  }, [onSwitch]);

  useEffect(() => {
    void setWindowSize(...viewSize(current.current.view));
  }, []);

  const request = useCallback((target: ViewId, source: NavigationSource) => dispatch({ type: "request", target, source }), [dispatch]);
  return { navigation: state, dispatch, request };
}
