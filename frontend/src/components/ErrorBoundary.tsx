import { Component, type ErrorInfo, type ReactNode } from "react";
import { invokeCommand } from "../lib/bridge";

interface State {
  failed: boolean;
}

export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  componentDidCatch(error: Error, info: ErrorInfo): void {
    const stack = info.componentStack || error.stack || "";
    invokeCommand("log_js_error", { message: error.message, stack }).catch(() => undefined);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="hb-liquid-window flex flex-col items-center justify-center gap-2 p-6 text-center" style={{ color: "#fecaca" }}>
        <p className="text-base font-semibold">Something went wrong</p>
        <p className="text-xs">Restart ShotHarbor. Use Settings → Copy Recent Logs if support asks.</p>
      </div>
    );
  }
}
