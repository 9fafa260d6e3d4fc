import { Upload } from "./icons";
import { Spinner } from "./Spinner";

// Opaque: this WebKit draws no backdrop blur, so anything the panel shows
// through would be read with the overlay's labels.
export function DropOverlay({ uploading }: { uploading: boolean }) {
  return (
    <div data-testid="drop-overlay" className="absolute inset-0 z-40 flex items-center justify-center rounded-xl bg-slate-900 p-6">
      <div
        className={`flex w-full flex-col items-center gap-2 rounded-xl border-2 border-dashed border-indigo-400/70 p-8 text-center ${uploading ? "" : "animate-pulse"}`}
      >
        {uploading ? (
          <>
            <Spinner size={32} className="text-indigo-300" />
            <p className="font-semibold">Uploading...</p>
            <p className="text-xs hb-text-muted">Adding to your library</p>
          </>
        ) : (
          <>
            <Upload size={32} className="text-indigo-300" aria-hidden="true" />
            <p className="font-semibold">Drop files here</p>
            <p className="text-xs hb-text-muted">Images, videos, audio, documents, and more</p>
          </>
        )}
      </div>
    </div>
  );
}
