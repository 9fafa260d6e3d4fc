import { useState } from "react";
import { Check, CircleAlert } from "../../components/icons";
import { Switch } from "../../components/Toggle";
import { Spinner } from "../../components/Spinner";
import { invokeCommand, userErrorText } from "../../lib/bridge";
import { useCommand } from "../../lib/useCommand";

interface BrowserRow {
  id: string;
  label: string;
  browserPresent: boolean;
  extensionInstalled: boolean;
}

interface SetupSnapshot {
  browsers: BrowserRow[];
  chromiumExtensionId: string;
  nativeHostPathFound: boolean;
}

const PLACEHOLDER_ID = "YOUR_CHROME_EXTENSION_ID";

export function ExtensionStep() {
  // Ids in the order they were first selected; the map keeps the switches.
  const [selected, setSelected] = useState<Map<string, boolean>>(new Map());
  const [registerHost, setRegisterHost] = useState(true);
  const [openStores, setOpenStores] = useState(true);
  const [working, setWorking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [applied, setApplied] = useState(false);

  // The first answer sets the switches; the read after applying keeps the user's.
  const setup = useCommand<SetupSnapshot>("get_browser_extension_setup", undefined, {
    onAnswer: (answer) => {
      setSelected(new Map(answer.browsers.filter((b) => b.browserPresent && !b.extensionInstalled).map((b) => [b.id, true])));
      setRegisterHost(answer.nativeHostPathFound);
    },
    onFailure: (failure) => console.error("Browser detection failed:", failure),
  });
  const snapshot = setup.answer ?? null;

  if (snapshot === null) {
    return (
      <p className="flex items-center gap-2 hb-text-secondary">
        <Spinner /> Detecting browsers…
      </p>
    );
  }

  const present = snapshot.browsers.filter((b) => b.browserPresent);
  const chosen = [...selected].filter(([, on]) => on).map(([id]) => id);
  const showIdNote = snapshot.chromiumExtensionId === PLACEHOLDER_ID && registerHost && chosen.some((id) => id !== "firefox");

  const configure = async () => {
    if (chosen.length === 0) {
      setError("Select at least one browser to configure, or press Continue to skip this step.");
      return;
    }
    setError(null);
    setWorking(true);
    try {
      await invokeCommand("apply_browser_extension_setup", {
        payload: { browserIds: chosen, installNativeMessaging: registerHost, openStorePages: openStores },
      });
      setApplied(true);
      setup.setAnswer(await invokeCommand<SetupSnapshot>("get_browser_extension_setup"));
    } catch (failure) {
      setError(
        userErrorText(failure, "Something went wrong while applying extension setup. Please try again.", "tutorial-extensions", {
          preferServerMessage: true,
        }),
      );
    }
    setWorking(false);
  };

  const row = "flex w-full items-center gap-2 rounded-md px-1.5 py-1.5 text-left hb-row-hover";
  return (
    <div className="flex flex-col gap-2.5 text-[12.5px]">
      <p className="hb-text-secondary">
        Save pages from Chrome, Chromium, Edge, Brave, or Firefox with the ShotHarbor extension. We detect which browsers have a profile on this computer
        and whether the extension is already there—pick where to register the companion native host and open the store.
      </p>
      {present.length === 0 ? (
        <p className="hb-text-muted">No supported browser profile was found. You can install Chrome or Firefox later and add the extension from your ShotHarbor dashboard.</p>
      ) : (
        <ul data-testid="browser-rows">
          {present.map((browser) => (
            <li key={browser.id}>
              <button
                type="button"
                role="switch"
                aria-checked={selected.get(browser.id) === true}
                aria-label={browser.label}
                className={row}
                onClick={() => {
                  setSelected((current) => new Map(current).set(browser.id, !current.get(browser.id)));
                  setError(null);
                }}
              >
                <span className="flex-1">{browser.label}</span>
                {browser.extensionInstalled ? (
                  <span className="text-[11px]" style={{ color: "var(--hb-success)" }}>Extension on</span>
                ) : (
                  <span className="text-[11px] hb-text-muted">Not detected</span>
                )}
                <Switch on={selected.get(browser.id) === true} />
              </button>
            </li>
          ))}
        </ul>
      )}
      <div className="hb-glass-nested p-1">
        <button
          type="button"
          role="switch"
          aria-checked={registerHost}
          aria-label="Register native messaging host"
          disabled={!snapshot.nativeHostPathFound}
          className={`${row} disabled:cursor-not-allowed disabled:opacity-50`}
          onClick={() => {
            setRegisterHost((on) => !on);
            setError(null);
          }}
        >
          <span className="flex-1">
            <span className="block">Register native messaging host</span>
            <span className="block text-[11px] hb-text-muted">Lets the extension talk to this desktop app (requires the host binary next to ShotHarbor).</span>
          </span>
          <Switch on={registerHost} />
        </button>
        {!snapshot.nativeHostPathFound && (
          <p className="px-1.5 pb-1 text-[11px] hb-text-muted">
            Native host binary not found beside the app. Build <code>native-messaging-host</code> (release) or skip this toggle and add the extension only.
          </p>
        )}
        <button type="button" role="switch" aria-checked={openStores} aria-label="Open store pages" className={row} onClick={() => setOpenStores((on) => !on)}>
          <span className="flex-1">
            <span className="block">Open store pages</span>
            <span className="block text-[11px] hb-text-muted">Opens the extension listing in each selected browser so you can click Add.</span>
          </span>
          <Switch on={openStores} />
        </button>
      </div>
      {showIdNote && (
        <p data-testid="extension-id-note" className="rounded-md border border-amber-500/40 bg-amber-500/10 p-2 text-[11px] text-amber-100">
          Set <code>SHOTHARBOR_CHROME_EXTENSION_ID</code> when building so the native host matches the Chrome Web Store build, or install the latest desktop release.
        </p>
      )}
      {error && (
        <p className="flex items-start gap-1.5 text-[12px]" style={{ color: "var(--hb-error)" }}>
          <CircleAlert size={14} className="mt-0.5 shrink-0" aria-hidden="true" />
          {error}
        </p>
      )}
      {applied && (
        <p className="flex items-center gap-1.5 text-[12px]" style={{ color: "var(--hb-success)" }}>
          <Check size={14} aria-hidden="true" />
          Applied. Complete the install in each browser window that opened.
        </p>
      )}
      {present.length > 0 && (
        <button type="button" disabled={working} onClick={() => void configure()} className="hb-btn-accent flex w-full items-center justify-center gap-1.5 rounded-lg py-2 font-medium disabled:opacity-60">
          {working ? (
            <>
              <Spinner /> Working…
            </>
          ) : (
            "Configure selected browsers"
          )}
        </button>
      )}
    </div>
  );
}
