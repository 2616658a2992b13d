// The preview column: open files in tabs, each shown by its kind (code with
// its uncommitted line changes, Markdown and notebooks rendered or raw,
// sheets, slides, documents, images), and the selection bar that sends code
// lines to the chat as a reference.
import { state } from '../state.js';
import { byId, el, setHidden } from '../lib/dom.js';
import { provide } from '../lib/plugs.js';
import { gitStatusOf, markActiveRow } from './tree_git.js';
import { renderBreadcrumbs } from './tree_window.js';
import { insertLineReference } from '../chat/path_refs.js';
import { fsFetch } from '../lib/backend.js';
import { readText, writeText, removeKey } from '../lib/store.js';
import { tr, messageText } from '../lib/text.js';
import { revealActiveTab, watchTabStrip } from '../lib/tab_strip.js';
import { isNarrow, setMobilePanel } from '../shell/layout.js';
import { onLanguageApplied } from '../footer/language.js';
import { renderMarkdownNodes, highlightWithin, handleLinkClick } from '../chat/markdown.js';
import {
  cleanPath, displayName, isAtOrBelow, touchesTab, parseStoredTabs, errorKey, sizeTexts, codeRows, diffLines,
  columnLetters, selectionRange, rangeLabel, notebookOutput, notebookLanguage, windowRows,
} from './files_logic.js';

const TABS_KEY = 'vyn.preview.tabs';
const MD_KEY = 'vyn.preview.mdMode';
const NB_KEY = 'vyn.preview.nbMode';
const TEXT_LIMIT = 1000000;
const NB_LIMIT = 52428800;

const P = {
  tabs: [],
  path: '',
  dirty: new Set(),
  mdMode: 'rendered',
  nbMode: 'rendered',
  compact: false,
  cache: null,
  language: '',
  size: 0,
  truncated: false,
  limit: TEXT_LIMIT,
  sheetByPath: new Map(),
  selection: null,
  seq: 0,
  drawSeq: 0,
  signature: null,
  blobUrl: '',
  workspace: '',
  pointer: null,
};
state.preview = P;

const view = () => byId('preview');
const modeOf = (key) => (readText(key) === 'raw' ? 'raw' : 'rendered');

// ------------------------------------------------------------ storage

const tabsKey = (ws) => `${TABS_KEY}::${ws}`;

// The live browser's view switch; until set-up there is no view to put away.
let browser = { setBrowserViewOpen: () => undefined };

export function savePreviewTabs(ws = P.workspace) {
  const id = String(ws ?? '');
  if (!id) return;
  writeText(tabsKey(id), JSON.stringify({ tabs: P.tabs, active: P.path }), 'session');
}

const save = () => savePreviewTabs(String(state.focusedWorkspaceId || ''));

export function restorePreviewTabs(ws) {
  const id = String(ws ?? '');
  P.workspace = id;
  let raw = readText(tabsKey(id), 'session');
  if (raw === null) {
    const bare = readText(TABS_KEY, 'session');
    if (bare !== null) {
      raw = bare;
      removeKey(TABS_KEY, 'session');
      writeText(tabsKey(id), bare, 'session');
    }
  }
  const { tabs, active } = parseStoredTabs(raw ?? '');
  P.tabs = tabs;
  P.path = active;
  P.dirty = new Set();
  state.previewHasFile = tabs.length > 0;
}

/// The outgoing workspace's preview goes: tabs, marks, selection, the shown file.
export function resetPreview() {
  P.tabs = [];
  P.path = '';
  P.dirty = new Set();
  P.cache = null;
  P.language = '';
  P.size = 0;
  P.truncated = false;
  P.seq += 1;
  P.signature = null;
  state.previewHasFile = false;
  hideSelectionBar();
  showEmpty();
}

// ------------------------------------------------------------ tabs

export function renderPreviewTabs() {
  const bar = byId('preview-tabs');
  const panel = byId('preview-panel');
  if (!bar || !panel) return;
  const status = (p) => String(gitStatusOf(p) ?? '');
  const sig = `${P.tabs.map((t) => `${t.path}\t${t.name}\t${status(t.path)}`).join('\n')}\n${P.path}`;
  if (sig === P.signature && bar.childElementCount) {
    revealActiveTab(bar);
    return;
  }
  P.signature = sig;
  panel.classList.toggle('has-file', P.tabs.length > 0);
  state.previewHasFile = P.tabs.length > 0;
  bar.replaceChildren(...P.tabs.map((t) => {
    const active = t.path === P.path;
    const st = status(t.path);
    const tab = el('button', {
      type: 'button', role: 'tab', class: `preview-tab${active ? ' is-active' : ''}${st ? ` git-${st}` : ''}`,
      'aria-selected': active ? 'true' : 'false', title: t.path, 'data-path': t.path,
    });
    tab.append(el('span', { class: 'preview-tab-title', text: t.name }),
      el('span', { class: 'preview-tab-close', role: 'button', 'aria-label': tr('preview.close_tab', { name: t.name }), text: '×' }));
    return tab;
  }));
  revealActiveTab(bar);
}

