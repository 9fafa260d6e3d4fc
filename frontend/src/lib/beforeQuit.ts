// The program gives the page a bounded moment as it quits (the tray's Quit,
// the quit command): the work registered here runs then, and the program
// ends once all of it has settled or the moment is over, whichever is first.
type QuitWork = () => Promise<unknown>;

const work = new Set<QuitWork>();

function runAll(): Promise<unknown> {
  return Promise.allSettled([...work].map((task) => task()));
}

// Answers the unregistering.
export function onBeforeQuit(task: QuitWork): () => void {
  if (typeof window !== "undefined") window.__SHOTHARBOR_BEFORE_QUIT__ = runAll;
  work.add(task);
  return () => void work.delete(task);
}
