import { Camera, File, FileText, Link, Mic, Video } from "../../components/icons";

// A Map: the type is the service's text, and "constructor" or "__proto__" must
// not find a property of a plain object.
const ICONS = new Map([
  ["screenshot", Camera],
  ["link", Link],
  ["text", FileText],
  ["audio", Mic],
  ["video", Video],
]);

export function TypeIcon({ type, size = 16 }: { type: string; size?: number }) {
  const Icon = ICONS.get(type) ?? File;
  return <Icon size={size} aria-hidden="true" />;
}
