import { useEffect, useRef, useState } from "react";
import { currentWebview, invokeCommand, userErrorText } from "./bridge";
import { dropStatusText } from "../format/tier";

// Files dropped anywhere on the window are uploaded, whatever view shows.
export function useFileDrop(setStatus: (text: string) => void, flash: (text: string, ms: number) => void, refresh: () => Promise<void>) {
  const [dragOver, setDragOver] = useState(false);
  const [uploading, setUploading] = useState(false);
  const latest = useRef({ setStatus, flash, refresh });
  latest.current = { setStatus, flash, refresh };

  useEffect(() => {
    const upload = async (paths: string[]) => {
      const { setStatus, flash, refresh } = latest.current;
      setUploading(true);
      setStatus(dropStatusText(paths.length));
      try {
        await invokeCommand("handle_dropped_files", { paths });
        await refresh();
      } catch (error) {
        flash(userErrorText(error, "Could not upload dropped files. Connect your account in Settings and try again.", "window-drop"), 4000);
      }
      setUploading(false);
    };
    const unlisten = currentWebview()
      .then((webview) =>
        webview.onDragDropEvent((event) => {
          if (event.type === "enter" || event.type === "over") setDragOver(true);
          else if (event.type === "leave") setDragOver(false);
          else {
            setDragOver(false);
            if (event.paths.length > 0) void upload(event.paths);
          }
        }),
      )
      .catch(() => () => undefined);
    return () => {
      unlisten.then((stop) => stop()).catch(() => undefined);
    };
  }, []);

  return { dragOver, uploading };
}
