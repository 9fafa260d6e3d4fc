import { useState } from "react";
import { invokeCommand, openUrl } from "../../lib/bridge";
import { DOWNLOAD_PAGE_URL } from "../../lib/brand";
import { useBridgeEvent } from "../../lib/useBridgeEvent";
import { useCommand } from "../../lib/useCommand";
import type { Settings } from "../../lib/types";
import { updateBannerForm, type UpdateCheckResult } from "../../format/updateBanner";

function open(url: string) {
  openUrl(url).catch(() => undefined);
}

export function UpdateBanner({ forceUpgrade }: { forceUpgrade: boolean }) {
  const check = useCommand<UpdateCheckResult | null>("check_for_updates");
  const stored = useCommand<Settings>("get_settings");
  const [dismissed, setDismissed] = useState(false);
  const result = check.answer ?? null;
  const dismissedVersion = stored.answer?.dismissedUpdateVersion ?? null;

  useBridgeEvent<UpdateCheckResult>("update-check", (event) => {
    check.setAnswer(event.payload ?? null);
    setDismissed(false);
  });

  const form = updateBannerForm(result, forceUpgrade, dismissed, dismissedVersion);
  if (form === "hidden") return null;
  const forced = form === "forced";
  const notesUrl = result?.notesUrl;
  const button = "rounded px-2 py-1 text-[11px] font-medium";
  return (
    <div
      role="status"
      className={`mx-3 mt-2 rounded-lg border p-2.5 text-xs ${forced ? "border-red-500/40 bg-red-500/10 text-red-200" : "border-amber-500/40 bg-amber-500/10 text-amber-100"}`}
    >
      <p className="font-semibold">
        {forced ? "This version is no longer supported." : `New version v${result?.latestVersion ?? ""} available.`}
      </p>
      <p className="opacity-80">
        {forced ? "Download the latest ShotHarbor to keep capturing." : "Download the update to get the latest fixes."}
      </p>
      <div className="mt-2 flex gap-2">
        <button type="button" className={`${button} bg-white/15 hover:bg-white/25`} onClick={() => open(result?.downloadUrl || DOWNLOAD_PAGE_URL)}>
          Download
        </button>
        {!forced && (
          <button
            type="button"
            className={`${button} hover:bg-white/10`}
            onClick={() => {
              invokeCommand("dismiss_update_banner", { version: result?.latestVersion ?? "" }).catch(() => undefined);
              setDismissed(true);
            }}
          >
            Dismiss
          </button>
        )}
        {notesUrl && (
          <button type="button" className={`${button} hover:bg-white/10`} onClick={() => open(notesUrl)}>
            Release notes
          </button>
        )}
      </div>
    </div>
  );
}
