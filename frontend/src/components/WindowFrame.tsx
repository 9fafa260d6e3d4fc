import type { ReactNode } from "react";
import { WindowControls } from "./WindowControls";

export function WindowFrame({ children, overlay }: { children: ReactNode; overlay?: ReactNode }) {
  return (
    <div className="relative flex h-full flex-col">
      <div className="pointer-events-none absolute left-2 top-2 z-50 flex h-8 items-center pl-1.5">
        <WindowControls />
      </div>
      <div className="relative min-h-0 flex-1">
        {children}
        {overlay}
      </div>
    </div>
  );
}
