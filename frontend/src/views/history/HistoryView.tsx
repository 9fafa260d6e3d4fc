import { useEffect, useState } from "react";
import { Clock, Search } from "../../components/icons";
import { ViewHeader } from "../../components/ViewHeader";
import { Spinner } from "../../components/Spinner";
import { invokeCommand, userErrorText } from "../../lib/bridge";
import { useCommand } from "../../lib/useCommand";
import { sendVoiceTelemetry } from "../../lib/telemetry";
import type { HistoryItem } from "../../lib/types";
import { groupByDay, matchesSearch, timeText } from "../../format/historyDates";
import { HistoryRow, Thumb } from "./HistoryRow";

// The window shows about ten rows. The view is first drawn with these, the
// rest a frame after it is on screen: a list of 50 rows, each with its icons,
// held the switch up by ~35 ms.
const FIRST_SCREEN_ROWS = 12;

export default function HistoryView({ onBack }: { onBack: () => void }) {
  const recent = useCommand<HistoryItem[]>("get_recent_items", { limit: 50 }, { onFailure: (failure) => console.error("Failed to load history:", failure) });
  const items = Array.isArray(recent.answer) ? recent.answer : [];
  const loading = recent.loading;
  const error = recent.error === null ? null : userErrorText(recent.error, "Could not load your library", "history");
  const [search, setSearch] = useState("");
  const [selected, setSelected] = useState<HistoryItem | null>(null);
  const [allRows, setAllRows] = useState(false);
  const listed = !loading && items.length > 0;
  useEffect(() => {
    if (!listed || allRows) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => setAllRows(true));
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [listed, allRows]);

  const open = (item: HistoryItem) => {
    if (item.type === "audio" || item.type === "voice") sendVoiceTelemetry({ event: "voice_item_retrieved" });
    invokeCommand("open_item", { itemId: item.id }).catch((failure: unknown) => console.error("Failed to open item:", failure));
  };

  const remove = async (item: HistoryItem) => {
    if (!window.confirm(`Delete "${item.title}"?`)) return;
    try {
      await invokeCommand("delete_item", { itemId: item.id });
      recent.setAnswer((current) => (Array.isArray(current) ? current.filter((i) => i.id !== item.id) : current));
      setSelected((current) => (current?.id === item.id ? null : current));
    } catch (failure) {
      console.error("Failed to delete item:", failure);
    }
  };

  const passing = items.filter((item) => matchesSearch(item, search));
  let body;
  if (loading) body = <div className="flex justify-center py-10"><Spinner size={24} className="text-indigo-300" /></div>;
  else if (error) body = <p className="p-3 text-xs text-amber-400">{error}</p>;
  else if (passing.length === 0) body = <p className="p-6 text-center text-xs hb-text-muted">{search !== "" ? "No matching captures" : "No captures yet"}</p>;
  else {
    body = groupByDay(allRows ? passing : passing.slice(0, FIRST_SCREEN_ROWS)).map((group) => (
      <section key={group.label} className="mb-2">
        <h2 className="px-1.5 py-1 text-[10.5px] font-semibold uppercase tracking-wider hb-text-muted">{group.label}</h2>
        <ul>
          {group.items.map((item) => (
            <HistoryRow
              key={item.id}
              item={item}
              selected={selected?.id === item.id}
              onSelect={() => setSelected(item)}
              onOpen={() => open(item)}
              onDelete={() => void remove(item)}
            />
          ))}
        </ul>
      </section>
    ));
  }

  return (
    <div className="hb-liquid-window flex flex-col" data-testid="history-view">
      <ViewHeader title="Recent Captures" onBack={onBack} icon={<Clock size={16} className="text-indigo-300" aria-hidden="true" />} />
      <div className="relative shrink-0 px-3 pt-2">
        <Search size={14} className="pointer-events-none absolute left-5 top-[1.05rem] hb-text-muted" aria-hidden="true" />
        <input
          type="text"
          value={search}
          onChange={(event) => setSearch(event.target.value)}
          placeholder="Search captures..."
          className="hb-field w-full py-1.5 pl-7 pr-2 text-[12.5px]"
        />
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-2 py-2">{body}</div>
      {selected && (
        <div data-testid="history-detail" className="shrink-0 border-t hb-border-subtle p-3">
          <div className="flex gap-2.5">
            <Thumb item={selected} size="h-16 w-16" />
            <div className="min-w-0 flex-1">
              <p className="truncate font-medium">{selected.title}</p>
              <p className="text-[11px] hb-text-muted">{timeText(selected.capturedAt)}</p>
              {selected.previewText && <p className="line-clamp-2 text-[11px] hb-text-secondary">{selected.previewText}</p>}
            </div>
          </div>
          <button type="button" onClick={() => open(selected)} className="hb-btn-accent mt-2 w-full rounded-lg py-1.5 text-xs font-medium">
            Open in Library
          </button>
        </div>
      )}
    </div>
  );
}
