export interface UpdateCheckResult {
  hasUpdate?: boolean;
  forceUpgrade?: boolean;
  latestVersion?: string | null;
  downloadUrl?: string | null;
  notesUrl?: string | null;
  [key: string]: unknown;
}

export type BannerForm = "hidden" | "forced" | "normal";

// Which form of the update banner shows, given the last check, the app
// state's forceUpgrade, the dismissed flag and the stored dismissed version.
export function updateBannerForm(
  result: UpdateCheckResult | null,
  appForceUpgrade: boolean,
  dismissed: boolean,
  dismissedVersion: string | null,
): BannerForm {
  const forced = appForceUpgrade || result?.forceUpgrade === true;
  if (dismissed) return "hidden";
  if (result === null && !appForceUpgrade) return "hidden";
  if (result !== null && !result.hasUpdate && !result.forceUpgrade && !appForceUpgrade) return "hidden";
  if (!forced && result?.latestVersion != null && result.latestVersion === dismissedVersion) return "hidden";
  return forced ? "forced" : "normal";
}
