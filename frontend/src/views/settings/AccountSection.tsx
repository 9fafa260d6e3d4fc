import { CircleAlert, ExternalLink, Key, LogOut } from "../../components/icons";
import { KeyEntry } from "../../components/KeyEntry";
import { planLabel } from "../../format/tier";
import type { RootActions } from "../../lib/useRootActions";

export function AccountSection({ connected, tier, needsReconnect, actions }: { connected: boolean; tier: string; needsReconnect: boolean; actions: RootActions }) {
  if (connected) {
    return (
      <div className="flex flex-col gap-2 px-2">
        <div className="flex items-center justify-between">
          <span>Plan</span>
          <span className="rounded-full bg-indigo-500/20 px-2 py-0.5 text-[11px] font-medium text-indigo-200">{planLabel(tier)}</span>
        </div>
        {needsReconnect && (
          <div className="rounded-lg border border-amber-500/40 bg-amber-500/10 p-2 text-xs text-amber-100">
            <p className="mb-1.5 flex items-center gap-1.5">
              <CircleAlert size={14} aria-hidden="true" />
              Session expired — reconnect your account.
            </p>
            <button type="button" onClick={() => void actions.connect()} className="hb-btn-accent w-full rounded-md py-1 font-medium">
              Reconnect
            </button>
          </div>
        )}
        <button type="button" onClick={() => void actions.disconnect()} className="flex items-center justify-center gap-1.5 rounded-lg border border-red-500/40 bg-red-500/10 py-1.5 text-red-300 hover:bg-red-500/20">
          <LogOut size={14} aria-hidden="true" />
          Disconnect
        </button>
      </div>
    );
  }
  return (
    <div className="flex flex-col gap-1.5 px-2">
      <button type="button" onClick={() => void actions.connect()} className="hb-btn-accent flex items-center justify-center gap-1.5 rounded-lg py-1.5 font-medium">
        <ExternalLink size={14} aria-hidden="true" />
        Connect
      </button>
      <p className="text-center text-[11px] hb-text-muted">Sign in in your browser — no manual API key needed.</p>
      <p className="text-center text-[11px] hb-text-muted">or paste an API key</p>
      <p className="flex items-center gap-1.5 text-xs hb-text-secondary">
        <Key size={14} aria-hidden="true" />
        API Key
      </p>
      <KeyEntry onSave={actions.saveKey} />
      <p className="text-[10.5px] hb-text-muted">Advanced: paste a key from Settings → API Keys in your dashboard.</p>
    </div>
  );
}
