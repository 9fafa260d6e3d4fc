import { CircleAlert } from "../../components/icons";
import { invokeCommand } from "../../lib/bridge";
import { useBridgeEvent } from "../../lib/useBridgeEvent";
import { useCommand } from "../../lib/useCommand";

interface PermissionStatus {
  screenRecording?: boolean;
}

// X11 has no screen-recording gate, so on this platform the check always
// answers granted and the banner stays away; it is kept for the day it doesn't.
export function PermissionBanner() {
  const check = useCommand<PermissionStatus | null>("check_permissions");
  useBridgeEvent("app-focused", () => void check.reload());
  const status = check.error === null ? check.answer : null;

  if (status?.screenRecording !== false) return null;
  return (
    <div role="alert" className="mx-3 mt-2 flex gap-2 rounded-lg border border-amber-500/40 bg-amber-500/10 p-2.5 text-xs text-amber-100">
      <CircleAlert size={16} className="shrink-0" aria-hidden="true" />
      <div>
        <p className="font-semibold">Screen Recording required</p>
        <p className="opacity-80">Captures won't work until Screen Recording is enabled for ShotHarbor.</p>
        <button
          type="button"
          className="mt-1 underline"
          onClick={() => invokeCommand("open_screen_permission_settings").catch(() => undefined)}
        >
          Open System Settings
        </button>
      </div>
    </div>
  );
}