function afterTabChange() {
  save();
  renderPreviewTabs();
  markActiveRow();
  renderBreadcrumbs();
}

/// Opens `path` in a tab of its own (added at the end) and shows it.
export function openPreview(path) {
  const p = cleanPath(String(path ?? '').trim());
  if (!p) return;
  browser.setBrowserViewOpen(false, { user: true });
  if (!P.tabs.some((t) => t.path === p)) P.tabs.push({ path: p, name: displayName(p) });
  P.path = p;
  afterTabChange();
  if (isNarrow()) setMobilePanel('preview');
  loadPreview(p);
}

export function selectPreviewTab(path) {
  browser.setBrowserViewOpen(false, { user: true });
  if (path === P.path) {
    if (P.dirty.has(path)) loadPreview(path);
    return;
  }
  if (!P.tabs.some((t) => t.path === path)) return;
  P.path = path;
  afterTabChange();
  loadPreview(path);
}

export function closePreviewTab(path) {
  const i = P.tabs.findIndex((t) => t.path === path);
  if (i < 0) return;
  P.tabs.splice(i, 1);
  P.dirty.delete(path);
  if (P.path === path) P.path = P.tabs[i]?.path ?? P.tabs[i - 1]?.path ?? '';
  afterTabChange();
  if (P.path) loadPreview(P.path);
  else {
    P.seq += 1;
    showEmpty();
  }
}

export function closeAllPreviewTabs() {
  P.tabs = [];
  P.path = '';
  P.dirty = new Set();
  P.seq += 1;
  afterTabChange();
  showEmpty();
}

/// Closes every tab on `path` or below it (a deleted entry).
export function closePreviewTabsBelow(path) {
  const p = cleanPath(path);
  for (const t of P.tabs.filter((x) => isAtOrBelow(x.path, p))) closePreviewTab(t.path);
}

/// A renamed file keeps its tab (and stays shown if it was).
export function renamePreviewTab(from, to) {
  const tab = P.tabs.find((t) => t.path === from);
  if (!tab) return;
  tab.path = to;
  tab.name = displayName(to);
  if (P.dirty.delete(from)) P.dirty.add(to);
  if (P.path === from) {
    P.path = to;
    if (P.cache?.path === from) P.cache.path = to;
  }
  afterTabChange();
}

export function markPreviewsDirty(path) {
  const p = cleanPath(path);
  for (const t of P.tabs) if (touchesTab(t.path, p)) P.dirty.add(t.path);
}

// ------------------------------------------------------------ loading

function revokeBlob() {
  if (P.blobUrl) URL.revokeObjectURL(P.blobUrl);
  P.blobUrl = '';
}

function resetView(classes = 'preview') {
  revokeBlob();
  P.drawSeq += 1;
  hideSelectionBar();
  const box = view();
  box.className = classes;
  box.replaceChildren();
  return box;
}

function showEmpty(hint) {
  const box = resetView('preview empty');
  const brand = el('span', { class: 'preview-empty-brand brand-wordmark', 'aria-label': 'Plimo' },
    el('span', { class: 'brand-lead', text: 'Pli' }), el('span', { class: 'brand-tail', text: 'mo' }));
  box.append(el('div', { class: 'preview-empty-inner' }, brand, el('p', { class: 'preview-empty-hint', text: hint || tr('preview.select') })));
  markActiveRow();
}

function showMessage(text) {
  const box = resetView('preview empty');
  box.append(el('div', { class: 'preview-empty-inner' }, el('p', { class: 'preview-empty-hint', text })));
}

const errorMessage = (m) => {
  const key = errorKey(m);
  return key ? tr(key) : messageText(m);
};

async function getJson(route) {
  const res = await fsFetch(route, { method: 'GET', cache: 'no-store' });
  return res.json();
}

/// Loads the active tab's file and its line changes together; an answer
/// that arrives after another tab became active is dropped.
export async function loadPreview(path) {
  const p = String(path ?? '');
  if (!p || p !== P.path) return;
  P.dirty.delete(p);
  const seq = ++P.seq;
  const q = encodeURIComponent(p);
  const [file, diff] = await Promise.all([
    getJson(`/api/fs/file?path=${q}`).catch((err) => ({ error: err?.message || '' })),
    getJson(`/api/fs/diff?path=${q}`).catch(() => null),
  ]);
  if (seq !== P.seq || p !== P.path) return;
  const f = file && typeof file === 'object' && !Array.isArray(file) ? file : { error: '' };
  if (f.error !== undefined && f.error !== null && f.error !== false) {
    showMessage(errorMessage(String(f.error)));
    return;
  }
  const kind = typeof f.kind === 'string' ? f.kind : 'text';
  P.size = Number(f.size) || 0;
  P.truncated = f.truncated === true;
  if (kind === 'image') return showImage(p, seq);
  if (kind === 'binary') return showMessage(tr('preview.binary'));
  if (kind === 'docx') return showDocx(p, f);
  if (kind === 'xlsx') return showSheets(p, f);
  if (kind === 'pptx') return showSlides(p, f);
  const d = diff && typeof diff === 'object' && diff.ok === true && diff.has_diff === true ? diff : null;
  P.language = typeof f.language === 'string' ? f.language : '';
  P.limit = Number(f.limit) > 0 ? Number(f.limit) : /\.ipynb$/i.test(p) ? NB_LIMIT : TEXT_LIMIT;
  P.cache = { path: p, content: typeof f.content === 'string' ? f.content : '', diffMeta: d, kind: null };
  const box = resetView(d ? 'preview has-diff' : 'preview');
  if (d) box.append(diffBar(d));
  if (P.truncated) {
    const s = sizeTexts(P.size, P.limit);
    box.append(el('div', { class: 'preview-trunc-banner', role: 'status', text: tr('preview.preview_note', { size: s.size, limit: s.limit }) }));
  }
  drawBody();
  renderBreadcrumbs();
  return undefined;
}

