// Day groups and time texts of the history list, always in US English so the
// labels do not follow the machine's locale. Written out by hand: WebKit
// builds a formatter for every toLocale…String call with options (2–7 ms
// each), which made the list of 50 rows take ~100 ms to show.
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const WEEKDAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
const WEEK_MS = 7 * 24 * 60 * 60 * 1000;
export const UNKNOWN_DATE_LABEL = "Unknown date";

function parse(capturedAt: string): Date | null {
  if (capturedAt.trim() === "") return null;
  const date = new Date(capturedAt);
  return Number.isNaN(date.getTime()) ? null : date;
}

// "Mar 5"
function shortDate(date: Date): string {
  return `${MONTHS[date.getMonth()] ?? ""} ${date.getDate()}`;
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
  if (day > today - WEEK_MS) return WEEKDAYS[date.getDay()] ?? "";
  return shortDate(date);
}

export function timeText(capturedAt: string): string {
  const date = parse(capturedAt);
  if (date === null) return "";
  const hour = date.getHours() % 12 === 0 ? 12 : date.getHours() % 12;
  const minutes = String(date.getMinutes()).padStart(2, "0");
  return `${shortDate(date)}, ${hour}:${minutes} ${date.getHours() < 12 ? "AM" : "PM"}`;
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
