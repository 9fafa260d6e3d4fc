// The object the desktop shell injects into the top frame of our own pages at
// document start. Only the modules under src/shell/ touch it directly.

export interface BridgeEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface PageBridge {
  invoke(name: string, args: object): Promise<unknown>;
  listen(event: string, handler: (event: BridgeEvent) => void): Promise<number>;
  unlisten(event: string, id: number): Promise<void>;
}

declare global {
  interface Window {
    __SHOTHARBOR_BRIDGE__?: PageBridge;
    // Called by the shell as the program quits; it waits, for a bounded
    // moment, for the promise to settle.
    __SHOTHARBOR_BEFORE_QUIT__?: () => Promise<unknown>;
  }
}