async function showImage(path, seq) {
  // Fetched with the token header and shown from a blob address, so that the
  // launch token never stands in the page's markup.
  let blob;
  try {
    const res = await fsFetch(`/api/fs/raw?path=${encodeURIComponent(path)}`, { method: 'GET', cache: 'no-store' });
    if (!res.ok) throw new Error((await res.json().catch(() => ({}))).error || `HTTP ${res.status}`);
    blob = await res.blob();
  } catch (err) {
    if (seq === P.seq && path === P.path) showMessage(errorMessage(err?.message || ''));
    return;
  }
  if (seq !== P.seq || path !== P.path) return;
  const box = resetView('preview preview-image');
  P.blobUrl = URL.createObjectURL(blob);
  box.append(el('img', { class: 'preview-img', src: P.blobUrl, alt: '' }));
  P.cache = { path, content: '', diffMeta: null, kind: 'image' };
}

function banner(parts) {
  const text = parts.filter(Boolean).join(' ');
  return text ? el('div', { class: 'preview-trunc-banner', role: 'status', text }) : null;
}

const noteOf = (f) => (typeof f.note === 'string' ? f.note : '');

function showDocx(path, f) {
  const box = resetView('preview');
  const b = (P.truncated || noteOf(f)) ? banner([P.truncated ? tr('preview.text_truncated') : '', noteOf(f)]) : null;
  if (b) box.append(b);
  const content = typeof f.content === 'string' ? f.content : '';
  box.append(markdownBlock(content, 'preview-md-rendered md preview-docx'));
  P.cache = { path, content, diffMeta: null, kind: 'docx' };
  renderBreadcrumbs();
}

function markdownBlock(text, cls) {
  const block = el('div', { class: cls });
  const nodes = renderMarkdownNodes(text);
  if (typeof nodes === 'string') block.textContent = text;
  else block.append(nodes);
  highlightWithin(block);
  return block;
}

// ------------------------------------------------------------ the diff bar and modes

function diffBar(d) {
  const { added, deleted } = diffLines(d);
  let removed = 0;
  for (const list of deleted.values()) removed += list.length;
  const changed = added.size > 0 || removed > 0;
  const bar = el('div', { class: 'preview-diff-bar' });
  const status = typeof d.status === 'string' ? d.status : '';
  bar.append(el('span', { class: 'preview-diff-status', text: status + (changed ? ` · +${added.size} −${removed}` : '') }));
  if (changed) {
    const btn = el('button', { type: 'button', class: 'diff-compact-btn', title: tr('diff.compact_title') });
    const label = () => {
      btn.textContent = tr(P.compact ? 'diff.show_all' : 'diff.compact');
      btn.classList.toggle('is-active', P.compact);
    };
    label();
    btn.addEventListener('click', () => {
      P.compact = !P.compact;
      label();
      drawBody();
    });
    bar.append(btn);
  }
  if (!status && !changed) bar.classList.add('hidden');
  return bar;
}

function modeBar(kind, mode) {
  const nb = kind === 'nb';
  const bar = el('div', { class: nb ? 'preview-md-bar preview-nb-bar' : 'preview-md-bar' });
  bar.append(el('span', { class: 'preview-md-name', text: displayName(P.cache.path) }));
  const group = el('div', { class: 'preview-md-toggle', role: 'group', 'aria-label': tr(nb ? 'preview.notebook_view' : 'preview.markdown_view') });
  for (const [m, key] of [['rendered', nb ? 'preview.notebook' : 'preview.rendered'], ['raw', 'preview.raw']]) {
    const b = el('button', { type: 'button', 'data-mode': m, class: m === mode ? 'is-active' : '', text: tr(key) });
    b.addEventListener('click', () => {
      if (nb) {
        P.nbMode = m;
        writeText(NB_KEY, m);
      } else {
        P.mdMode = m;
        writeText(MD_KEY, m);
      }
      drawBody();
    });
    group.append(b);
  }
  bar.append(group);
  return bar;
}

