import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import OnboardingWizard from "./OnboardingWizard";
import { removeBridge } from "../../test/fakeBridge";
import { SETTINGS, fakeBackend } from "../../test/fakeBackend";
import type { RootActions } from "../../lib/useRootActions";

afterEach(() => {
  cleanup();
  removeBridge();
});

const actions = { connect: vi.fn(), saveKey: vi.fn(), refresh: vi.fn() } as unknown as RootActions;

const SETUP = {
  browsers: [
    { id: "chrome", label: "Google Chrome", browserPresent: true, extensionInstalled: false },
    { id: "firefox", label: "Firefox", browserPresent: true, extensionInstalled: false },
    { id: "brave", label: "Brave", browserPresent: true, extensionInstalled: true },
    { id: "arc", label: "Arc", browserPresent: false, extensionInstalled: false },
  ],
  chromiumExtensionId: "YOUR_CHROME_EXTENSION_ID",
  nativeHostPathFound: true,
};

function wizard(onFinish = vi.fn()) {
  render(<OnboardingWizard connected={false} actions={actions} onFinish={onFinish} />);
  return onFinish;
}

const next = () => fireEvent.click(screen.getByText("Continue"));
const sizes = (bridge: ReturnType<typeof fakeBackend>) => bridge.calls("window:set_size").map((a) => `${(a as { width: number }).width}x${(a as { height: number }).height}`);

