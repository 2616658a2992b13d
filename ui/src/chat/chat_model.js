// The pure side of the chat tabs and the chat list: what the stored open tabs
// read as, a chat's title, the chat list cleaned of bad rows, and its grouping
// by the local calendar day.

export const DEFAULT_TITLE = 'Chat';
export const MAX_OPEN_TABS = 200;

const text = (v) => (typeof v === 'string' ? v.trim() : '');

/// The stored open tabs: a JSON array of non-empty ids. Anything else (not
/// JSON, not an array, entries that are not text) reads as the ids that are
/// usable, without repeats, at most MAX_OPEN_TABS of them.
export function parseOpenChats(stored) {
  let list = stored;
  if (typeof stored === 'string') {
    try {
      list = JSON.parse(stored);
    } catch {
      return [];
    }
  }
  if (!Array.isArray(list)) return [];
  const out = [];
  for (const v of list) {
    const id = text(v);
    if (id && !out.includes(id)) out.push(id);
    if (out.length >= MAX_OPEN_TABS) break;
  }
  return out;
}

/// The backend's chat list as rows the page can trust: objects with a task
/// id, the first row of an id kept, the title as text.
export function normalizeChats(list) {
  if (!Array.isArray(list)) return [];
  const seen = new Set();
  const out = [];
  for (const row of list) {
    if (!row || typeof row !== 'object' || Array.isArray(row)) continue;
    const id = text(row.task_id);
    if (!id || seen.has(id)) continue;
    seen.add(id);
    out.push({
      task_id: id,
      title: typeof row.title === 'string' ? row.title : '',
      updated_at: typeof row.updated_at === 'string' ? row.updated_at : '',
      is_empty: row.is_empty === true,
      has_empty: Object.prototype.hasOwnProperty.call(row, 'is_empty') && typeof row.is_empty === 'boolean',
    });
  }
  return out;
}

const findChat = (list, id) => (Array.isArray(list) ? list.find((c) => c.task_id === id) : undefined);

const usableTitle = (row) => {
  const t = text(row?.title);
  return t && t !== DEFAULT_TITLE ? t : '';
};

/// The title shown for a chat, or '' when it has none worth showing (the
/// caller then shows "New chat").
export function chatTitle(id, chats, chatsFull) {
  return usableTitle(findChat(chats, id)) || usableTitle(findChat(chatsFull, id));
}

/// Whether the list says the chat is empty: true or false when the list
/// knows, undefined when the caller must judge by other means.
export function listedEmpty(id, chats) {
  const row = findChat(chats, id);
  if (!row) return true;
  return row.has_empty ? row.is_empty : undefined;
}

/// Local midnight of the day of `now` (ms).
export function localMidnight(now) {
  const d = new Date(now);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

/// Which group a time falls in: 'today' (since local midnight, the future
/// too), 'yesterday' (the day before), 'week' (the 7 days before midnight),
/// 'older' (before that, or no valid time).
export function ageGroup(updatedAt, now) {
  const ms = typeof updatedAt === 'string' && updatedAt ? Date.parse(updatedAt) : NaN;
  if (!Number.isFinite(ms)) return 'older';
  const midnight = localMidnight(now);
  if (ms >= midnight) return 'today';
  // Calendar days, not 24-hour steps, so a daylight-saving change does not shift a day.
  const d = new Date(midnight);
  d.setDate(d.getDate() - 1);
  if (ms >= d.getTime()) return 'yesterday';
  const w = new Date(midnight);
  w.setDate(w.getDate() - 7);
  if (ms >= w.getTime()) return 'week';
  return 'older';
}

export const GROUP_ORDER = ['today', 'yesterday', 'week', 'older'];

/// The list's groups: non-empty chats, newest first (chats without a valid
/// time last), empty groups left out.
export function groupChats(chats, now) {
  const rows = normalizeChats(chats).filter((c) => !c.is_empty);
  const at = (c) => {
    const ms = Date.parse(c.updated_at);
    return Number.isFinite(ms) ? ms : -Infinity;
  };
  rows.sort((a, b) => at(b) - at(a));
  const groups = new Map(GROUP_ORDER.map((k) => [k, []]));
  for (const c of rows) groups.get(ageGroup(c.updated_at, now)).push(c);
  return GROUP_ORDER.filter((k) => groups.get(k).length).map((key) => ({ key, chats: groups.get(key) }));
}

/// `list` with `from` replaced by `to` in place (when `to` is already there,
/// the one in from's place stays and the other goes).
export function remapIds(list, from, to) {
  if (!Array.isArray(list) || !list.includes(from)) return list;
  const out = [];
  for (const id of list) {
    if (id === to) continue;
    const v = id === from ? to : id;
    if (!out.includes(v)) out.push(v);
  }
  return out;
}

const two = (n) => String(n).padStart(2, '0');

/// The time shown beside a chat: today's as hour and minute, another day's
/// as short month and day, " · " and the time; '' without a valid time.
export function listTime(updatedAt, now, locale = 'en') {
  const ms = typeof updatedAt === 'string' && updatedAt ? Date.parse(updatedAt) : NaN;
  if (!Number.isFinite(ms) || ms === 0) return '';
  const d = new Date(ms);
  const time = `${two(d.getHours())}:${two(d.getMinutes())}`;
  if (localMidnight(ms) === localMidnight(now)) return time;
  let day;
  try {
    day = d.toLocaleDateString(locale === 'ru' ? 'ru-RU' : 'en-US', { month: 'short', day: 'numeric' });
  } catch {
    day = `${two(d.getMonth() + 1)}-${two(d.getDate())}`;
  }
  return `${day} · ${time}`;
}