function ensureModeBar(box, kind, mode) {
  const nb = kind === 'nb';
  const existing = box.querySelector(':scope > .preview-md-bar');
  if (existing && existing.classList.contains('preview-nb-bar') === nb) {
    for (const b of existing.querySelectorAll('[data-mode]')) b.classList.toggle('is-active', b.dataset.mode === mode);
    return;
  }
  existing?.remove();
  const bar = modeBar(kind, mode);
  const anchor = box.querySelector(':scope > .preview-diff-bar, :scope > .preview-trunc-banner');
  if (anchor) anchor.after(bar);
  else box.prepend(bar);
}

/// Draws the cached file's body by its type (also after a mode or compact press).
function drawBody() {
  const c = P.cache;
  const box = view();
  if (!c || c.kind) return;
  hideSelectionBar();
  P.drawSeq += 1;
  for (const old of box.querySelectorAll(':scope > .code-view, :scope > .preview-md-rendered, :scope > .preview-nb-rendered, :scope > pre.raw-preview')) old.remove();
  if (/\.md$/i.test(c.path)) {
    ensureModeBar(box, 'md', P.mdMode);
    if (P.mdMode === 'rendered') box.append(markdownBlock(c.content, 'preview-md-rendered md'));
    else box.append(codeView(c.content, 'markdown', c.diffMeta));
  } else if (/\.ipynb$/i.test(c.path)) {
    ensureModeBar(box, 'nb', P.nbMode);
    if (P.nbMode === 'rendered') box.append(notebookView(c.content));
    else box.append(codeView(c.content, 'json', c.diffMeta));
  } else {
    box.querySelector(':scope > .preview-md-bar')?.remove();
    box.append(codeView(c.content, P.language, c.diffMeta));
  }
  const cv = shownCode();
  if (cv) drawCode(cv);
}

// ------------------------------------------------------------ code view

function highlighter(language) {
  const hljs = window.hljs;
  if (!language || !hljs || typeof hljs.highlight !== 'function' || typeof hljs.getLanguage !== 'function') return null;
  if (!hljs.getLanguage(language)) return null;
  return (line) => {
    try {
      return hljs.highlight(line, { language, ignoreIllegals: true }).value;
    } catch {
      return null;
    }
  };
}

function lineRow(row, lines, colour) {
  if (row.gap !== undefined) {
    const label = tr('preview.gap_lines', { n: row.gap });
    const div = el('div', { class: 'code-line code-gap', 'data-line': '' });
    div.append(el('span', { class: 'code-mark' }), el('span', { class: 'code-ln', 'data-label': label }), el('span', { class: 'code-lc' }));
    return div;
  }
  const del = row.del !== undefined;
  const text = rowText(row, lines);
  const div = el('div', del ? { class: 'code-line is-del' } : { class: row.add ? 'code-line is-add' : 'code-line', 'data-line': String(row.line) });
  const mark = del ? '−' : row.add ? '+' : '';
  const code = el('code');
  const html = !del && colour && text ? colour(text) : null;
  if (html !== null && html !== undefined) code.innerHTML = html;
  else code.textContent = text === '' ? '\u00a0' : text;
  if (text === '') code.textContent = '\u00a0';
  div.append(el('span', { class: 'code-mark', 'data-mark': mark }), el('span', del ? { class: 'code-ln' } : { class: 'code-ln', 'data-line': String(row.line) }),
    el('span', { class: 'code-lc' }, code));
  return div;
}

const rowText = (row, lines) => (row.del !== undefined ? row.del : row.gap !== undefined ? '' : lines[row.line - 1] ?? '');

// The code view keeps its rows as data and draws only those in view, a few
// dozen either side, between two pads as tall as the rows above and below
// (every row is one line high: lines never wrap). Scrolling or resizing
// draws the rows reached and drops the others, so a long file costs what a
// short one does. The rows holding a selection's ends stay drawn wherever
// they are (out of the flow, at their own place), so that the selection
// lives on while it is scrolled away; copying and the line range read the
// rows between its ends from the data.
const CODE_OVERSCAN = 16;
// 12.5 px type at a line height of 1.55, until a drawn row says otherwise.
const CODE_ROW_PX = 19.375;

function codeView(content, language, diff) {
  const lines = content.split('\n');
  const rows = codeRows(lines.length, diff, P.compact);
  const box = el('div', { class: language ? `code-view language-${language.replace(/[^\w-]/g, '')}` : 'code-view' });
  const head = el('div', { class: 'code-pad', 'aria-hidden': 'true' });
  const tail = el('div', { class: 'code-pad', 'aria-hidden': 'true' });
  box.append(head, tail);
  box.__code = {
    box, head, tail, rows, lines, colour: highlighter(language), drawn: new Map(), pinned: new Set(), rowPx: 0, width: 0, queued: false,
  };
  return box;
}

const shownCode = () => {
  const box = view()?.querySelector(':scope > .code-view');
  return box?.__code ?? null;
};

