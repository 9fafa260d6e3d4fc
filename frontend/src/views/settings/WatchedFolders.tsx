import { FolderOpen } from "../../components/icons";
import { openFolderDialog } from "../../lib/bridge";
// The folders the backend watches while the list is empty: its own list,
// compiled into both programs from the one file.
import DEFAULT_WATCHED_FOLDERS from "../../../../desktop/src/core/default_watched_folders.json";

export const DEFAULT_WATCHED: readonly string[] = DEFAULT_WATCHED_FOLDERS;

export function shownFolders(paths: string[]): string[] {
  return paths.length > 0 ? paths : [...DEFAULT_WATCHED];
}

export function WatchedFolders({ paths, onChange }: { paths: string[]; onChange: (paths: string[]) => void }) {
  const shown = shownFolders(paths);
  const add = async () => {
    try {
      const chosen = await openFolderDialog("Select folder to watch");
      if (typeof chosen === "string") onChange([...shown, chosen]);
    } catch (error) {
      console.error("Folder dialog failed:", error);
    }
  };
  return (
    <div className="ml-2 mt-1 text-xs" data-testid="watched-folders">
      <p className="mb-1 hb-text-muted">Watched folders:</p>
      <ul>
        {shown.map((path, index) => (
          <li key={`${path}-${index}`} className="flex items-center gap-1.5 py-0.5">
            <FolderOpen size={14} className="shrink-0 hb-text-muted" aria-hidden="true" />
            <span className="min-w-0 flex-1 truncate">{path}</span>
            <button
              type="button"
              aria-label={`Stop watching ${path}`}
              onClick={() => onChange(shown.filter((_, i) => i !== index))}
              className="hb-btn-ghost rounded px-1 hb-text-muted"
            >
              ×
            </button>
          </li>
        ))}
      </ul>
      <button type="button" onClick={() => void add()} className="mt-1 hover:underline" style={{ color: "var(--hb-accent-hover)" }}>
        + Add folder
      </button>
    </div>
  );
}
