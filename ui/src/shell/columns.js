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

/// Fractions that sum to 100 with the minimums tree 12, preview 18, chat 22;
/// a deficit is taken from the other two in proportion to their size.
export function normalizeColumns(cols) {
  let tree = finite(cols?.tree);
  let preview = finite(cols?.preview);
  let chat = finite(cols?.chat);
  if (tree + preview + chat === 0) return { ...DEFAULT_COLS };
  tree = Math.max(tree, MIN_COLS.tree);
  preview = Math.max(preview, MIN_COLS.preview);
  chat = Math.max(chat, MIN_COLS.chat);
  let sum = tree + preview + chat;
  tree = (tree * 100) / sum;
  preview = (preview * 100) / sum;
  chat = (chat * 100) / sum;
  if (tree < MIN_COLS.tree) {
    const deficit = MIN_COLS.tree - tree;
    const rest = preview + chat;
    tree = MIN_COLS.tree;
    preview = Math.max(MIN_COLS.preview, preview - (deficit * preview) / rest);
    chat = Math.max(MIN_COLS.chat, 100 - tree - preview);
  }
  if (chat < MIN_COLS.chat) {
    const deficit = MIN_COLS.chat - chat;
    const rest = tree + preview;
    chat = MIN_COLS.chat;
    tree = Math.max(MIN_COLS.tree, tree - (deficit * tree) / rest);
    preview = Math.max(MIN_COLS.preview, 100 - tree - chat);
  }
  if (preview < MIN_COLS.preview) {
    const rest = tree + chat;
    preview = MIN_COLS.preview;
    tree = Math.max(MIN_COLS.tree, ((100 - preview) * tree) / rest);
    chat = Math.max(MIN_COLS.chat, 100 - tree - preview);
  }
  // The steps above can leave more than 100 when a deficit was taken from a
  // column already at its minimum; the excess comes off the columns' room
  // above their minimums, so the final scaling never pushes one below it.
  const excess = tree + preview + chat - 100;
  const room = tree - MIN_COLS.tree + preview - MIN_COLS.preview + chat - MIN_COLS.chat;
  if (excess > 1e-9 && room > 0) {
    const share = excess / room;
    tree -= (tree - MIN_COLS.tree) * share;
    preview -= (preview - MIN_COLS.preview) * share;
    chat -= (chat - MIN_COLS.chat) * share;
  }
  sum = tree + preview + chat;
  return { tree: round2((tree * 100) / sum), preview: round2((preview * 100) / sum), chat: round2((chat * 100) / sum) };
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
