// Key hints as this platform writes them.
export const KEY_HINTS = {
  ask: "Ctrl+Shift+A",
  screen: "Ctrl+Shift+C",
  region: "Ctrl+Shift+R",
  window: "Ctrl+Shift+W",
  record: "Ctrl+Shift+V",
} as const;
