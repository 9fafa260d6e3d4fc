import type { ReactNode } from "react";
import { ExternalLink, Trash2 } from "../../components/icons";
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

// A row's own button: it acts without selecting the row.
function RowAction({ label, onRun, className, children }: { label: string; onRun: () => void; className: string; children: ReactNode }) {
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      onClick={(event) => {
        event.stopPropagation();
        onRun();
      }}
      className={`hb-btn-ghost rounded p-1 ${className}`}
    >
      {children}
    </button>
  );
}

// A row is exactly ROW_HEIGHT (listWindow) tall: the list places rows by it.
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
      className={`group flex h-[50px] cursor-pointer items-center gap-2 rounded-md border px-1.5 py-1 ${selected ? "border-indigo-400/50 bg-indigo-500/15" : "hb-row-hover border-transparent"}`}
    >
      <Thumb item={item} size="h-10 w-10" />
      <span className="min-w-0 flex-1">
        <span className="block truncate text-[12.5px]">{item.title}</span>
        <span className="block truncate text-[11px] hb-text-muted">{item.previewText ? item.previewText : timeText(item.capturedAt)}</span>
      </span>
      <span className="hidden shrink-0 gap-0.5 group-hover:flex">
        <RowAction label="Open in browser" onRun={onOpen} className="hb-text-secondary">
          <ExternalLink size={14} aria-hidden="true" />
        </RowAction>
        <RowAction label="Delete" onRun={onDelete} className="text-red-300">
          <Trash2 size={14} aria-hidden="true" />
        </RowAction>
      </span>
    </li>
  );
}
