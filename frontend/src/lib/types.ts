export interface CaptureFlags {
  snapPage: boolean;
  saveLink: boolean;
  addFile: boolean;
  dropAudio: boolean;
}

export interface RecentCapture {
  id?: string;
  title: string;
  type: string;
  createdAt: string;
}

export interface AppStateResponse {
  connected: boolean;
  itemCount: number;
  recentCaptures: RecentCapture[];
  syncStatus: string;
  offlineQueueCount: number;
  isOnline: boolean;
  tier: string;
  captureFlags?: CaptureFlags;
  capabilitiesKnown: boolean;
  needsReconnect: boolean;
  forceUpgrade?: boolean;
}

export const ALL_FLAGS: CaptureFlags = { snapPage: true, saveLink: true, addFile: true, dropAudio: true };

export const INITIAL_APP_STATE: AppStateResponse = {
  connected: false,
  itemCount: 0,
  recentCaptures: [],
  syncStatus: "idle",
  offlineQueueCount: 0,
  isOnline: true,
  tier: "none",
  captureFlags: ALL_FLAGS,
  capabilitiesKnown: false,
  needsReconnect: false,
};

export interface Settings {
  launchAtLogin: boolean;
  showInDock: boolean;
  captureSound: boolean;
  notifications: boolean;
  clipboardMonitoring: boolean;
  watchFolders: boolean;
  watchFolderPaths: string[];
  annotateBeforeSave: boolean;
  ocrOnCapture: boolean;
  capturePrivate: boolean;
  shortcuts: Record<string, string>;
  onboardingComplete?: boolean;
  dismissedUpdateVersion?: string | null;
}

export interface SourceItem {
  id: string;
  title: string;
  type: string;
  capturedAt: string;
}

export interface AskResponse {
  answer: string;
  sources: SourceItem[];
}

export interface HistoryItem {
  id: string;
  title: string;
  type: string;
  capturedAt: string;
  thumbnailUrl?: string | null;
  previewText?: string | null;
}

export interface LibraryStats {
  itemsThisWeek: number;
  itemsThisMonth: number;
  totalItems: number;
  capturesByMonth: Array<{ period: string; count: number }>;
  capturesByYear: Array<{ period: string; count: number }>;
  byType: { screenshots: number; links: number; text: number; audio: number; files: number };
  storageUsed: number;
  storageLimit: number;
  streak: number;
}

export type ViewId = "menubar" | "settings" | "quick-ask" | "recording" | "annotation" | "stats" | "history";
