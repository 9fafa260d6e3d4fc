import { vi } from "vitest";
import type { BridgeEvent, PageBridge } from "../page-bridge";

type Handler = (event: BridgeEvent) => void;

// A stand-in for the object the desktop shell injects: commands are answered
// by `answer`, and `emit` delivers an event the way the shell would.
export function makeFakeBridge(answer: (name: string, args: object) => Promise<unknown> = async () => null) {
  const handlers = new Map<number, { event: string; handler: Handler }>();
  let nextId = 1;

  const bridge = {
    invoke: vi.fn((name: string, args: object) => answer(name, args)),
    listen: vi.fn(async (event: string, handler: Handler) => {
      const id = nextId++;
      handlers.set(id, { event, handler });
      return id;
    }),
    unlisten: vi.fn(async (_event: string, id: number) => {
      handlers.delete(id);
    }),
    emit(event: string, payload: unknown = null) {
      for (const [id, entry] of [...handlers]) {
        if (entry.event === event) entry.handler({ event, id, payload });
      }
    },
    subscriptionCount(event?: string) {
      return [...handlers.values()].filter((entry) => event === undefined || entry.event === event).length;
    },
  } satisfies PageBridge & Record<string, unknown>;
  return bridge;
}

export type FakeBridge = ReturnType<typeof makeFakeBridge>;

export function installBridge(bridge: PageBridge): void {
  window.__SHOTHARBOR_BRIDGE__ = bridge;
}

export function removeBridge(): void {
  delete window.__SHOTHARBOR_BRIDGE__;
}

// Lets every pending promise chain run without moving (fake) time. Uses the
// real setImmediate, which the tests leave unfaked.
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) {
    await new Promise<void>((resolve) => setImmediate(resolve));
  }
}
