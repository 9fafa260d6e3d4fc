import { KEY_HINTS } from "../lib/keys";

// The five fixed shortcut rows; the labels differ in case between places.
export function ShortcutList({ labels, className = "" }: { labels: readonly [string, string, string, string, string]; className?: string }) {
  const keys = [KEY_HINTS.ask, KEY_HINTS.screen, KEY_HINTS.region, KEY_HINTS.window, KEY_HINTS.record];
  return (
    <ul className={className}>
      {labels.map((label, i) => (
        <li key={label} className="flex items-center justify-between py-1">
          <span>{label}</span>
          <span className="hb-kbd">{keys[i]}</span>
        </li>
      ))}
    </ul>
  );
}
