import { useCallback, useLayoutEffect, useMemo, useRef, useState } from "react";
import { Clock, Search } from "../../components/icons";
import { ViewHeader } from "../../components/ViewHeader";
import { Spinner } from "../../components/Spinner";
import { invokeCommand, userErrorText } from "../../lib/bridge";
import { useCommand } from "../../lib/useCommand";
import { sendVoiceTelemetry } from "../../lib/telemetry";
import type { HistoryItem } from "../../lib/types";
import { groupByDay, matchesSearch, timeText } from "../../format/historyDates";
import { HistoryRow, Thumb } from "./HistoryRow";
import { readRecentItems } from "./recentItems";
import { layOut, ROW_HEIGHT, visibleLines, type ListLayout } from "./listWindow";

export default function HistoryView({ onBack }: { onBack: () => void }) {
  const recent = useCommand<HistoryItem[]>(readRecentItems, {}, { onFailure: (failure) => console.error("Failed to load history:", failure) });
  const loading = recent.loading;
  const error = recent.error === null ? null : userErrorText(recent.error, "Could not load your library", "history");
  const [search, setSearch] = useState("");
  const [selected, setSelected] = useState<HistoryItem | null>(null);
  const list = useListBox();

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

  const answer = recent.answer;
  const layout = useMemo(
    () => layOut(groupByDay((Array.isArray(answer) ? answer : []).filter((item) => matchesSearch(item, search)))),
    [answer, search],
  );
  let body;
  if (loading) body = <div className="flex justify-center py-10"><Spinner size={24} className="text-indigo-300" /></div>;
  else if (error) body = <p className="p-3 text-xs text-amber-400">{error}</p>;
  else if (layout.lines.length === 0) body = <p className="p-6 text-center text-xs hb-text-muted">{search !== "" ? "No matching captures" : "No captures yet"}</p>;
  else {
    const [start, end] = visibleLines(layout, list.top, list.height > 0 ? list.height : window.innerHeight);
    body = (
      <div style={{ height: layout.height, paddingTop: layout.tops[start] }}>
        {sectionsOf(layout, start, end).map((section) => (
          <section key={section.label}>
            {section.heading && (
              <h2 className="flex h-7 items-end px-1.5 pb-1 text-[10.5px] font-semibold uppercase tracking-wider hb-text-muted">{section.label}</h2>
            )}
            <ul>
              {section.items.map((item) => (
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
        ))}
      </div>
    );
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
      <div ref={list.ref} onScroll={list.onScroll} data-testid="history-list" className="min-h-0 flex-1 overflow-y-auto px-2 py-2">
        {body}
      </div>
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

// The drawn lines [start, end) as day sections; the first continues a day
// whose heading is above the box.
function sectionsOf(layout: ListLayout<HistoryItem>, start: number, end: number) {
  const sections: { label: string; heading: boolean; items: HistoryItem[] }[] = [];
  for (const line of layout.lines.slice(start, end)) {
    if (line.kind === "day") sections.push({ label: line.label, heading: true, items: [] });
    else if (sections.length === 0) sections.push({ label: line.label, heading: false, items: [line.item] });
    else sections.at(-1)?.items.push(line.item);
  }
  return sections;
}

// The scroll box's offset and height. The offset is kept to whole rows, so a
// scroll draws again only when it has moved a row; the overscan covers the rest.
function useListBox() {
  const ref = useRef<HTMLDivElement>(null);
  const [box, setBox] = useState({ top: 0, height: 0 });
  const measure = useCallback(() => {
    const element = ref.current;
    if (!element) return;
    const top = Math.floor(element.scrollTop / ROW_HEIGHT) * ROW_HEIGHT;
    const height = element.clientHeight;
    setBox((current) => (current.top === top && current.height === height ? current : { top, height }));
  }, []);
  useLayoutEffect(() => {
    measure();
    const element = ref.current;
    if (!element || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [measure]);
  return { ref, top: box.top, height: box.height, onScroll: measure };
}
