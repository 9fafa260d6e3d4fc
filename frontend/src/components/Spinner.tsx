import { LoaderCircle } from "./icons";

export function Spinner({ size = 16, className }: { size?: number; className?: string }) {
  return <LoaderCircle size={size} className={className ? `${className} animate-spin` : "animate-spin"} aria-hidden="true" />;
}
