// The switch of a settings row; the row itself is the control.
export function Switch({ on, disabled }: { on: boolean; disabled?: boolean }) {
  return (
    <span
      aria-hidden="true"
      className={`relative inline-block h-5 w-9 shrink-0 rounded-full transition-colors ${disabled ? "opacity-50" : ""}`}
      style={{ background: on ? "var(--hb-accent)" : "var(--hb-glass-highlight)" }}
    >
      <span className={`absolute top-0.5 h-4 w-4 rounded-full bg-white shadow transition-all ${on ? "left-[1.125rem]" : "left-0.5"}`} />
    </span>
  );
}

export function ToggleRow({
  label,
  description,
  on,
  disabled,
  onToggle,
}: {
  label: string;
  description: string;
  on: boolean;
  disabled?: boolean;
  onToggle: () => void;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      disabled={disabled}
      onClick={onToggle}
      className="hb-row-hover flex w-full items-center gap-3 rounded-md px-2 py-1.5 text-left disabled:cursor-not-allowed"
    >
      <span className="min-w-0 flex-1">
        <span className="block text-[13px] hb-text-primary">{label}</span>
        <span className="block text-[11px] hb-text-muted">{description}</span>
      </span>
      <Switch on={on} disabled={disabled} />
    </button>
  );
}
