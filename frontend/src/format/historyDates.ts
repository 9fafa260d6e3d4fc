// Day groups and time texts of the history list, always in US English so the
// labels do not follow the machine's locale.
const LOCALE = "en-US";
const WEEK_MS = 7 * 24 * 60 * 60 * 1000;
export const UNKNOWN_DATE_LABEL = "Unknown date";

function parse(capturedAt: string): Date | null {
  if (capturedAt.trim() === "") return null;
  const date = new Date(capturedAt);
  return Number.isNaN(date.getTime()) ? null : date;
}

function localMidnight(date: Date): number {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();
}

export function dayLabel(capturedAt: string, now: Date = new Date()): string {
  const date = parse(capturedAt);
  if (date === null) return UNKNOWN_DATE_LABEL;
  const today = localMidnight(now);
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1).getTime();
  const day = localMidnight(date);
  if (day === today) return "Today";
  if (day === yesterday) return "Yesterday";
  if (day > today - WEEK_MS) return date.toLocaleDateString(LOCALE, { weekday: "long" });
  return date.toLocaleDateString(LOCALE, { month: "short", day: "numeric" });
}

export function timeText(capturedAt: string): string {
  const date = parse(capturedAt);
  if (date === null) return "";
  return date.toLocaleString(LOCALE, { month: "short", day: "numeric", hour: "numeric", minute: "2-digit", hour12: true });
}

export interface DayGroup<T> {
  label: string;
  items: T[];
}

// Groups keep the order of their first items; items keep their order inside.
export function groupByDay<T extends { capturedAt: string }>(items: readonly T[], now: Date = new Date()): DayGroup<T>[] {
  const groups = new Map<string, T[]>();
  for (const item of items) {
    const label = dayLabel(item.capturedAt, now);
    const group = groups.get(label);
    if (group) group.push(item);
    else groups.set(label, [item]);
  }
  return [...groups].map(([label, grouped]) => ({ label, items: grouped }));
}

export function matchesSearch(item: { title: string; previewText?: string | null }, search: string): boolean {
  if (search === "") return true;
  const needle = search.toLowerCase();
  return item.title.toLowerCase().includes(needle) || (item.previewText ?? "").toLowerCase().includes(needle);
}
