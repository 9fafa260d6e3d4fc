import { lazy, Suspense, useCallback, useEffect, useRef, useState } from "react";
import { currentWindow, invokeCommand, setWindowSize } from "./lib/bridge";
import { useBridgeEvent } from "./lib/useBridgeEvent";
import { useFileDrop } from "./lib/useFileDrop";
import { useRootActions } from "./lib/useRootActions";
import { ONBOARDING_OPEN_SIZE, viewSize } from "./lib/viewSizes";
import type { Settings, ViewId } from "./lib/types";
import { WindowFrame } from "./components/WindowFrame";
import { DropOverlay } from "./components/DropOverlay";
import { MenubarView } from "./views/menubar/MenubarView";

// Only the panel ships with the first script; every other view loads when
// first shown.
const SettingsView = lazy(() => import("./views/settings/SettingsView"));
const StatsView = lazy(() => import("./views/stats/StatsView"));
const HistoryView = lazy(() => import("./views/history/HistoryView"));
const QuickAskView = lazy(() => import("./views/quickask/QuickAskView"));
const RecordingView = lazy(() => import("./views/recording/RecordingView"));
const AnnotationEditor = lazy(() => import("./views/annotation/AnnotationEditor"));
const OnboardingWizard = lazy(() => import("./views/onboarding/OnboardingWizard"));

function setAlwaysOnTop(on: boolean): Promise<void> {
  return currentWindow().then((window) => window.setAlwaysOnTop(on));
}

