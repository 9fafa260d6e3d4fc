import { BarChart3, Calendar, Camera, FileText, HardDrive, Link, Mic, TrendingUp, type LucideIcon } from "../../components/icons";
import { ViewHeader } from "../../components/ViewHeader";
import { Spinner } from "../../components/Spinner";
import { userErrorText } from "../../lib/bridge";
import { useCommand } from "../../lib/useCommand";
import type { LibraryStats } from "../../lib/types";
import { formatBytes } from "../../format/bytes";
import { formatPercentUsed, kindBarWidth, storageLevel, storagePercent, timeBars, type Bucket } from "../../format/stats";

const KINDS: Array<[string, LucideIcon, keyof LibraryStats["byType"], string]> = [
  ["Screenshots", Camera, "screenshots", "bg-blue-500"],
  ["Links", Link, "links", "bg-emerald-500"],
  ["Text & Notes", FileText, "text", "bg-amber-500"],
  ["Audio", Mic, "audio", "bg-purple-500"],
  ["Files", HardDrive, "files", "bg-rose-500"],
];

const LEVEL_COLOR = { accent: "bg-indigo-500", amber: "bg-amber-500", red: "bg-red-500" };

function Bar({ width, color }: { width: number; color: string }) {
  return (
    <div className="h-1.5 overflow-hidden rounded-full bg-slate-400/20">
      <div data-testid="bar" className={`h-full rounded-full ${color}`} style={{ width: `${width}%` }} />
    </div>
  );
}

function BucketList({ title, buckets, maxHeight }: { title: string; buckets: Bucket[]; maxHeight: string }) {
  return (
    <div className="mt-1.5">
      <h4 className="text-[10.5px] hb-text-muted">{title}</h4>
      <ul className="overflow-y-auto" style={{ maxHeight }}>
        {timeBars(buckets).map((b) => (
          <li key={b.period} className="flex items-center gap-2 py-0.5 text-[11px]">
            <span className="w-[4.5rem] shrink-0 hb-text-secondary">{b.period}</span>
            <div className="flex-1">
              <Bar width={b.width} color="bg-indigo-500" />
            </div>
            <span className="w-8 text-right">{b.count}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}

function Tile({ title, value, Icon, color }: { title: string; value: number; Icon: LucideIcon; color: string }) {
  return (
    <div className="hb-glass-nested flex-1 p-2.5">
      <p className={`flex items-center gap-1 text-[11px] ${color}`}>
        <Icon size={14} aria-hidden="true" />
        {title}
      </p>
      <p className="text-xl font-semibold">{value}</p>
      <p className="text-[10.5px] hb-text-muted">items captured</p>
    </div>
  );
}

function Blocks({ stats }: { stats: LibraryStats }) {
  const percent = storagePercent(stats.storageUsed, stats.storageLimit);
  const block = "hb-glass-nested p-2.5";
  const heading = "mb-1 text-[11px] font-semibold hb-text-secondary";
  return (
    <div className="flex flex-col gap-2">
      <div className="flex gap-2">
        <Tile title="This Week" value={stats.itemsThisWeek} Icon={TrendingUp} color="text-indigo-300" />
        <Tile title="This Month" value={stats.itemsThisMonth} Icon={Calendar} color="text-emerald-400" />
      </div>
      <div className={block}>
        <h3 className={heading}>Total Library</h3>
        <p className="text-2xl font-bold">{stats.totalItems.toLocaleString()}</p>
        <p className="text-[10.5px] hb-text-muted">items captured</p>
      </div>
      {(stats.capturesByMonth.length > 0 || stats.capturesByYear.length > 0) && (
        <div className={block}>
          <h3 className={heading}>Captures over time</h3>
          {stats.capturesByMonth.length > 0 && <BucketList title="By month (UTC)" buckets={stats.capturesByMonth} maxHeight="10rem" />}
          {stats.capturesByYear.length > 0 && <BucketList title="By year (UTC)" buckets={stats.capturesByYear} maxHeight="8rem" />}
        </div>
      )}
      <div className={block}>
        <h3 className={heading}>By Type</h3>
        {KINDS.map(([label, Icon, key, color]) => (
          <div key={key} className="py-1">
            <div className="mb-0.5 flex items-center gap-1.5 text-[11.5px]">
              <Icon size={14} className="hb-text-muted" aria-hidden="true" />
              <span className="flex-1">{label}</span>
              <span>{stats.byType[key]}</span>
            </div>
            <Bar width={kindBarWidth(stats.byType[key], stats.totalItems)} color={color} />
          </div>
        ))}
      </div>
      <div className={block} data-testid="storage">
        <h3 className={heading}>Storage</h3>
        <div className="mb-1 flex justify-between text-[11.5px]">
          <span data-testid="storage-used">{formatBytes(stats.storageUsed)}</span>
          <span data-testid="storage-limit" className="hb-text-muted">of {formatBytes(stats.storageLimit)}</span>
        </div>
        <Bar width={percent} color={LEVEL_COLOR[storageLevel(percent)]} />
        <p data-testid="storage-percent" className="mt-1 text-[10.5px] hb-text-muted">{formatPercentUsed(percent)}</p>
      </div>
      {stats.streak > 0 && (
        <div className={`${block} flex items-center gap-2`}>
          <span className="text-xl">🔥</span>
          <div>
            <p className="font-semibold">{stats.streak} day streak</p>
            <p className="text-[10.5px] hb-text-muted">Keep capturing daily!</p>
          </div>
        </div>
      )}
    </div>
  );
}

export default function StatsView({ onBack }: { onBack: () => void }) {
  const { answer: stats, error: failure, loading, reload } = useCommand<LibraryStats | null>("get_library_stats");
  const error = failure === null ? null : userErrorText(failure, "Failed to load stats", "stats");

  return (
    <div className="hb-liquid-window flex flex-col" data-testid="stats-view">
      <ViewHeader title="Library Stats" onBack={onBack} icon={<BarChart3 size={16} className="text-indigo-300" aria-hidden="true" />} />
      <div className="min-h-0 flex-1 overflow-y-auto p-3">
        {loading ? (
          <div className="flex h-full items-center justify-center">
            <Spinner size={24} className="text-indigo-300" />
          </div>
        ) : (
          <>
            {error && <p className="mb-2 text-xs" style={{ color: "var(--hb-error)" }}>{error}</p>}
            {stats && <Blocks stats={stats} />}
          </>
        )}
      </div>
      <div className="shrink-0 border-t hb-border-subtle p-2">
        <button type="button" disabled={loading} onClick={() => void reload()} className="hb-btn-accent-outline w-full py-1.5 text-xs font-medium disabled:opacity-50">
          {loading ? "Loading..." : "Refresh Stats"}
        </button>
      </div>
    </div>
  );
}
