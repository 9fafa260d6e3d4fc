import { invoke } from "./core";

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
}

// Resolves with the chosen path (a list when `multiple`), or null when the
// user cancels.
export function open(options: OpenDialogOptions & { multiple: true }): Promise<string[] | null>;
export function open(options?: OpenDialogOptions & { multiple?: false }): Promise<string | null>;
export function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("dialog:open", {
    directory: options.directory ?? false,
    multiple: options.multiple ?? false,
    title: options.title,
  });
}
