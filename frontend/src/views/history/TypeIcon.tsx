import { Camera, File, FileText, Link, Mic, Video } from "../../components/icons";

const ICONS = { screenshot: Camera, link: Link, text: FileText, audio: Mic, video: Video } as const;

export function TypeIcon({ type, size = 16 }: { type: string; size?: number }) {
  const Icon = ICONS[type as keyof typeof ICONS] ?? File;
  return <Icon size={size} aria-hidden="true" />;
}
