import { useCallback, useMemo, useRef, useState } from "react";
import { invokeCommand, userErrorText } from "./bridge";
import { INITIAL_APP_STATE, type AppStateResponse } from "./types";
import { useStatusText } from "./useStatusText";

export type CaptureType = "screen" | "region" | "window";

function errorText(error: unknown): string {
  return typeof error === "string" ? error : error instanceof Error ? error.message : String(error);
}

// The shared state and the actions the root hands to its views.
export function useRootActions() {
  const [snapshot, setSnapshot] = useState<AppStateResponse>(INITIAL_APP_STATE);
  const { status, setStatus, flash, clearAfter } = useStatusText();
  const statusRef = useRef(status);
  statusRef.current = status;

  const refresh = useCallback(async () => {
    try {
      const next = await invokeCommand<AppStateResponse>("get_app_state");
      setSnapshot(next);
      if (next.connected) {
        if (/sign-in|browser/.test(statusRef.current)) setStatus("Connected successfully!");
        clearAfter(3000);
      }
    } catch (error) {
      console.error("Failed to refresh app state:", error);
    }
  }, [setStatus, clearAfter]);

  const actions = useMemo(
    () => ({
      refresh,
      capture: async (captureType: CaptureType) => {
        setStatus("Capturing...");
        try {
          await invokeCommand("capture_screenshot", { captureType });
        } catch (error) {
          setStatus(`Capture failed: ${errorText(error)}`);
        }
      },
      connect: async () => {
        setStatus("Complete sign-in in your browser…");
        try {
          await invokeCommand("open_connect_page");
        } catch (error) {
          flash(userErrorText(error, "Could not open connect page", "connect"), 4000);
        }
      },
      // Rejects with the backend's text so the calling view can show its own.
      saveKey: async (apiKey: string) => {
        try {
          await invokeCommand("save_api_key", { apiKey });
        } catch (error) {
          throw new Error(errorText(error).trim() || "Failed to connect");
        }
        await refresh();
        flash("Connected successfully!", 3000);
      },
      disconnect: async () => {
        try {
          await invokeCommand("disconnect");
          await refresh();
        } catch (error) {
          console.error("Failed to disconnect:", error);
        }
      },
      openLibrary: () => {
        invokeCommand("open_dashboard").catch((error: unknown) => console.error("Failed to open library:", error));
      },
      saveLink: async () => {
        const answer = window.prompt("Enter URL to save:");
        const url = answer?.trim() ?? "";
        if (url === "") return;
        setStatus("Saving link...");
        try {
          await invokeCommand("save_link", { url, title: url });
        } catch (error) {
          setStatus(`Failed: ${errorText(error)}`);
        }
      },
      addFile: async () => {
        setStatus("Picking file...");
        try {
          await invokeCommand("pick_and_upload_file");
        } catch (error) {
          setStatus(`Failed: ${errorText(error)}`);
        }
      },
    }),
    [refresh, setStatus, flash],
  );

  return { snapshot, status, setStatus, flash, actions };
}

export type RootActions = ReturnType<typeof useRootActions>["actions"];
