// "Just now", "5 min ago", ... for the recent rows of the panel. A date that
// can't be read has no age rather than "NaN min ago".
export function formatAge(createdAt: string, now: number = Date.now()): string {
  const time = Date.parse(createdAt);
  if (createdAt.trim() === "" || Number.isNaN(time)) return "";
  const minutes = Math.floor((now - time) / 60_000);
  const hours = Math.floor(minutes / 60);
  const days = Math.floor(hours / 24);
  if (minutes < 1) return "Just now";
  if (minutes < 60) return `${minutes} min ago`;
  if (hours < 24) return `${hours} hour${hours > 1 ? "s" : ""} ago`;
  if (days === 1) return "Yesterday";
  return `${days} days ago`;
}
