import { useState, type KeyboardEvent } from "react";
import { Check, CircleAlert } from "./icons";
import { Spinner } from "./Spinner";

// The API-key field with its confirm button, shared by the panel, settings
// and the guide. `onSave` gets the trimmed key; a rejection shows "Failed to
// connect" whatever the backend said.
export function KeyEntry({
  onSave,
  autoFocus,
  onSaved,
}: {
  onSave: (key: string) => Promise<void>;
  autoFocus?: boolean;
  onSaved?: () => void;
}) {
  const [key, setKey] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const trimmed = key.trim();

  const submit = async () => {
    if (busy || trimmed === "") return;
    setBusy(true);
    setError(null);
    try {
      await onSave(trimmed);
      setKey("");
      onSaved?.();
    } catch {
      setError("Failed to connect");
    }
    setBusy(false);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter") void submit();
  };

  return (
    <div>
      <div className="flex gap-2">
        <input
          type="password"
          placeholder="Paste your API key"
          aria-label="API key"
          autoFocus={autoFocus}
          value={key}
          onChange={(event) => {
            setKey(event.target.value);
            setError(null);
          }}
          onKeyDown={onKeyDown}
          className="hb-field min-w-0 flex-1 px-2.5 py-1.5 text-[13px]"
        />
        <button
          type="button"
          aria-label="Save API key"
          disabled={busy || trimmed === ""}
          onClick={() => void submit()}
          className="hb-btn-accent flex w-9 items-center justify-center rounded-lg disabled:opacity-40"
        >
          {busy ? <Spinner /> : <Check size={16} aria-hidden="true" />}
        </button>
      </div>
      {error && (
        <p className="mt-1.5 flex items-center gap-1 text-xs" style={{ color: "var(--hb-error)" }}>
          <CircleAlert size={14} aria-hidden="true" />
          {error}
        </p>
      )}
    </div>
  );
}
