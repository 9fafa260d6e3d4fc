const KB = 1024;

// Storage figures of the stats view (1 KB = 1024 bytes).
export function formatBytes(n: number): string {
  if (n < KB) return `${n} B`;
  if (n < KB ** 2) return `${(n / KB).toFixed(1)} KB`;
  if (n < KB ** 3) return `${(n / KB ** 2).toFixed(1)} MB`;
  return `${(n / KB ** 3).toFixed(2)} GB`;
}

// Size of a left-over recording: whole KB below 1 MB, else MB to one decimal.
export function formatOrphanSize(bytes: number): string {
  if (bytes < KB * KB) return `${Math.round(bytes / KB)} KB`;
  return `${(bytes / (KB * KB)).toFixed(1)} MB`;
}
