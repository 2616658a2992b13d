// The agent's ui tool rules that need no page: chunked reads of long texts,
// the names of the state parts, argument reading and the shape of a script's
// value. The actions themselves live in ui_tool.js.

export const DEFAULT_LIMIT = 80000;
export const MAX_LIMIT = 250000;
export const EVAL_PREVIEW_MAX = 100000;

const whole = (v) => {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  return Number.isFinite(n) ? Math.trunc(n) : NaN;
};

/// The chunk of `text` at `offset` of at most `limit` characters.
export function chunkOf(text, offset, limit) {
  const s = String(text ?? '');
  const off = Math.max(0, whole(offset) || 0);
  let lim = whole(limit);
  if (!Number.isFinite(lim) || lim <= 0) lim = DEFAULT_LIMIT;
  lim = Math.min(MAX_LIMIT, Math.max(1, lim));
  const content = s.slice(off, off + lim);
  const end = Math.min(s.length, off + content.length);
  const done = end >= s.length;
  return {
    content, offset: off, limit: lim, length: s.length, next_offset: done ? null : end, truncated: !done || off > 0, done,
  };
}

/// The limit to read with: the given one, else the part's default.
export const limitOr = (args, fallback) => (args.limit === undefined || args.limit === null || args.limit === '' ? fallback : args.limit);

const PART_NAMES = new Map([
  ['meta', 'meta'],
  ['dom.html', 'dom.html'], ['dom_html', 'dom.html'], ['html', 'dom.html'],
  ['dom.text', 'dom.text'], ['dom_text', 'dom.text'], ['text', 'dom.text'],
  ['script', 'script'], ['style', 'style'],
  ['asset', 'asset'], ['stylesheet', 'asset'], ['resource', 'asset'],
]);

/// The part a state read names ("all" for anything unknown or empty).
export function partOf(args) {
  const raw = typeof args.part === 'string' && args.part.trim() ? args.part : typeof args.section === 'string' ? args.section : '';
  return PART_NAMES.get(raw.trim().toLowerCase()) ?? 'all';
}

/// A whole-number index when one is given, else null.
export function indexOf(args) {
  const v = args.index;
  if (v === undefined || v === null || v === '') return null;
  const n = whole(v);
  return Number.isFinite(n) ? n : null;
}

export const textArg = (args, ...names) => {
  for (const name of names) {
    const v = args[name];
    if (typeof v === 'string' && v.trim()) return v.trim();
    if (typeof v === 'number' && Number.isFinite(v)) return String(v);
  }
  return '';
};

export const boolArg = (v) => v === true || v === 'true' || v === 1 || v === '1';

/// The arguments of a client_action as an object (anything else is empty).
export const argsOf = (v) => (v && typeof v === 'object' && !Array.isArray(v) ? v : {});

const PANELS = new Map([['projects', 'workspaces'], ['workspaces', 'workspaces'], ['files', 'tree'], ['tree', 'tree'], ['preview', 'preview'], ['chat', 'chat']]);
export const panelOf = (v) => PANELS.get(String(v ?? '').trim().toLowerCase()) ?? null;

const MODES = new Set(['agent', 'ask', 'plan']);
export const modeOf = (v) => {
  const m = String(v ?? '').trim().toLowerCase();
  return MODES.has(m) ? m : null;
};

/// A script's value as the result: a JSON copy, or its text form when it has
/// none; a JSON text above the preview size comes back cut.
export function evalResult(value) {
  let json;
  try {
    json = JSON.stringify(value);
  } catch {
    json = undefined;
  }
  if (typeof json !== 'string') return String(value);
  if (json.length > EVAL_PREVIEW_MAX) return { truncated: true, preview: json.slice(0, EVAL_PREVIEW_MAX) };
  return JSON.parse(json);
}

/// The text of a failure: its message, else its text, else the fallback.
export function failureText(err) {
  if (err && typeof err.message === 'string' && err.message) return err.message;
  const text = err === undefined || err === null ? '' : String(err);
  return text || 'client_action failed';
}

/// Every folder prefix of a tree path, the path itself included.
export function prefixesOf(path) {
  const parts = String(path ?? '').replace(/^\/+/, '').replace(/\/+$/, '').split('/').filter(Boolean);
  return parts.map((_, i) => parts.slice(0, i + 1).join('/'));
}

/// The composer's text after the agent appends `text` to `cur`: one blank
/// between them where neither side already has white space at the join,
/// none where one of them does (so "a " + "b" and "a" + " b" give "a b").
export function appendedComposerText(cur, text) {
  const a = String(cur ?? '');
  const b = String(text ?? '');
  if (!a || !b || /\s$/u.test(a) || /^\s/u.test(b)) return a + b;
  return `${a} ${b}`;
}