function scheduleCodeDraw() {
  const cv = shownCode();
  if (!cv || cv.queued) return;
  cv.queued = true;
  requestAnimationFrame(() => {
    cv.queued = false;
    drawCode(cv);
  });
}

/// Draws the rows in view of the code view `cv` (and its pinned ones).
function drawCode(cv) {
  const { box, head, tail, rows, drawn } = cv;
  const scroller = view();
  if (!box.isConnected || !scroller) return;
  const rowPx = cv.rowPx || CODE_ROW_PX;
  const top = scroller.scrollTop - (head.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop);
  let [first, last] = windowRows(top, scroller.clientHeight || 600, rows.length, rowPx, CODE_OVERSCAN);
  // A jump far away (the scroll bar dragged, the end key) draws the lines in
  // view in this frame and those around them in the next, so that no frame
  // makes more than about a view of lines.
  let missing = 0;
  for (let i = first; i <= last; i += 1) if (!drawn.has(i)) missing += 1;
  if (missing > CODE_OVERSCAN * 3) {
    [first, last] = windowRows(top, scroller.clientHeight || 600, rows.length, rowPx, 1);
    scheduleCodeDraw();
  }
  for (const [i, row] of drawn) {
    if ((i >= first && i <= last) || cv.pinned.has(i)) continue;
    row.remove();
    drawn.delete(i);
  }
  const want = [...cv.pinned].filter((i) => i < first && i < rows.length);
  for (let i = first; i <= last; i += 1) want.push(i);
  for (const i of cv.pinned) if (i > last && i < rows.length) want.push(i);
  want.sort((a, b) => a - b);
  // Drawn rows stay where they are (moving one would lose a selection that
  // ends in it); new ones go in before the first drawn row that follows them.
  let next = head.nextElementSibling;
  let frag = null;
  const flush = () => {
    if (frag) box.insertBefore(frag, next);
    frag = null;
  };
  for (const i of want) {
    while (next !== tail && next.__index < i) {
      flush();
      next = next.nextElementSibling;
    }
    if (next !== tail && next.__index === i) continue;
    const row = lineRow(rows[i], cv.lines, cv.colour);
    row.__index = i;
    drawn.set(i, row);
    if (!frag) frag = document.createDocumentFragment();
    frag.append(row);
  }
  flush();
  head.style.height = `${first * rowPx}px`;
  tail.style.height = `${Math.max(0, rows.length - 1 - last) * rowPx}px`;
  for (const [i, row] of drawn) {
    const away = i < first || i > last;
    row.classList.toggle('is-pinned', away);
    row.style.top = away ? `${head.offsetTop + i * rowPx}px` : '';
  }
  if (!cv.rowPx) {
    const probe = drawn.get(first);
    const h = probe ? probe.getBoundingClientRect().height : 0;
    if (h > 0) {
      cv.rowPx = h;
      if (Math.abs(h - rowPx) > 0.01) drawCode(cv);
    }
  }
  // The view is as wide as the widest line drawn so far, so that its width
  // does not jump back as narrower lines scroll in.
  const width = box.scrollWidth;
  if (width > cv.width) {
    cv.width = width;
    box.style.minWidth = `${width}px`;
  }
  box.dataset.complete = '1';
}

/// The rows of `cv` from the one holding the start of `range` to the one
/// holding its end, as indices; an end outside every row counts as the
/// view's first (last) row when the range takes in the pad above (below),
/// else as the first (last) drawn row it touches. Null when it touches none.
function rangeRows(range, cv) {
  if (!range.intersectsNode(cv.box)) return null;
  const indexOf = (node) => {
    const row = lineOf(node);
    return row && cv.drawn.get(row.__index) === row ? row.__index : -1;
  };
  const touched = [...cv.drawn].filter(([, row]) => range.intersectsNode(row)).map(([i]) => i);
  let lo = indexOf(range.startContainer);
  let hi = indexOf(range.endContainer);
  if (lo < 0) lo = range.intersectsNode(cv.head) ? 0 : Math.min(...touched);
  if (hi < 0) hi = range.intersectsNode(cv.tail) ? cv.rows.length - 1 : Math.max(...touched);
  if (!Number.isFinite(lo) || !Number.isFinite(hi)) return null;
  return lo <= hi ? [lo, hi] : [hi, lo];
}

/// The selection's ends stay drawn while it lasts.
function pinSelection() {
  const cv = shownCode();
  if (!cv) return;
  const sel = window.getSelection();
  const pins = new Set();
  if (sel && !sel.isCollapsed && sel.rangeCount > 0) {
    for (const node of [sel.anchorNode, sel.focusNode]) {
      const row = lineOf(node);
      if (row && cv.drawn.get(row.__index) === row) pins.add(row.__index);
    }
  }
  const same = pins.size === cv.pinned.size && [...pins].every((i) => cv.pinned.has(i));
  if (same) return;
  cv.pinned = pins;
  scheduleCodeDraw();
}

// ------------------------------------------------------------ notebook