describe("onboarding", () => {
  it("walks nine steps, each sized, and finishes on the last", async () => {
    const bridge = fakeBackend({ get_settings: SETTINGS, get_browser_extension_setup: SETUP });
    const onFinish = wizard();
    expect((screen.getByText("Back") as HTMLButtonElement).disabled).toBe(true);
    const titles = [screen.getByRole("heading", { level: 1 }).textContent];
    for (let i = 0; i < 8; i++) {
      next();
      titles.push(screen.getByRole("heading", { level: 1 }).textContent);
    }
    expect(titles).toEqual(["Welcome", "Account", "Browser extensions", "Open at login", "Screen capture", "Microphone", "Alerts & location", "Shortcuts", "All set"]);
    expect(screen.getByText("Step 9 of 9")).toBeTruthy();
    await waitFor(() => expect(sizes(bridge)).toEqual(["360x560", "400x620", ...Array(6).fill("360x560")]));
    // The guide stands centred: each step's size keeps that centre.
    expect(bridge.calls("window:set_size").every((args) => (args as { keepCentered?: boolean }).keepCentered === true)).toBe(true);
    fireEvent.click(screen.getByText("Start using ShotHarbor"));
    expect(onFinish).toHaveBeenCalledOnce();
  });

  it("Skip finishes from any step", () => {
    fakeBackend({ get_settings: SETTINGS });
    const onFinish = wizard();
    next();
    fireEvent.click(screen.getByText("Skip"));
    expect(onFinish).toHaveBeenCalledOnce();
  });

  it("the login switch writes launchAtLogin into the settings just read", async () => {
    const bridge = fakeBackend({ get_settings: SETTINGS, update_settings: null, get_browser_extension_setup: SETUP });
    wizard();
    for (let i = 0; i < 3; i++) next();
    fireEvent.click(screen.getByRole("switch", { name: "Launch at login" }));
    await waitFor(() => expect(bridge.calls("update_settings")).toEqual([{ settings: { ...SETTINGS, launchAtLogin: false } }]));
    // Two clicks before a render flip it twice.
    act(() => {
      screen.getByRole("switch", { name: "Launch at login" }).click();
      screen.getByRole("switch", { name: "Launch at login" }).click();
    });
    expect(screen.getByRole("switch", { name: "Launch at login" }).getAttribute("aria-checked")).toBe("false");
    await waitFor(() => expect(bridge.calls("update_settings")).toHaveLength(3));
    expect(bridge.calls("update_settings").map((call) => (call as { settings: typeof SETTINGS }).settings.launchAtLogin)).toEqual([false, true, false]);
  });

  describe("browser step", () => {
    async function openStep(setup: unknown = SETUP, extra: Record<string, unknown> = {}) {
      const bridge = fakeBackend({ get_settings: SETTINGS, get_browser_extension_setup: setup, ...extra });
      wizard();
      next();
      next();
      await screen.findByTestId("browser-rows");
      return bridge;
    }
    const switchOf = (name: string) => screen.getByRole("switch", { name });

    it("pre-selects present browsers without the extension and lists only present ones", async () => {
      await openStep();
      expect(screen.queryByText("Arc")).toBeNull();
      expect(["Google Chrome", "Firefox", "Brave"].map((n) => switchOf(n).getAttribute("aria-checked"))).toEqual(["true", "true", "false"]);
      expect(screen.getByText("Extension on")).toBeTruthy();
    });

    it("with nothing selected shows the selection error and sends nothing", async () => {
      const bridge = await openStep();
      fireEvent.click(switchOf("Google Chrome"));
      fireEvent.click(switchOf("Firefox"));
      fireEvent.click(screen.getByText("Configure selected browsers"));
      expect(screen.getByText("Select at least one browser to configure, or press Continue to skip this step.")).toBeTruthy();
      expect(bridge.calls("apply_browser_extension_setup")).toEqual([]);
    });

    it("the placeholder id note shows only with a Chromium browser selected", async () => {
      await openStep();
      expect(screen.getByTestId("extension-id-note")).toBeTruthy();
      fireEvent.click(switchOf("Google Chrome"));
      expect(screen.queryByTestId("extension-id-note")).toBeNull();
    });

    it("without the host binary the register switch is off, disabled, with the build note", async () => {
      await openStep({ ...SETUP, nativeHostPathFound: false });
      const register = switchOf("Register native messaging host") as HTMLButtonElement;
      expect([register.disabled, register.getAttribute("aria-checked")]).toEqual([true, "false"]);
      expect(screen.getByText(/Native host binary not found beside the app/)).toBeTruthy();
    });

    it("applies the selection and reloads; a failure shows the backend's text", async () => {
      let fail = false;
      const bridge = await openStep(SETUP, {
        apply_browser_extension_setup: () => {
          if (fail) throw "Could not write the Chrome manifest";
          return null;
        },
      });
      fireEvent.click(screen.getByText("Configure selected browsers"));
      await screen.findByText("Applied. Complete the install in each browser window that opened.");
      expect(bridge.calls("apply_browser_extension_setup")).toEqual([
        { payload: { browserIds: ["chrome", "firefox"], installNativeMessaging: true, openStorePages: true } },
      ]);
      expect(bridge.calls("get_browser_extension_setup")).toHaveLength(2);
      fail = true;
      fireEvent.click(screen.getByText("Configure selected browsers"));
      await screen.findByText("Could not write the Chrome manifest");
    });
  });
  it("a settings panel that could not be opened says so under its button; one that opened says nothing", async () => {
    const bridge = fakeBackend({
      get_settings: SETTINGS,
      get_browser_extension_setup: SETUP,
      open_microphone_settings: null,
      open_notifications_settings: () => {
        throw "Nothing could be opened: GNOME Settings is not installed. Open your desktop's notification settings yourself.";
      },
    });
    wizard();
    for (let i = 0; i < 5; i++) next();
    fireEvent.click(screen.getByText("Open sound settings"));
    await waitFor(() => expect(bridge.calls("open_microphone_settings")).toHaveLength(1));
    expect(screen.queryByRole("alert")).toBeNull();
    next();
    fireEvent.click(screen.getByText("Open notification settings"));
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Nothing could be opened: GNOME Settings is not installed. Open your desktop's notification settings yourself.",
    );
  });

  it("speaks of nothing this system lacks: no system audio, no Location Services, no access to grant to the file picker", () => {
    fakeBackend({ get_settings: SETTINGS, get_browser_extension_setup: SETUP });
    wizard();
    const seen: string[] = [];
    for (let i = 0; i < 9; i++) {
      seen.push(document.body.textContent ?? "");
      if (i < 8) next();
    }
    const all = seen.join("\n");
    for (const claim of ["system audio", "Location Services", "asks for access", "Allow screen capture"]) expect(all).not.toContain(claim);
  });
});
