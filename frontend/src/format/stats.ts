export function storagePercent(used: number | undefined, limit: number | undefined): number {
  if (used === undefined || limit === undefined || limit === 0) return 0;
  return Math.min(100, (used / limit) * 100);
}

export function formatPercentUsed(percent: number): string {
  return `${percent.toFixed(1)}% used`;
}

export type StorageLevel = "accent" | "amber" | "red";

export function storageLevel(percent: number): StorageLevel {
  if (percent > 90) return "red";
  if (percent > 70) return "amber";
  return "accent";
}

// Width (percent) of a kind's bar; the box clips anything past 100.
export function kindBarWidth(count: number, total: number): number {
  return total === 0 ? 0 : (count / total) * 100;
}

export interface Bucket {
  period: string;
  count: number;
}

// Newest first (the service sends the oldest first), each bar relative to the
// list's largest count.
export function timeBars(buckets: readonly Bucket[]): Array<Bucket & { width: number }> {
  const largest = Math.max(1, ...buckets.map((b) => b.count));
  return [...buckets].reverse().map((b) => ({ ...b, width: (b.count / largest) * 100 }));
}