function notebookView(content) {
  const box = el('div', { class: 'preview-nb-rendered' });
  let nb;
  try {
    nb = JSON.parse(content);
  } catch (err) {
    box.append(el('div', { class: 'nb-parse-error', text: `${tr('preview.invalid_nb')}: ${err?.message || ''}` }));
    return box;
  }
  const cells = nb && typeof nb === 'object' && Array.isArray(nb.cells) ? nb.cells : [];
  if (!cells.length) {
    box.append(el('div', { class: 'nb-empty', text: tr('misc.list_empty') }));
    return box;
  }
  const lang = notebookLanguage(nb);
  const join = (v) => (Array.isArray(v) ? v.map((x) => (typeof x === 'string' ? x : String(x ?? ''))).join('') : typeof v === 'string' ? v : '');
  cells.forEach((cell, index) => {
    const c = cell && typeof cell === 'object' ? cell : {};
    const type = typeof c.cell_type === 'string' ? c.cell_type : 'unknown';
    const section = el('section', { class: `nb-cell nb-cell-${type.replace(/[^\w-]/g, '')}`, 'data-cell': String(index) });
    let head = type;
    if (type === 'code') head = Number.isInteger(c.execution_count) ? `In [${c.execution_count}]:` : 'In [ ]:';
    else if (type === 'markdown') head = tr('preview.markdown');
    section.append(el('div', { class: 'nb-cell-head', text: head }));
    const src = join(c.source);
    if (type === 'markdown') section.append(markdownBlock(src, 'nb-md md'));
    else if (type === 'code') {
      const code = el('code', { class: `language-${lang.replace(/[^\w-]/g, '')}`, text: src });
      const pre = el('pre', { class: 'nb-code' }, code);
      highlightWithin(pre);
      section.append(pre);
      const outs = Array.isArray(c.outputs) ? c.outputs : [];
      if (outs.length) {
        const box2 = el('div', { class: 'nb-outputs' });
        for (const o of outs) {
          const shown = notebookOutput(o);
          if (!shown) continue;
          if (shown.kind === 'img') box2.append(el('img', { class: 'nb-out-img', src: shown.src, alt: '' }));
          else if (shown.kind === 'meta') box2.append(el('div', { class: 'nb-out-meta', text: shown.text }));
          else box2.append(el('pre', { class: shown.cls ? `nb-out-text ${shown.cls}` : 'nb-out-text', text: shown.text }));
        }
        section.append(box2);
      }
    } else section.append(el('pre', { class: 'nb-code', text: src }));
    box.append(section);
  });
  return box;
}

// ------------------------------------------------------------ sheets and slides

function showSheets(path, f) {
  const box = resetView('preview preview-xlsx');
  const sheets = Array.isArray(f.sheets) ? f.sheets.filter((s) => s && typeof s === 'object') : [];
  if (noteOf(f) || P.truncated) {
    const rows = Number(f.preview_rows) || 200;
    const cols = Number(f.preview_cols) || 40;
    box.append(banner([tr('preview.sheet_limited', { rows, cols }), noteOf(f)]));
  }
  P.cache = { path, content: '', diffMeta: null, kind: 'xlsx', sheets };
  if (!sheets.length) {
    box.append(el('div', { class: 'xlsx-empty', text: tr('misc.list_empty') }));
    return;
  }
  const tabs = el('div', { class: 'xlsx-tabs', role: 'tablist' });
  const stage = el('div', { class: 'xlsx-stage' });
  sheets.forEach((s, i) => {
    const name = typeof s.name === 'string' && s.name ? s.name : tr('preview.sheet', { n: i + 1 });
    const b = el('button', { type: 'button', role: 'tab', class: 'xlsx-tab', 'data-index': String(i), text: name });
    b.addEventListener('click', () => showSheet(i));
    tabs.append(b);
  });
  box.append(tabs, stage);
  const remembered = P.sheetByPath.get(path);
  const at = sheets.findIndex((s) => s.name === remembered);
  const showSheet = (index) => {
    const i = Math.max(0, Math.min(sheets.length - 1, index));
    const s = sheets[i];
    P.sheetByPath.set(path, typeof s.name === 'string' ? s.name : '');
    for (const t of tabs.children) {
      const on = Number(t.dataset.index) === i;
      t.classList.toggle('is-active', on);
      t.setAttribute('aria-selected', on ? 'true' : 'false');
    }
    stage.replaceChildren(sheetTable(s));
  };
  showSheet(at >= 0 ? at : 0);
}

