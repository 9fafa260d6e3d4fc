import { lazy, Suspense, useCallback, useEffect, useState, type ComponentType } from "react";
import { currentWindow, invokeCommand, recheckPointer, setWindowSize } from "./lib/bridge";
import { useBridgeEvent } from "./lib/useBridgeEvent";
import { useFileDrop } from "./lib/useFileDrop";
import { useRootActions } from "./lib/useRootActions";
import { useNavigation } from "./lib/useNavigation";
import { knownStartGuide, startSettings } from "./lib/startSettings";
import { ONBOARDING_OPEN_SIZE } from "./lib/viewSizes";
import { WindowFrame } from "./components/WindowFrame";
import { DropOverlay } from "./components/DropOverlay";
import { MenubarView } from "./views/menubar/MenubarView";
import { startRecentItemsRead } from "./views/history/recentItems";
import type { ViewId } from "./lib/types";
import type { OnboardingProps } from "./views/onboarding/OnboardingWizard";

// Only the panel ships with the first script; every other view loads when
// first shown.
const SettingsView = lazy(() => import("./views/settings/SettingsView"));
const StatsView = lazy(() => import("./views/stats/StatsView"));
const HistoryView = lazy(() => import("./views/history/HistoryView"));
const QuickAskView = lazy(() => import("./views/quickask/QuickAskView"));
const RecordingView = lazy(() => import("./views/recording/RecordingView"));
const AnnotationEditor = lazy(() => import("./views/annotation/AnnotationEditor"));
// The guide's script, fetched early on a first start (see startSettings). Once
// it is in, the guide renders without a lazy component's suspended first pass.
type Wizard = ComponentType<OnboardingProps>;
let loadedWizard: Wizard | null = null;
export const loadOnboardingWizard = () =>
  import("./views/onboarding/OnboardingWizard").then((module) => {
    loadedWizard = module.default;
    return module;
  });
const OnboardingWizard = lazy(loadOnboardingWizard);

// A view whose first read is started as the switch to it is decided.
function startViewReads(view: ViewId) {
  if (view === "history") startRecentItemsRead();
}

function setAlwaysOnTop(on: boolean): Promise<void> {
  return currentWindow().then((window) => window.setAlwaysOnTop(on));
}

export default function App() {
  const { navigation, dispatch, request } = useNavigation(startViewReads, knownStartGuide);
  // Chosen once: swapping the component type later would remount the guide.
  const [Guide] = useState<Wizard>(() => loadedWizard ?? OnboardingWizard);
  const { view, guide, annotation: annotationImage } = navigation;
  const [recordingGeneration, setRecordingGeneration] = useState(0);
  const [voiceGeneration, setVoiceGeneration] = useState(0);
  const { snapshot, status, setStatus, flash, actions } = useRootActions();
  const { dragOver, uploading } = useFileDrop(setStatus, flash, actions.refresh);

  useEffect(() => {
    void actions.refresh();
    startSettings().then(
      (settings) => dispatch({ type: "guide", open: settings.onboardingComplete !== true }),
      () => dispatch({ type: "guide", open: false }),
    );
  }, [actions, dispatch]);

  useEffect(() => {
    if (guide !== "open") return;
    (async () => {
      await invokeCommand("present_onboarding_window");
      await setWindowSize(...ONBOARDING_OPEN_SIZE, { keepCentered: true });
      await setAlwaysOnTop(false);
    })().catch(() => undefined);
  }, [guide]);

  useEffect(() => recheckPointer(), [view, guide]);

  useBridgeEvent<{ message?: string }>("capture-status", (event) => flash(event.payload?.message ?? "", 3000));
  useBridgeEvent("refresh-state", () => void actions.refresh());
  useBridgeEvent("show-onboarding-window", () => {
    invokeCommand("present_onboarding_window").catch(() => undefined);
  });
  useBridgeEvent("open-settings", () => request("settings", "outside"));
  useBridgeEvent("show-quick-ask", () => request("quick-ask", "outside"));
  useBridgeEvent("show-recording", () => request("recording", "outside"));
  useBridgeEvent<{ imageData?: string }>("show-annotation", (event) => {
    const image = event.payload?.imageData;
    if (typeof image === "string" && image !== "") dispatch({ type: "annotate", image });
  });

  const finishOnboarding = useCallback(async () => {
    try {
      await invokeCommand("complete_onboarding");
      await setAlwaysOnTop(true);
    } catch {
      // the panel shows either way; the next start offers the guide again
    }
    dispatch({ type: "guide", open: false });
  }, [dispatch]);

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
      dispatch({ type: "annotation-done" });
    },
    [setStatus, dispatch],
  );

  const cancelAnnotation = useCallback(() => dispatch({ type: "annotation-done" }), [dispatch]);
  const onRecordingBusy = useCallback((busy: boolean) => dispatch({ type: "recording-busy", busy }), [dispatch]);

  if (guide === "undecided") {
    return (
      <WindowFrame>
        <div aria-hidden="true" className="min-h-[480px]" />
      </WindowFrame>
    );
  }

  if (guide === "open") {
    return (
      <WindowFrame>
        <Suspense fallback={<div className="hb-liquid-window" />}>
          <Guide connected={snapshot.connected} actions={actions} onFinish={finishOnboarding} />
        </Suspense>
      </WindowFrame>
    );
  }

  const menubar = (
    <MenubarView
      snapshot={snapshot}
      status={status}
      actions={actions}
      onNavigate={(target) => request(target, "menubar")}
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
        onBack={() => request("menubar", "settings")}
        connected={snapshot.connected}
        tier={snapshot.tier}
        needsReconnect={snapshot.needsReconnect === true}
        actions={actions}
      />
    );
  } else if (view === "stats") content = <StatsView onBack={() => request("menubar", "stats")} />;
  else if (view === "history") content = <HistoryView onBack={() => request("menubar", "history")} />;
  else if (view === "quick-ask") {
    content = (
      <QuickAskView
        onClose={() => request("menubar", "quick-ask")}
        onCaptureThenAsk={() => {
          request("menubar", "quick-ask");
          invokeCommand("capture_then_ask").catch((error: unknown) => console.error("Capture then ask failed:", error));
        }}
        onVoicePending={() => setVoiceGeneration((n) => n + 1)}
      />
    );
  } else if (view === "recording") {
    content = (
      <RecordingView
        onClose={() => request("menubar", "recording")}
        onComplete={() => {
          request("menubar", "recording");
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
