import type { ViewId } from "./types";

export const VIEW_SIZES: Record<ViewId, readonly [number, number]> = {
  menubar: [320, 500],
  settings: [320, 540],
  "quick-ask": [560, 480],
  recording: [320, 460],
  annotation: [640, 520],
  stats: [320, 540],
  history: [380, 540],
};

export const ONBOARDING_OPEN_SIZE = [420, 620] as const;

export function viewSize(view: string): readonly [number, number] {
  return VIEW_SIZES[view as ViewId] ?? [320, 480];
}
