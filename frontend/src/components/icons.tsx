import type { ComponentType } from "react";
import { ICON_GLYPHS, type IconName } from "./iconGlyphs";

// The icons are glyphs of a small icon font rather than inline SVG: drawing SVG
// makes the page's web process load its whole SVG engine, which stays resident
// for as long as the window lives, while the glyphs cost next to nothing.

export type IconProps = {
  /** The icon's height and width in CSS pixels. */
  size?: number;
  className?: string;
  "aria-hidden"?: boolean | "true" | "false";
  /** Names the icon for assistive technology; an unnamed icon is hidden from it. */
  "aria-label"?: string;
};

export type LucideIcon = ComponentType<IconProps>;

/** lucide draws an icon 24 px square unless told otherwise. */
const DEFAULT_SIZE = 24;

// A glyph fills its em square, and the box is 1em square (.hb-icon), so the
// font size is the icon's size.
function glyphIcon(name: IconName): LucideIcon {
  const glyph = String.fromCodePoint(ICON_GLYPHS[name][1]);
  const Icon = ({ size = DEFAULT_SIZE, className, "aria-label": label, "aria-hidden": hidden }: IconProps) => (
    <span
      className={className ? `hb-icon ${className}` : "hb-icon"}
      style={{ fontSize: `${size}px` }}
      role={label ? "img" : undefined}
      aria-label={label}
      aria-hidden={hidden ?? (label ? undefined : true)}
      data-glyph={glyph}
    />
  );
  Icon.displayName = name;
  return Icon;
}

export const AppWindow = glyphIcon("AppWindow");
export const ArrowLeft = glyphIcon("ArrowLeft");
export const ArrowRight = glyphIcon("ArrowRight");
export const BarChart3 = glyphIcon("BarChart3");
export const Bell = glyphIcon("Bell");
export const Calendar = glyphIcon("Calendar");
export const Camera = glyphIcon("Camera");
export const Check = glyphIcon("Check");
export const ChevronDown = glyphIcon("ChevronDown");
export const Circle = glyphIcon("Circle");
export const CircleAlert = glyphIcon("CircleAlert");
export const CircleCheckBig = glyphIcon("CircleCheckBig");
export const CircleStop = glyphIcon("CircleStop");
export const Clock = glyphIcon("Clock");
export const Cloud = glyphIcon("Cloud");
export const CloudOff = glyphIcon("CloudOff");
export const Eraser = glyphIcon("Eraser");
export const ExternalLink = glyphIcon("ExternalLink");
export const Eye = glyphIcon("Eye");
export const File = glyphIcon("File");
export const FileText = glyphIcon("FileText");
export const FolderOpen = glyphIcon("FolderOpen");
export const HardDrive = glyphIcon("HardDrive");
export const Key = glyphIcon("Key");
export const Keyboard = glyphIcon("Keyboard");
export const Link = glyphIcon("Link");
export const LoaderCircle = glyphIcon("LoaderCircle");
export const LogIn = glyphIcon("LogIn");
export const LogOut = glyphIcon("LogOut");
export const Mic = glyphIcon("Mic");
export const MicOff = glyphIcon("MicOff");
export const Monitor = glyphIcon("Monitor");
export const Palette = glyphIcon("Palette");
export const Pause = glyphIcon("Pause");
export const Pencil = glyphIcon("Pencil");
export const Puzzle = glyphIcon("Puzzle");
export const Redo2 = glyphIcon("Redo2");
export const RotateCcw = glyphIcon("RotateCcw");
export const Search = glyphIcon("Search");
export const Settings = glyphIcon("Settings");
export const Shield = glyphIcon("Shield");
export const Sparkles = glyphIcon("Sparkles");
export const Square = glyphIcon("Square");
export const Trash2 = glyphIcon("Trash2");
export const TrendingUp = glyphIcon("TrendingUp");
export const Type = glyphIcon("Type");
export const Undo2 = glyphIcon("Undo2");
export const Upload = glyphIcon("Upload");
export const Video = glyphIcon("Video");
export const WifiOff = glyphIcon("WifiOff");
export const X = glyphIcon("X");