function sheetTable(s) {
  const rows = Array.isArray(s.rows) ? s.rows.map((r) => (Array.isArray(r) ? r : [])) : [];
  if (!rows.length) return el('div', { class: 'xlsx-empty', text: tr('misc.list_empty') });
  const width = Math.max(0, ...rows.map((r) => r.length));
  const table = el('table', { class: 'xlsx-table' });
  const head = el('tr', {}, el('th', { class: 'xlsx-corner' }));
  for (let c = 1; c <= width; c += 1) head.append(el('th', { text: columnLetters(c) }));
  const thead = el('thead', {}, head);
  const tbody = el('tbody');
  rows.forEach((r, i) => {
    const tr_ = el('tr', {}, el('th', { class: 'xlsx-rowhead', text: String(i + 1) }));
    for (let c = 0; c < width; c += 1) {
      const v = r[c];
      tr_.append(el('td', { text: v === null || v === undefined ? '' : typeof v === 'object' ? JSON.stringify(v) : String(v) }));
    }
    tbody.append(tr_);
  });
  table.append(thead, tbody);
  const wrap = el('div', {}, el('div', { class: 'xlsx-scroll' }, table));
  if (s.truncated === true) {
    wrap.append(el('div', { class: 'xlsx-sheet-note', text: tr('preview.sheet_truncated', { rows: Number(s.shown_rows) || rows.length }) }));
  }
  return wrap;
}

function showSlides(path, f) {
  const box = resetView('preview preview-pptx');
  const slides = Array.isArray(f.slides) ? f.slides.filter((s) => s && typeof s === 'object') : [];
  if (noteOf(f) || P.truncated) box.append(banner([P.truncated ? tr('preview.trunc_slide') : '', noteOf(f)]));
  P.cache = { path, content: '', diffMeta: null, kind: 'pptx', slides };
  if (!slides.length) {
    box.append(el('div', { class: 'pptx-empty', text: tr('misc.list_empty') }));
    return;
  }
  const chips = el('div', { class: 'pptx-chips', role: 'tablist' });
  const stage = el('div', { class: 'pptx-stage' });
  const indexOf = (s, i) => (Number.isFinite(Number(s.index)) && s.index !== null && s.index !== '' ? String(s.index) : String(i + 1));
  const showSlide = (i) => {
    const s = slides[i];
    const idx = indexOf(s, i);
    for (const c of chips.children) {
      const on = Number(c.dataset.pos) === i;
      c.classList.toggle('is-active', on);
      c.setAttribute('aria-selected', on ? 'true' : 'false');
    }
    const text = typeof s.text === 'string' ? s.text.trim() : '';
    const section = el('section', { class: 'pptx-slide' },
      el('div', { class: 'pptx-slide-title', text: tr('preview.slide_num', { index: idx }) }),
      el('div', { class: 'pptx-slide-text', text: text || tr('preview.empty_slide') }));
    if (s.truncated === true) section.append(el('div', { class: 'pptx-slide-note', text: tr('preview.slide_truncated') }));
    stage.replaceChildren(section);
  };
  slides.forEach((s, i) => {
    const idx = indexOf(s, i);
    const chip = el('button', { type: 'button', role: 'tab', class: 'pptx-chip', 'data-pos': String(i), title: tr('preview.slide_num', { index: idx }), text: idx });
    chip.addEventListener('click', () => showSlide(i));
    chips.append(chip);
  });
  box.append(chips, stage);
  showSlide(0);
}

// ------------------------------------------------------------ selection and copying

function lineOf(node) {
  const n = node?.nodeType === 1 ? node : node?.parentElement;
  return n?.closest?.('.code-line') ?? null;
}

function currentSelection() {
  const sel = window.getSelection();
  const box = view();
  if (!sel || sel.isCollapsed || sel.rangeCount === 0 || !P.path) return null;
  const range = sel.getRangeAt(0);
  if (!box.contains(range.startContainer) || !box.contains(range.endContainer)) return null;
  const cv = shownCode();
  if (!cv || !sel.toString().trim()) return null;
  const lineAt = (i) => {
    const row = cv.rows[i];
    return row && row.line !== undefined ? row.line : 0;
  };
  const numOf = (node) => {
    const row = lineOf(node);
    return row && cv.drawn.get(row.__index) === row ? lineAt(row.__index) : 0;
  };
  const span = rangeRows(range, cv);
  const touched = [];
  if (span) {
    let i = span[0];
    while (i <= span[1] && !lineAt(i)) i += 1;
    let j = span[1];
    while (j >= i && !lineAt(j)) j -= 1;
    if (i <= j) touched.push(lineAt(i), lineAt(j));
  }
  const r = selectionRange(numOf(range.startContainer), numOf(range.endContainer), touched);
  return r ? { path: P.path, start: r.start, end: r.end, text: sel.toString() } : null;
}

function hideSelectionBar() {
  P.selection = null;
  setHidden(byId('selection-bar'), true);
}

function placeBar(bar, point) {
  const panel = byId('preview-panel').getBoundingClientRect();
  const w = bar.offsetWidth;
  const h = bar.offsetHeight;
  let x;
  let y;
  if (point) {
    x = point.x - w / 2;
    y = point.y - 12 - h;
  } else {
    const rects = window.getSelection()?.getRangeAt(0)?.getClientRects();
    const last = rects && rects.length ? rects[rects.length - 1] : null;
    const px = last ? last.left + last.width / 2 : panel.left + panel.width / 2;
    const py = last ? last.top : panel.top + panel.height / 2;
    x = px - w / 2;
    y = py - 12 - h;
  }
  x = Math.max(panel.left + 8, Math.min(x, panel.right - 8 - w));
  y = Math.max(panel.top + 8, Math.min(y, panel.bottom - 8 - h));
  if (point && point.y + 16 + h <= panel.bottom - 8) y = point.y + 16;
  bar.style.left = `${x - panel.left}px`;
  bar.style.top = `${y - panel.top}px`;
}

