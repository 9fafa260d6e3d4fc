import { Camera, File, FileText, Link, Mic, Video } from "../../components/icons";

const ICONS = { screenshot: Camera, link: Link, text: FileText, audio: Mic, video: Video } as const;

export function TypeIcon({ type, className = "h-4 w-4" }: { type: string; className?: string }) {
  const Icon = ICONS[type as keyof typeof ICONS] ?? File;
  return <Icon className={className} aria-hidden="true" />;
}
