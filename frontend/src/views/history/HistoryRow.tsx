import { ExternalLink, Trash2 } from "lucide-react";
import type { HistoryItem } from "../../lib/types";
import { timeText } from "../../format/historyDates";
import { TypeIcon } from "./TypeIcon";

export function Thumb({ item, size }: { item: HistoryItem; size: string }) {
  if (item.thumbnailUrl) return <img src={item.thumbnailUrl} alt="" className={`${size} shrink-0 rounded-md object-cover`} />;
  return (
    <span className={`${size} flex shrink-0 items-center justify-center rounded-md bg-indigo-500/15 text-indigo-300`}>
      <TypeIcon type={item.type} />
    </span>
  );
}

export function HistoryRow({
  item,
  selected,
  onSelect,
  onOpen,
  onDelete,
}: {
  item: HistoryItem;
  selected: boolean;
  onSelect: () => void;
  onOpen: () => void;
  onDelete: () => void;
}) {
  return (
    <li
      data-testid="history-row"
      onClick={onSelect}
      onDoubleClick={onOpen}
      className={`group flex cursor-pointer items-center gap-2 rounded-md border px-1.5 py-1 ${selected ? "border-indigo-400/50 bg-indigo-500/15" : "hb-row-hover border-transparent"}`}
    >
      <Thumb item={item} size="h-10 w-10" />
      <span className="min-w-0 flex-1">
        <span className="block truncate text-[12.5px]">{item.title}</span>
        <span className="block truncate text-[11px] hb-text-muted">{item.previewText ? item.previewText : timeText(item.capturedAt)}</span>
      </span>
      <span className="hidden shrink-0 gap-0.5 group-hover:flex">
        <button
          type="button"
          title="Open in browser"
          aria-label="Open in browser"
          onClick={(event) => {
            event.stopPropagation();
            onOpen();
          }}
          className="hb-btn-ghost rounded p-1 hb-text-secondary"
        >
          <ExternalLink className="h-3.5 w-3.5" aria-hidden="true" />
        </button>
        <button
          type="button"
          title="Delete"
          aria-label="Delete"
          onClick={(event) => {
            event.stopPropagation();
            onDelete();
          }}
          className="hb-btn-ghost rounded p-1 text-red-300"
        >
          <Trash2 className="h-3.5 w-3.5" aria-hidden="true" />
        </button>
      </span>
    </li>
  );
}
