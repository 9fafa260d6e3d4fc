import { Camera, Mic } from "../../components/icons";
import { formatAge } from "../../format/age";
import type { RecentCapture } from "../../lib/types";

function TypeIcon({ type }: { type: string }) {
  if (type === "screenshot") return <Camera size={14} aria-hidden="true" />;
  if (type === "audio") return <Mic size={14} aria-hidden="true" />;
  return null;
}

export function RecentList({ items }: { items: RecentCapture[] }) {
  return (
    <section className="px-3 pb-2">
      <h2 className="mb-1 text-[11px] font-semibold uppercase tracking-wide hb-text-muted">Recent</h2>
      <ul data-testid="recent-list">
        {items.slice(0, 4).map((item, index) => (
          <li key={item.id ?? index} className="hb-row-hover flex cursor-pointer items-center gap-2 rounded-md px-1.5 py-1">
            <span className="flex h-7 w-7 shrink-0 items-center justify-center rounded-md bg-indigo-500/15 text-indigo-300">
              <TypeIcon type={item.type} />
            </span>
            <span className="min-w-0 flex-1">
              <span className="block truncate text-[12.5px]">{item.title}</span>
              <span className="block text-[11px] hb-text-muted">{formatAge(item.createdAt)}</span>
            </span>
          </li>
        ))}
      </ul>
    </section>
  );
}
