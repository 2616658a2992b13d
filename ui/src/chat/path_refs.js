// Path references in the composer and the "@" suggestions. A reference is a
// workspace path in backticks; in the text area it stands as a short token
// ("@" and the last segment) that the composer writes out on send. The
// suggestion list asks the backend's path search for what follows an "@".
//
// The file tree and the preview import insertPathReference and
// insertLineReference; the agent's UI tool and the desktop shell reach them
// as `vyn.insertPathReference` and `vyn.insertLineReference`.
import { state } from '../state.js';
import { byId, el, setHidden } from '../lib/dom.js';
import { readText } from '../lib/store.js';
import { fsFetch } from '../lib/backend.js';
import { onEscape, onOutsideClick } from '../shell/dismiss.js';
import { referenceFor, lineReference, atQuery, spliceSpaced } from './composer_logic.js';

export const SUGGEST_DEBOUNCE_MS = 120;
export const SUGGEST_LIMIT = 30;
export const BLUR_CLOSE_MS = 150;

state.shortPathMap = state.shortPathMap instanceof Map ? state.shortPathMap : new Map();
state.pathSuggest = { open: false, items: [], index: 0, start: 0, end: 0, query: '', req: 0, timer: null };

const input = () => byId('composer-input');
const list = () => byId('path-suggest');
// The input event that an insertion raises itself opens no suggestions.
let quietInput = false;

export const isQuietInput = () => quietInput;

// The tree owns this toggle later; until then the stored value is read here.
const showHidden = () => (readText('vyn.tree.showHidden') === '1' ? '1' : '0');

// -------------------------------------------------------------- insertion

function insertText(text, range, atCaretOnly) {
  const box = input();
  if (!box) return;
  const value = box.value;
  let start;
  let end;
  if (range && !atCaretOnly) {
    ({ start, end } = range);
  } else {
    start = box.selectionStart ?? value.length;
    end = atCaretOnly ? start : (box.selectionEnd ?? start);
  }
  const atCaret = !range && start === end;
  const next = spliceSpaced(value, start, end, text, atCaret);
  box.value = next.value;
  box.focus();
  box.setSelectionRange(next.caret, next.caret);
  quietInput = true;
  try {
    box.dispatchEvent(new Event('input', { bubbles: true }));
  } finally {
    quietInput = false;
  }
  closePathSuggestions();
}

/// Inserts a reference to `path` ("dir" or "file"): its short token, or the
/// backticked path when it has no last segment; in place of `replaceRange`
/// {start, end}, else of the selection.
export function insertPathReference(path, type, replaceRange) {
  const ref = referenceFor(path, type);
  if (!ref) return;
  if (ref.token) state.shortPathMap.set(ref.token, ref.ref);
  insertText(ref.token || ref.ref, replaceRange || null, false);
}

/// Inserts `path:start` or `path:start-end` in backticks at the caret.
export function insertLineReference(path, start, end) {
  const ref = lineReference(path, start, end);
  if (ref) insertText(ref, null, true);
}

// ------------------------------------------------------------ suggestions

export function closePathSuggestions() {
  const ps = state.pathSuggest;
  if (ps.timer) clearTimeout(ps.timer);
  ps.timer = null;
  // An answer still under way is not shown any more.
  ps.req += 1;
  ps.open = false;
  ps.items = [];
  ps.index = 0;
  const box = list();
  if (box) {
    box.replaceChildren();
    setHidden(box, true);
  }
  input()?.setAttribute('aria-expanded', 'false');
}

function drawSuggestions() {
  const ps = state.pathSuggest;
  const box = list();
  if (!box) return;
  box.replaceChildren(...ps.items.map((item, i) => {
    const dir = item.type === 'dir';
    const btn = el('button', {
      type: 'button', class: i === ps.index ? 'path-suggest-item active' : 'path-suggest-item', role: 'option',
      'aria-selected': i === ps.index ? 'true' : 'false', 'data-index': String(i), tabindex: '-1',
    }, el('span', { class: 'path-suggest-type', text: dir ? 'dir' : 'file' }),
    el('span', { class: 'path-suggest-path', text: dir && !item.path.endsWith('/') ? `${item.path}/` : item.path }));
    btn.addEventListener('mousedown', (ev) => {
      ev.preventDefault();
      choose(i);
    });
    return btn;
  }));
  setHidden(box, false);
  input()?.setAttribute('aria-expanded', 'true');
  box.querySelector('.path-suggest-item.active')?.scrollIntoView({ block: 'nearest' });
}

function choose(index) {
  const ps = state.pathSuggest;
  const item = ps.items[index];
  if (!item) return;
  insertPathReference(item.path, item.type, { start: ps.start, end: ps.end });
}

async function lookUp() {
  const ps = state.pathSuggest;
  ps.timer = null;
  const box = input();
  if (!box || box.disabled) return;
  const caret = box.selectionStart ?? 0;
  const found = box.selectionEnd === caret ? atQuery(box.value.slice(0, caret)) : null;
  if (!found) {
    closePathSuggestions();
    return;
  }
  const req = ++ps.req;
  const q = new URLSearchParams({ q: found.query, limit: String(SUGGEST_LIMIT), show_hidden: showHidden() });
  let items = null;
  try {
    const res = await fsFetch(`/api/fs/search?${q}`, { method: 'GET', cache: 'no-store' });
    const body = res.ok ? await res.json() : null;
    if (body && Array.isArray(body.items)) items = body.items;
  } catch {
    items = null;
  }
  if (req !== ps.req) return;
  const clean = (items || [])
    .filter((it) => it && typeof it === 'object' && typeof it.path === 'string' && it.path.trim() !== '')
    .map((it) => ({ path: it.path, type: it.type === 'dir' ? 'dir' : 'file' }));
  if (!clean.length) {
    closePathSuggestions();
    return;
  }
  Object.assign(ps, { open: true, items: clean, index: 0, start: found.start, end: caret, query: found.query });
  drawSuggestions();
}

/// On every input and click in the text area: a look-up after a short pause.
export function scheduleSuggestions() {
  const ps = state.pathSuggest;
  if (ps.timer) clearTimeout(ps.timer);
  ps.req += 1;
  ps.timer = setTimeout(lookUp, SUGGEST_DEBOUNCE_MS);
}

/// The keys the open list owns; true when the key was taken.
export function suggestKey(ev) {
  const ps = state.pathSuggest;
  if (!ps.open || !ps.items.length) return false;
  const n = ps.items.length;
  if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
    ps.index = (ps.index + (ev.key === 'ArrowDown' ? 1 : n - 1)) % n;
    drawSuggestions();
  } else if (ev.key === 'Enter' || ev.key === 'Tab') {
    choose(ps.index);
  } else if (ev.key === 'Escape') {
    closePathSuggestions();
  } else {
    return false;
  }
  ev.preventDefault();
  ev.stopPropagation();
  return true;
}

export function setupPathRefs() {
  const box = input();
  box?.addEventListener('click', scheduleSuggestions);
  box?.addEventListener('blur', () => setTimeout(() => {
    if (document.activeElement !== input()) closePathSuggestions();
  }, BLUR_CLOSE_MS));
  onEscape(() => {
    if (state.pathSuggest.open) closePathSuggestions();
  });
  onOutsideClick((target) => {
    if (!state.pathSuggest.open || !(target instanceof Node)) return;
    if (!list()?.contains(target) && target !== input()) closePathSuggestions();
  });
}
