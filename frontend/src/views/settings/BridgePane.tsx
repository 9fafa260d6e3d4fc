import { useState } from "react";
import { invokeCommand } from "../../lib/bridge";
import { useCommand } from "../../lib/useCommand";

interface BrowserStatus {
  browser: string;
  installed: boolean;
  error?: string | null;
}

export function BridgePane() {
  const status = useCommand<BrowserStatus[]>("get_native_messaging_status");
  const rows = Array.isArray(status.answer) ? status.answer : [];
  const [reinstalling, setReinstalling] = useState(false);
  const busy = status.loading || reinstalling;

  const reinstall = async () => {
    setReinstalling(true);
    try {
      const answer = await invokeCommand<BrowserStatus[]>("install_native_messaging_hosts");
      if (Array.isArray(answer)) status.setAnswer(answer);
    } catch {
      // the list stays as it was
    }
    setReinstalling(false);
  };

  return (
    <div className="px-2 text-xs">
      <p className="mb-2 hb-text-secondary">Enables "ShotHarbor Desktop" in the Chrome extension. Reinstall after app updates.</p>
      <button type="button" disabled={busy} onClick={() => void reinstall()} className="hb-btn-accent-outline w-full py-1.5 font-medium disabled:opacity-50">
        {busy ? "Checking…" : "Reinstall extension bridge"}
      </button>
      {rows.length > 0 && (
        <ul className="mt-2" data-testid="bridge-rows">
          {rows.map((row) => (
            <li key={row.browser} className="flex justify-between py-0.5">
              <span>{row.browser}</span>
              {row.installed ? <span className="text-emerald-400">OK</span> : <span className="text-amber-400">{row.error || "Not installed"}</span>}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
