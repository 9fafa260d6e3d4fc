import { installBridge, makeFakeBridge } from "./fakeBridge";

type Handler = (args: Record<string, unknown>) => unknown;

// A bridge whose commands are answered from a table; a handler may throw to
// make the command fail. Commands not in the table fail the way the
// dispatcher answers them; window and event services answer null.
export function fakeBackend(table: Record<string, Handler | unknown> = {}) {
  const bridge = makeFakeBridge(async (name, args) => {
    if (name in table) {
      const entry = table[name];
      return typeof entry === "function" ? (entry as Handler)(args as Record<string, unknown>) : entry;
    }
    if (name.includes(":")) return name === "window:is_maximized" ? false : null;
    throw `Unknown command '${name}'`;
  });
  installBridge(bridge);
  const calls = (name: string) => bridge.invoke.mock.calls.filter(([n]) => n === name).map(([, args]) => args);
  return Object.assign(bridge, { calls });
}

export const CONNECTED = {
  connected: true,
  itemCount: 5,
  recentCaptures: [],
  syncStatus: "idle",
  offlineQueueCount: 0,
  isOnline: true,
  tier: "pro",
  captureFlags: { snapPage: true, saveLink: true, addFile: true, dropAudio: true },
  capabilitiesKnown: true,
  needsReconnect: false,
};

export const SETTINGS = {
  launchAtLogin: true,
  showInDock: false,
  captureSound: true,
  notifications: true,
  clipboardMonitoring: false,
  watchFolders: false,
  watchFolderPaths: [] as string[],
  annotateBeforeSave: false,
  ocrOnCapture: false,
  capturePrivate: false,
  shortcuts: { captureScreen: "CommandOrControl+Shift+C" },
  onboardingComplete: true,
  dismissedUpdateVersion: null,
};
