import { invoke } from "./core";

// Opens the URL with the system's default handler (the browser for https).
export function openUrl(url: string): Promise<void> {
  return invoke<void>("shell:open", { url });
}
