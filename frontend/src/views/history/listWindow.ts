import type { DayGroup } from "../../format/historyDates";

// The history list draws only the lines in or near its scroll box: each line
// has a fixed height, so where every line stands is known without drawing it,
// and space stands in for the lines above and below. The cost of showing the
// view is then that of one screen of rows, whatever the number of items.

// Heights in CSS pixels; the row and the day heading keep them exactly
// (HistoryRow, HistoryView).
export const ROW_HEIGHT = 50;
export const DAY_HEIGHT = 28;
// Lines drawn beyond each edge of the box, so a scroll step shows rows already
// drawn while the next ones come.
export const OVERSCAN_PX = 4 * ROW_HEIGHT;

export type Line<T> = { kind: "day"; label: string } | { kind: "row"; item: T; label: string };

export interface ListLayout<T> {
  lines: Line<T>[];
  // Where each line starts, and after the last one, the list's whole height.
  tops: number[];
  height: number;
}

export function layOut<T>(groups: readonly DayGroup<T>[]): ListLayout<T> {
  const lines: Line<T>[] = [];
  const tops: number[] = [];
  let top = 0;
  for (const group of groups) {
    lines.push({ kind: "day", label: group.label });
    tops.push(top);
    top += DAY_HEIGHT;
    for (const item of group.items) {
      lines.push({ kind: "row", item, label: group.label });
      tops.push(top);
      top += ROW_HEIGHT;
    }
  }
  return { lines, tops, height: top };
}

// The lines [start, end) that meet the box from `scrollTop` down `viewport`
// pixels, widened by the overscan at both edges.
export function visibleLines(layout: ListLayout<unknown>, scrollTop: number, viewport: number): [number, number] {
  const { lines, tops, height } = layout;
  const box = Math.max(0, viewport);
  // A list that shrank (a search) before its box scrolled back is drawn as
  // the box will show it: scrolled to its end.
  const top = Math.min(Math.max(0, scrollTop), Math.max(0, height - box));
  const from = Math.max(0, top - OVERSCAN_PX);
  const to = Math.min(height, top + box + OVERSCAN_PX);
  // The last line starting at or above `from`, and the first starting at or
  // below `to`: binary searches, as a thousand lines may be laid out.
  let low = 0;
  let high = lines.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if ((tops[mid] ?? 0) <= from) low = mid + 1;
    else high = mid;
  }
  const start = Math.max(0, low - 1);
  low = start;
  high = lines.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if ((tops[mid] ?? 0) < to) low = mid + 1;
    else high = mid;
  }
  return [start, Math.max(start, low)];
}
