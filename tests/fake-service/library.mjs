// The account the fake service starts with and the answers computed from it.
// The seed library mixes every item type and carries non-ASCII titles and a
// text longer than the program's 100-character preview. Its items are dated
// relative to when the service starts (as a user's library is): two this
// week, the rest over the past weeks.

const HOUR_MS = 3_600_000;

export const SEED_ITEMS = Object.freeze([
  {
    id: '5b0e8a62-3f4d-4c1a-9e27-8d6f1a2b3c41',
    title: 'Design review — sprint 14',
    type: 'screenshot',
    age_ms: 2 * HOUR_MS,
    content_text: 'Checkout flow: move the coupon field below the total; keep the pay button visible on small screens.',
    size: 482133,
  },
  {
    id: '9c1d7e30-52ab-4f86-b0d4-6a3e2f1c8b72',
    title: 'Release notes 0.2.1',
    type: 'link',
    age_ms: 31 * HOUR_MS,
    source_url: 'https://example.com/releases/0.2.1',
    size: 0,
  },
  {
    id: 'e47a2b19-0c6d-4d35-8f1e-3b9a5c7d2e60',
    title: 'Meeting notes — Café Lumière launch',
    type: 'text',
    age_ms: 12 * 24 * HOUR_MS + 3 * HOUR_MS,
    content_text:
      'Décisions: ship the café menu redesign on Friday; Zoë owns the rollout. ' +
      'Next: ask the print shop about the 2 000 flyers and confirm the photographer for Saturday morning.',
    size: 183,
  },
  {
    id: '2f8c4d6a-7b1e-4a90-93c5-d0e1f2a3b4c5',
    title: 'Voice note',
    type: 'audio',
    age_ms: 16 * 24 * HOUR_MS + 5 * HOUR_MS,
    content_text: 'Remember to renew the domain before June.',
    size: 912384,
  },
  {
    id: 'a3b5c7d9-1e2f-4a6b-8c0d-9e8f7a6b5c4d',
    title: 'Quarterly report Q1',
    type: 'file',
    age_ms: 41 * 24 * HOUR_MS,
    size: 2301442,
  },
]);

export const DEFAULT_CAPABILITIES = Object.freeze({
  tier: 'pro',
  capture: { snap_page: true, save_link: true, add_file: true, drop_audio: true },
});

// 10 GiB: above the 32-bit range, as a paid plan's limit is.
export const DEFAULT_STORAGE_LIMIT = 10737418240;

export const DEFAULT_TRANSCRIPT = Object.freeze({ text: 'What did I save about the design review?', language: 'en' });

export function seedItems(now = new Date()) {
  return SEED_ITEMS.map(({ age_ms: age, ...item }) => ({ ...item, created_at: nowText(new Date(now.getTime() - age)) }));
}

// Upload time as the service writes it: UTC, whole seconds.
export function nowText(now = new Date()) {
  return now.toISOString().replace(/\.\d{3}Z$/, 'Z');
}

// What the context endpoint shows of an item: the keys the service writes,
// absent rather than null when an item has no value.
export function contextItem(item) {
  const out = { id: item.id };
  for (const key of ['title', 'type', 'created_at', 'content_text', 'source_url']) {
    if (item[key] !== undefined && item[key] !== null) out[key] = item[key];
  }
  return out;
}

// The service's own name for an upload, from its MIME type.
export function itemTypeForMime(mime) {
  const lowered = mime.toLowerCase();
  if (lowered.startsWith('image/')) return 'screenshot';
  if (lowered.startsWith('audio/')) return 'audio';
  if (lowered.startsWith('video/')) return 'video';
  return 'file';
}

const STATS_TYPE = { screenshot: 'screenshot', link: 'link', text: 'text', audio: 'audio', voice: 'audio' };
const DAY_MS = 86_400_000;

function dayNumber(date) {
  return Math.floor(date.getTime() / DAY_MS);
}

function bucketsOf(counts) {
  return [...counts.entries()].sort(([a], [b]) => (a < b ? -1 : 1)).map(([period, count]) => ({ period, count }));
}

// The statistics answer, counted from the library: the last 7 days for the
// week, the current UTC month for the month, the streak as the run of days up
// to today with at least one item.
export function libraryStats(items, { now = new Date(), storageLimit = DEFAULT_STORAGE_LIMIT } = {}) {
  const byType = { screenshot: 0, link: 0, text: 0, audio: 0, file: 0 };
  const months = new Map();
  const years = new Map();
  const days = new Set();
  const thisMonth = nowText(now).slice(0, 7);
  let week = 0;
  let month = 0;
  let storage = 0;
  for (const item of items) {
    byType[STATS_TYPE[item.type] ?? 'file'] += 1;
    storage += Number.isSafeInteger(item.size) ? item.size : 0;
    const created = new Date(item.created_at);
    if (Number.isNaN(created.getTime())) continue;
    const text = nowText(created);
    months.set(text.slice(0, 7), (months.get(text.slice(0, 7)) ?? 0) + 1);
    years.set(text.slice(0, 4), (years.get(text.slice(0, 4)) ?? 0) + 1);
    days.add(dayNumber(created));
    const age = now.getTime() - created.getTime();
    if (age >= 0 && age < 7 * DAY_MS) week += 1;
    if (text.slice(0, 7) === thisMonth) month += 1;
  }
  let streak = 0;
  for (let day = dayNumber(now); days.has(day); day -= 1) streak += 1;
  return {
    total_items: items.length,
    items_this_week: week,
    items_this_month: month,
    by_type: byType,
    storage_used: storage,
    storage_limit: storageLimit,
    streak,
    captures_by_month: bucketsOf(months),
    captures_by_year: bucketsOf(years),
  };
}

// An answer that cites the items sharing a word of four letters or more with
// the question, or the two newest items when none does.
export function askAnswer(items, question) {
  const words = question.toLowerCase().match(/[\p{L}\p{N}]{4,}/gu) ?? [];
  let cited = items.filter((item) => {
    const text = `${item.title ?? ''} ${item.content_text ?? ''}`.toLowerCase();
    return words.some((word) => text.includes(word));
  });
  if (cited.length === 0) cited = items.slice(0, 2);
  cited = cited.slice(0, 3);
  if (cited.length === 0) {
    return { answer: `Your library is empty, so there is nothing to answer "${question}" from yet.`, cited_items: [] };
  }
  const titles = cited.map((item) => `"${item.title ?? 'Untitled'}"`).join(', ');
  return {
    answer: `For "${question}", the closest items in your library are ${titles}.`,
    cited_items: cited.map((item) => ({ id: item.id, title: item.title ?? null, type: item.type ?? null })),
  };
}