export default function App() {
  const [view, setView] = useState<ViewId>("menubar");
  const [onboarding, setOnboarding] = useState<boolean | null>(null);
  const [annotationImage, setAnnotationImage] = useState<string | null>(null);
  const [recordingGeneration, setRecordingGeneration] = useState(0);
  const [voiceGeneration, setVoiceGeneration] = useState(0);
  const { snapshot, status, setStatus, flash, actions } = useRootActions();
  const { dragOver, uploading } = useFileDrop(setStatus, flash, actions.refresh);

  const imageRef = useRef<string | null>(null);
  imageRef.current = annotationImage;
  // While a recording is being selected, runs or is processed, its view must
  // stay: a switch asked for meanwhile waits until that phase ends.
  const recordingBusy = useRef(false);
  const deferredView = useRef<ViewId | null>(null);
  // The guide has the window until it is done: a view asked for meanwhile
  // (the tray, a shortcut) would only resize the window under it, and the
  // panel is what follows the guide.
  const guideOpen = useRef(false);
  guideOpen.current = onboarding === true;

  // The view on screen, and the one whose size was asked for as the switch
  // began (so the render that follows does not ask again).
  const viewRef = useRef<ViewId>("menubar");
  const sizedAhead = useRef<ViewId | null>(null);

  const switchTo = useCallback((target: ViewId) => {
    if (target !== viewRef.current) {
      // The resize starts now, in the shell, while React renders the view.
      sizedAhead.current = target;
      void setWindowSize(...viewSize(target));
    }
    setView(target);
  }, []);

  const show = useCallback(
    (next: ViewId) => {
      if (guideOpen.current) return;
      // An unsaved annotation is never dropped by leaving for the panel.
      const target = next === "menubar" && imageRef.current !== null ? "annotation" : next;
      if (recordingBusy.current) deferredView.current = target;
      else switchTo(target);
    },
    [switchTo],
  );

  const onRecordingBusy = useCallback(
    (busy: boolean) => {
      recordingBusy.current = busy;
      if (!busy && deferredView.current !== null) {
        const next = deferredView.current;
        deferredView.current = null;
        switchTo(next);
      }
    },
    [switchTo],
  );

  useEffect(() => {
    viewRef.current = view;
    const ahead = sizedAhead.current;
    sizedAhead.current = null;
    if (ahead === view) return;
    void setWindowSize(...viewSize(view));
  }, [view]);

  useEffect(() => {
    void actions.refresh();
    invokeCommand<Settings>("get_settings").then(
      (settings) => setOnboarding(settings.onboardingComplete !== true),
      () => setOnboarding(false),
    );
  }, [actions]);

  useEffect(() => {
    if (onboarding !== true) return;
    (async () => {
      await invokeCommand("present_onboarding_window");
      await setWindowSize(...ONBOARDING_OPEN_SIZE);
      await setAlwaysOnTop(false);
    })().catch(() => undefined);
  }, [onboarding]);

  useBridgeEvent<{ message?: string }>("capture-status", (event) => flash(event.payload?.message ?? "", 3000));
  useBridgeEvent("refresh-state", () => void actions.refresh());
  useBridgeEvent("show-onboarding-window", () => {
    invokeCommand("present_onboarding_window").catch(() => undefined);
  });
  useBridgeEvent("open-settings", () => show("settings"));
  useBridgeEvent("show-quick-ask", () => show("quick-ask"));
  useBridgeEvent("show-recording", () => show("recording"));
  useBridgeEvent<{ imageData?: string }>("show-annotation", (event) => {
    const image = event.payload?.imageData;
    if (typeof image !== "string" || image === "") return;
    imageRef.current = image;
    setAnnotationImage(image);
    show("annotation");
  });

  const toMenubar = useCallback(() => show("menubar"), [show]);

  const finishOnboarding = useCallback(async () => {
    try {
      await invokeCommand("complete_onboarding");
      await setAlwaysOnTop(true);
    } catch {
      // the panel shows either way; the next start offers the guide again
    }
    setOnboarding(false);
  }, []);

  const saveAnnotation = useCallback(
    async (imageBase64: string) => {
      try {
        await invokeCommand("upload_annotated_screenshot", { imageBase64 });
      } catch (error) {
        console.error("Failed to save annotated screenshot:", error);
        setStatus("Failed to save");
        throw error;
      }
      setStatus("Annotated screenshot saved!");
      imageRef.current = null;
      setAnnotationImage(null);
      show("menubar");
    },
    [setStatus, show],
  );

  const cancelAnnotation = useCallback(() => {
    imageRef.current = null;
    setAnnotationImage(null);
    show("menubar");
  }, [show]);

  if (onboarding === null) {
    return (
      <WindowFrame>
        <div aria-hidden="true" className="min-h-[480px]" />
      </WindowFrame>
    );
  }

  if (onboarding) {
    return (
      <WindowFrame>
        <Suspense fallback={<div className="hb-liquid-window" />}>
          <OnboardingWizard connected={snapshot.connected} actions={actions} onFinish={finishOnboarding} />
        </Suspense>
      </WindowFrame>
    );
  }

  const menubar = (
    <MenubarView
      snapshot={snapshot}
      status={status}
      actions={actions}
      onNavigate={show}
      recordingGeneration={recordingGeneration}
      onRecordingRecoveryDismissed={() => setRecordingGeneration((n) => n + 1)}
      voiceGeneration={voiceGeneration}
      onVoiceRecoveryDismissed={() => setVoiceGeneration((n) => n + 1)}
    />
  );

  let content = menubar;
  if (view === "settings") {
    content = (
      <SettingsView
        onBack={toMenubar}
        connected={snapshot.connected}
        tier={snapshot.tier}
        needsReconnect={snapshot.needsReconnect === true}
        actions={actions}
      />
    );
  } else if (view === "stats") content = <StatsView onBack={toMenubar} />;
  else if (view === "history") content = <HistoryView onBack={toMenubar} />;
  else if (view === "quick-ask") {
    content = (
      <QuickAskView
        onClose={toMenubar}
        onCaptureThenAsk={() => {
          show("menubar");
          invokeCommand("capture_then_ask").catch((error: unknown) => console.error("Capture then ask failed:", error));
        }}
        onVoicePending={() => setVoiceGeneration((n) => n + 1)}
      />
    );
  } else if (view === "recording") {
    content = (
      <RecordingView
        onClose={toMenubar}
        onComplete={() => {
          toMenubar();
          void actions.refresh();
        }}
        onBusyChange={onRecordingBusy}
      />
    );
  } else if (view === "annotation" && annotationImage !== null) {
    content = <AnnotationEditor imageData={annotationImage} onSave={saveAnnotation} onCancel={cancelAnnotation} />;
  }

  const onPanel = content === menubar;
  return (
    <WindowFrame overlay={onPanel && (dragOver || uploading) ? <DropOverlay uploading={uploading} /> : null}>
      <Suspense fallback={<div className="hb-liquid-window" />}>{content}</Suspense>
    </WindowFrame>
  );
}
