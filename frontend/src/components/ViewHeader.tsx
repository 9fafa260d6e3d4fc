import type { ReactNode } from "react";
import { ArrowLeft } from "./icons";

// A header bar that moves the window, with room at its left for the window
// controls.
export function ViewHeader({ title, onBack, icon, children }: { title: string; onBack?: () => void; icon?: ReactNode; children?: ReactNode }) {
  return (
    <header data-shotharbor-drag-region className="flex h-12 shrink-0 select-none items-center gap-2 border-b hb-border-subtle pl-[5.75rem] pr-3">
      {onBack && (
        <button type="button" aria-label="Back" title="Back" onClick={onBack} className="hb-btn-ghost rounded p-1 hb-text-secondary">
          <ArrowLeft size={16} aria-hidden="true" />
        </button>
      )}
      {icon}
      <h1 className="hb-page-title truncate">{title}</h1>
      {children}
    </header>
  );
}