function showSelectionBar(point) {
  const bar = byId('selection-bar');
  const s = currentSelection();
  if (!bar || !s) {
    hideSelectionBar();
    return;
  }
  P.selection = s;
  const label = byId('preview-sel-label');
  label.textContent = `${displayName(s.path)} · ${rangeLabel(s.start, s.end)}`;
  label.title = s.path;
  setHidden(bar, false);
  placeBar(bar, point);
}

function onCopy(ev) {
  const sel = window.getSelection();
  const cv = shownCode();
  if (!sel || sel.isCollapsed || !cv || sel.rangeCount === 0) return;
  const span = rangeRows(sel.getRangeAt(0), cv);
  if (!span) return;
  const out = [];
  for (let i = span[0]; i <= span[1]; i += 1) {
    const row = cv.rows[i];
    if (row.gap === undefined) out.push(rowText(row, cv.lines));
  }
  if (!out.length) return;
  ev.clipboardData?.setData('text/plain', out.join('\n'));
  ev.preventDefault();
}

function wireSelection() {
  const box = view();
  const bar = byId('selection-bar');
  const btn = byId('preview-sel-to-chat');
  box.addEventListener('mouseup', (ev) => {
    P.pointer = { x: ev.clientX, y: ev.clientY };
    setTimeout(() => showSelectionBar(P.pointer), 0);
  });
  box.addEventListener('scroll', () => {
    scheduleCodeDraw();
    if (P.selection && !bar.classList.contains('hidden')) placeBar(bar, null);
  }, { passive: true });
  new ResizeObserver(() => scheduleCodeDraw()).observe(box);
  box.addEventListener('copy', onCopy);
  btn.addEventListener('mousedown', (ev) => ev.preventDefault());
  btn.addEventListener('click', () => {
    const s = P.selection;
    if (!s) return;
    insertLineReference(s.path, s.start, s.end);
    hideSelectionBar();
    window.getSelection()?.removeAllRanges();
  });
  document.addEventListener('selectionchange', () => {
    pinSelection();
    if (!P.selection) return;
    const sel = window.getSelection();
    if (bar.matches(':hover')) return;
    if (!sel || sel.isCollapsed || sel.rangeCount === 0 || !box.contains(sel.getRangeAt(0).commonAncestorContainer)) hideSelectionBar();
  });
  document.addEventListener('mousedown', (ev) => {
    if (bar.contains(ev.target)) return;
    setTimeout(() => {
      if (P.selection && !currentSelection()) hideSelectionBar();
    }, 0);
  });
}

// ------------------------------------------------------------ setup

/// The shown file read again if the agent changed it since it was read.
export function reloadActivePreviewIfDirty() {
  if (P.path && P.dirty.has(P.path)) loadPreview(P.path);
}

/// The path of the file shown ('' for none).
export const previewPath = () => P.path;

/// The shown file read again (a switch's bind, a folder found gone or back).
export function reloadActivePreview() {
  if (P.path) loadPreview(P.path);
  else showEmpty();
}

/// `browser.setBrowserViewOpen(open, { user })` is the live browser's, built
/// on this concern: a file opened by the user puts the browser view away.
export function setupPreview({ browser: browserOps }) {
  browser = { setBrowserViewOpen: browserOps.setBrowserViewOpen };
  P.mdMode = modeOf(MD_KEY);
  P.nbMode = modeOf(NB_KEY);
  showEmpty();
  renderPreviewTabs();
  watchTabStrip(byId('preview-tabs'));
  byId('preview-tabs')?.addEventListener('click', (ev) => {
    const tab = ev.target.closest('.preview-tab');
    if (!tab) return;
    if (ev.target.closest('.preview-tab-close')) closePreviewTab(tab.dataset.path);
    else selectPreviewTab(tab.dataset.path);
  });
  byId('preview-tabs')?.addEventListener('auxclick', (ev) => {
    const tab = ev.target.closest('.preview-tab');
    if (tab && ev.button === 1) {
      ev.preventDefault();
      closePreviewTab(tab.dataset.path);
    }
  });
  view()?.addEventListener('click', (ev) => {
    const link = ev.target.closest?.('.md a[href]');
    if (link) handleLinkClick(ev, link);
  });
  wireSelection();
  onLanguageApplied('preview', () => {
    P.signature = null;
    renderPreviewTabs();
    if (P.path) loadPreview(P.path);
    else showEmpty();
  });
  provide('openPreview', openPreview);
  provide('closeAllPreviewTabs', closeAllPreviewTabs);
  provide('loadPreview', loadPreview);
}
