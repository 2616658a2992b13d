// Column arithmetic of the page grid (pure).

export const DEFAULT_COLS = Object.freeze({ tree: 22, preview: 43, chat: 35 });
export const MIN_COLS = Object.freeze({ tree: 12, preview: 18, chat: 22 });
export const WS_MIN = 120;
export const WS_MAX = 420;
export const WS_DEFAULT = 180;
export const WS_COLLAPSED = 44;
export const NARROW_MAX = 900;

const finite = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const round2 = (v) => Math.round(v * 100) / 100;

// Raises column `key` to its minimum and takes the deficit from `a` in
// proportion to its share of `a` and `b` (keeping `a`'s minimum); `b` gets
// what is left of 100, at least its own minimum.
function lift(c, key, a, b) {
  if (c[key] >= MIN_COLS[key]) return;
  const deficit = MIN_COLS[key] - c[key];
  const rest = c[a] + c[b];
  c[key] = MIN_COLS[key];
  c[a] = Math.max(MIN_COLS[a], c[a] - (deficit * c[a]) / rest);
  c[b] = Math.max(MIN_COLS[b], 100 - c[key] - c[a]);
}

/// Fractions that sum to 100 with the minimums tree 12, preview 18, chat 22;
/// a deficit is taken from the other two in proportion to their size.
export function normalizeColumns(cols) {
  const c = { tree: finite(cols?.tree), preview: finite(cols?.preview), chat: finite(cols?.chat) };
  if (c.tree + c.preview + c.chat === 0) return { ...DEFAULT_COLS };
  for (const k of ['tree', 'preview', 'chat']) c[k] = Math.max(c[k], MIN_COLS[k]);
  let sum = c.tree + c.preview + c.chat;
  for (const k of ['tree', 'preview', 'chat']) c[k] = (c[k] * 100) / sum;
  lift(c, 'tree', 'preview', 'chat');
  lift(c, 'chat', 'tree', 'preview');
  if (c.preview < MIN_COLS.preview) {
    const rest = c.tree + c.chat;
    c.preview = MIN_COLS.preview;
    c.tree = Math.max(MIN_COLS.tree, ((100 - c.preview) * c.tree) / rest);
    c.chat = Math.max(MIN_COLS.chat, 100 - c.tree - c.preview);
  }
  // The steps above can leave more than 100 when a deficit was taken from a
  // column already at its minimum; the excess comes off the columns' room
  // above their minimums, so the final scaling never pushes one below it.
  const excess = c.tree + c.preview + c.chat - 100;
  const room = c.tree - MIN_COLS.tree + c.preview - MIN_COLS.preview + c.chat - MIN_COLS.chat;
  if (excess > 1e-9 && room > 0) {
    for (const k of ['tree', 'preview', 'chat']) c[k] -= (c[k] - MIN_COLS[k]) * (excess / room);
  }
  sum = c.tree + c.preview + c.chat;
  return { tree: round2((c.tree * 100) / sum), preview: round2((c.preview * 100) / sum), chat: round2((c.chat * 100) / sum) };
}

/// Stored fractions as the page starts with them: used (normalized) only when
/// all three are finite numbers above 0.
export function colsFromStored(value) {
  const ok = value && typeof value === 'object' &&
    ['tree', 'preview', 'chat'].every((k) => typeof value[k] === 'number' && Number.isFinite(value[k]) && value[k] > 0);
  return ok ? normalizeColumns(value) : { ...DEFAULT_COLS };
}

/// A stored workspace width: a finite number within 120..420 (rounded), else 180.
export function wsWidthFromStored(text) {
  if (text === null || text === undefined || String(text).trim() === '') return WS_DEFAULT;
  const n = Number(text);
  if (!Number.isFinite(n) || n < WS_MIN || n > WS_MAX) return WS_DEFAULT;
  return Math.round(n);
}

export function clampWsWidth(n) {
  return Math.round(Math.min(WS_MAX, Math.max(WS_MIN, n)));
}

/// The grid's column template.
export function gridTemplate({ cols, wsWidth, collapsed, splitW = 5 }) {
  const ws = collapsed ? `${WS_COLLAPSED}px` : `${wsWidth}px`;
  const wsSplit = collapsed ? '0px' : `${splitW}px`;
  return `${ws} ${wsSplit} minmax(140px, ${cols.tree}fr) ${splitW}px minmax(180px, ${cols.preview}fr) ${splitW}px minmax(260px, ${cols.chat}fr)`;
}

/// Fractions after moving `split` by `delta` percent (positive: to the right).
export function moveSplit(cols, split, delta) {
  const next = { ...cols };
  if (split === 'tree-preview') {
    next.tree += delta;
    next.preview -= delta;
  } else if (split === 'preview-chat') {
    next.preview += delta;
    next.chat -= delta;
  }
  return normalizeColumns(next);
}

export const MOBILE_PANELS = ['workspaces', 'tree', 'preview', 'chat'];

export function normalizeMobilePanel(value) {
  return MOBILE_PANELS.includes(value) ? value : 'tree';
}

/// The panel restored at start: only "preview" and "chat" are kept.
export function startMobilePanel(stored) {
  return stored === 'preview' || stored === 'chat' ? stored : 'tree';
}
