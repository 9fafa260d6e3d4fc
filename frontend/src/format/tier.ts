// The plan badge: "Free" for no plan, else each word capitalised.
export function planLabel(tier: string): string {
  const name = tier === "" || tier === "none" ? "free" : tier;
  return name.replace(/(^|\s)(\S)/g, (_match, space: string, first: string) => space + first.toUpperCase());
}

export function itemsLabel(count: number): string {
  return `${count} items`;
}

export function dropStatusText(count: number): string {
  return `Uploading ${count} file${count > 1 ? "s" : ""}...`;
}
