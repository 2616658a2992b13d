// The terminal dock under the preview: one emulator widget per terminal
// session of the focused workspace, the sessions the agent's terminal tools
// use too. The user watches them, types into them (passwords the agent must
// not see) and opens shells; output and state come as UI messages, typing,
// resizes, new shells and kills go out as UI commands.
import { state } from '../state.js';
import { byId, el, setHidden } from '../lib/dom.js';
import { tr } from '../lib/text.js';
import { on } from '../lib/dispatch.js';
import { provide } from '../lib/plugs.js';
import { readText, writeText } from '../lib/store.js';
import { sendCommand } from '../net/transport.js';
import { onThemeApplied } from '../footer/theme.js';
import { onLanguageApplied } from '../footer/language.js';
import { onColumnsApplied } from '../shell/layout.js';
import { onEscape } from '../shell/dismiss.js';
import { closeRunMenus } from '../chat/aids.js';
import {
  base64ToBytes, inputPieces, inFocusedWorkspace, mergedSession, isDismissal, badgeText, tabSignature, widgetOptions,
  OutputQueue, PALETTES, terminalTitleText, ExitMarkFilter,
} from './terminal_logic.js';

const HIDDEN_KEY = 'vyn.terminal.hidden';
const trimmed = (v) => (typeof v === 'string' ? v.trim() : '');

state.terminal = { expanded: false, userCollapsed: false, activeId: '', sessions: new Map(), terms: new Map(), collapsedUnread: 0 };
state.terminalHidden = false;
const T = state.terminal;
let tabsSignature = null;
// The live browser's view switch; until set-up there is no view to put away.
let browser = { setBrowserViewOpen: () => undefined };
let barSignature = null;

const focused = () => trimmed(state.focusedWorkspaceId);
const isDark = () => document.documentElement.getAttribute('data-theme') === 'dark';
const nextFrame = (fn) => (typeof requestAnimationFrame === 'function' ? requestAnimationFrame(fn) : setTimeout(fn, 0));
const ownSessions = () => [...T.sessions].filter(([, s]) => inFocusedWorkspace(s.workspace_id, focused()));
const workspaceOf = (id) => trimmed(T.sessions.get(id)?.workspace_id) || focused();

// A dock that opens with no terminal of its workspace starts one shell. The
// backend's list says what the workspace has: a dock opened before it came
// waits for it, and one shell asked for is not asked for again until it is
// seen or the dock closes.
const S = { listSeen: false, startOut: false, startWhenListed: false };

function startShell() {
  S.startOut = true;
  sendCommand({ type: 'terminal_start', title: '', workspace_id: focused() });
}

function startShellIfNone() {
  if (!T.expanded || S.startOut || ownSessions().length) return;
  if (!S.listSeen) {
    S.startWhenListed = true;
    return;
  }
  startShell();
}

function sendInput(id, data) {
  const ws = workspaceOf(id);
  for (const piece of inputPieces(data)) sendCommand({ type: 'terminal_input', session_id: id, data_b64: piece, workspace_id: ws });
}

// ------------------------------------------------------------- widgets

function ensureWidget(id) {
  const known = T.terms.get(id);
  if (known && !known.disposed) return known;
  const screens = byId('terminal-screens');
  const Terminal = window.Terminal;
  if (!screens || typeof Terminal !== 'function') return null;
  const screen = el('div', { class: 'terminal-screen', 'data-session-id': id });
  screens.appendChild(screen);
  const term = new Terminal(widgetOptions(isDark()));
  let fit = null;
  const Fit = window.FitAddon?.FitAddon;
  if (typeof Fit === 'function') {
    fit = new Fit();
    term.loadAddon(fit);
  }
  term.open(screen);
  term.onData((data) => sendInput(id, data));
  // Escape leaves the widget for the composer instead of reaching the shell.
  term.attachCustomKeyEventHandler((ev) => {
    if (ev.type === 'keydown' && ev.key === 'Escape' && T.expanded && T.activeId === id) {
      leaveWidget();
      return false;
    }
    return true;
  });
  const entry = {
    term, fit, el: screen, disposed: false, lastCols: 0, lastRows: 0,
    pending: 0, out: new OutputQueue(QUEUE_MAX, WRITE_PIECE), drainSoon: false, utf8: null,
  };
  T.terms.set(id, entry);
  return entry;
}

function disposeWidget(id) {
  const entry = T.terms.get(id);
  if (!entry) return;
  entry.disposed = true;
  try {
    entry.term.dispose();
  } catch { /* already gone */ }
  entry.el.remove();
  T.terms.delete(id);
}

function leaveWidget() {
  T.terms.get(T.activeId)?.term.blur();
  byId('composer-input')?.focus();
}

export function fitActiveTerminal() {
  const entry = T.terms.get(T.activeId);
  if (!entry || !entry.fit || !T.expanded || state.terminalHidden) return;
  try {
    entry.fit.fit();
  } catch {
    return;
  }
  const { cols, rows } = entry.term;
  if (!cols || !rows || (cols === entry.lastCols && rows === entry.lastRows)) return;
  entry.lastCols = cols;
  entry.lastRows = rows;
  sendCommand({ type: 'terminal_resize', session_id: T.activeId, cols, rows, workspace_id: workspaceOf(T.activeId) });
}

export function applyTerminalTheme(dark) {
  const theme = dark ? PALETTES.dark : PALETTES.light;
  for (const entry of T.terms.values()) {
    if (!entry.disposed) entry.term.options.theme = { ...theme };
  }
}

// The widget parses what it is given a little per frame and throws away
// whatever waits beyond its own mark, the newest output included. Output
// therefore waits in the session's queue while the widget is more than
// WIDGET_AHEAD_MAX behind, and when even the queue is full its oldest chunks
// go (OutputQueue). Streaming output comes as many small messages, often a
// burst of them in one task; the queue gathers them and hands them to the
// widget on the next task in pieces of WRITE_PIECE bytes: few writes, not
// one per message, and each small enough that the widget's parse of it stays
// a few milliseconds, so that it can pause for drawing between pieces.
const WIDGET_AHEAD_MAX = 4 * 1048576;
const QUEUE_MAX = 8 * 1048576;
const WRITE_PIECE = 4096;
// How long output that may begin an exit mark waits for the rest of it.
const MARK_HOLD_MS = 120;

function feed(entry, bytes) {
  entry.pending += bytes.length;
  const done = () => {
    entry.pending -= bytes.length;
    if (entry.pending <= WIDGET_AHEAD_MAX / 4) drain(entry);
  };
  try {
    entry.term.write(bytes, done);
  } catch {
    // A widget that takes text only; pieces may cut a character, so the
    // decoder carries an unfinished one over to the next piece.
    entry.utf8 ??= new TextDecoder('utf-8');
    try {
      entry.term.write(entry.utf8.decode(bytes, { stream: true }), done);
    } catch (err) {
      entry.pending -= bytes.length;
      console.warn('[terminal] output dropped:', String(err?.message ?? err));
    }
  }
}

function drain(entry) {
  if (entry.disposed) return;
  while (entry.pending <= WIDGET_AHEAD_MAX) {
    const piece = entry.out.take();
    if (!piece) break;
    feed(entry, piece);
  }
  if (entry.out.dropped) {
    console.warn(`[terminal] ${entry.out.dropped} bytes of output skipped: the widget is behind`);
    entry.out.dropped = 0;
  }
}

function writeBytes(entry, bytes) {
  entry.out.push(bytes);
  if (entry.drainSoon || entry.pending > WIDGET_AHEAD_MAX) return;
  entry.drainSoon = true;
  setTimeout(() => {
    entry.drainSoon = false;
    drain(entry);
  }, 0);
}

/// Empties the widget (and what waits for it) before a fresh copy of the
/// session's output. The widget parses in order, so the reset waits for
/// what it was already given.
function resetWidget(entry) {
  entry.marks?.reset();
  clearTimeout(entry.marksFlush);
  entry.out.clear();
  entry.utf8 = null;
  entry.term.write('', () => entry.term.reset());
}

function writeOutput(id, b64, scrollback) {
  const entry = ensureWidget(id);
  if (!entry) return;
  const bytes = base64ToBytes(b64);
  if (!bytes) {
    console.warn('[terminal] output of', id.slice(0, 80), 'is not base64');
    return;
  }
  // The agent's exit marks are the backend's business, not the user's.
  entry.marks ??= new ExitMarkFilter();
  const shown = entry.marks.push(bytes);
  if (shown.length) writeBytes(entry, shown);
  clearTimeout(entry.marksFlush);
  if (entry.marks.held) {
    entry.marksFlush = setTimeout(() => {
      if (!entry.disposed) writeBytes(entry, entry.marks.flush());
    }, MARK_HOLD_MS);
  }
  if (scrollback) return;
  const s = T.sessions.get(id);
  if (s && id !== T.activeId && !s.unread) {
    s.unread = true;
    renderTabs();
  }
  if (!T.expanded) {
    T.collapsedUnread += 1;
    renderBar();
  }
}

// -------------------------------------------------------------- drawing

function renderTabs() {
  const sig = tabSignature(T.sessions, T.activeId, focused());
  if (sig === tabsSignature) return;
  tabsSignature = sig;
  const host = byId('terminal-tabs');
  if (!host) return;
  const frag = document.createDocumentFragment();
  for (const [id, s] of ownSessions()) {
    const active = id === T.activeId;
    const tab = el('button', {
      type: 'button', role: 'tab', class: `terminal-tab${active ? ' is-active' : ''}${s.running ? '' : ' is-exited'}`,
      'data-session-id': id, 'aria-selected': active ? 'true' : 'false',
    }, el('span', { class: 'terminal-tab-title', text: terminalTitleText(s.title, id, tr) }));
    if (s.unread && !active) tab.appendChild(el('span', { class: 'terminal-tab-badge', 'aria-hidden': 'true' }));
    if (!s.running && s.exit_code !== null && s.exit_code !== undefined) {
      tab.appendChild(el('span', { class: 'terminal-tab-exit', text: `↵${s.exit_code}` }));
    }
    const close = el('span', { class: 'terminal-tab-close', role: 'button', title: tr('terminal.kill'), 'aria-label': tr('terminal.kill'), text: '×' });
    close.addEventListener('click', (ev) => {
      ev.stopPropagation();
      sendCommand({ type: 'terminal_kill', session_id: id, workspace_id: workspaceOf(id) });
    });
    tab.appendChild(close);
    tab.addEventListener('click', () => {
      setTerminalDockOpen(true, true);
      selectTerminalSession(id);
    });
    frag.appendChild(tab);
  }
  host.replaceChildren(frag);
}

// Drawn again only when its text changes: output while the dock is closed
// redraws it per message, and past "99+" nothing changes.
function renderBar() {
  const own = ownSessions();
  const parts = [];
  const active = T.sessions.get(T.activeId);
  if (active && inFocusedWorkspace(active.workspace_id, focused())) parts.push(terminalTitleText(active.title, T.activeId, tr));
  if (own.length) {
    const running = own.filter(([, s]) => s.running).length;
    parts.push(running ? tr('terminal.running', { n: running }) : tr('terminal.tabs', { n: own.length }));
  }
  const text = parts.join(' · ');
  const show = !T.expanded && T.collapsedUnread > 0;
  const count = show ? badgeText(T.collapsedUnread) : '';
  const meta = byId('terminal-bar-meta');
  const badge = byId('terminal-bar-badge');
  const sig = JSON.stringify([text, show, count, Boolean(meta), Boolean(badge)]);
  if (sig === barSignature) return;
  barSignature = sig;
  if (meta) meta.textContent = text;
  if (badge) {
    badge.textContent = count;
    setHidden(badge, !show);
  }
}

function renderToggle() {
  const btn = byId('toggle-terminal-hidden');
  if (!btn) return;
  btn.textContent = tr(state.terminalHidden ? 'chat.show_terminal' : 'chat.hide_terminal');
  btn.setAttribute('aria-pressed', state.terminalHidden ? 'false' : 'true');
}

function markScreens() {
  for (const [id, entry] of T.terms) entry.el.classList.toggle('is-active', id === T.activeId);
}

// ---------------------------------------------------------- operations

/// `starting`: the caller starts a shell itself ("+").
export function setTerminalDockOpen(open, fromUser = false, { starting = false } = {}) {
  const was = T.expanded;
  if (open) browser.setBrowserViewOpen(false);
  T.userCollapsed = fromUser ? !open : (open ? false : T.userCollapsed);
  T.expanded = Boolean(open);
  byId('preview-dock')?.classList.toggle('terminal-expanded', T.expanded);
  setHidden(byId('terminal-panel'), !T.expanded);
  byId('terminal-bar')?.setAttribute('aria-expanded', T.expanded ? 'true' : 'false');
  if (!T.expanded) {
    S.startOut = false;
    S.startWhenListed = false;
    T.terms.get(T.activeId)?.term.blur();
    renderBar();
    return;
  }
  T.collapsedUnread = 0;
  renderBar();
  if (!was) {
    if (!starting) startShellIfNone();
    nextFrame(fitActiveTerminal);
  }
}

export function selectTerminalSession(id, focus = true) {
  if (!T.sessions.has(id)) return;
  T.activeId = id;
  T.sessions.get(id).unread = false;
  ensureWidget(id);
  markScreens();
  renderTabs();
  renderBar();
  if (!T.expanded) return;
  nextFrame(() => {
    if (T.activeId !== id) return;
    fitActiveTerminal();
    if (focus) T.terms.get(id)?.term.focus();
  });
}

export function setTerminalHidden(hidden) {
  state.terminalHidden = Boolean(hidden);
  writeText(HIDDEN_KEY, state.terminalHidden ? '1' : '0');
  byId('preview-dock')?.classList.toggle('is-terminal-hidden', state.terminalHidden);
  renderToggle();
  if (!state.terminalHidden && T.expanded) nextFrame(fitActiveTerminal);
}

export function refreshTerminalSelection() {
  const active = T.sessions.get(T.activeId);
  if (!active || !inFocusedWorkspace(active.workspace_id, focused())) T.activeId = ownSessions()[0]?.[0] ?? '';
  T.collapsedUnread = 0;
  markScreens();
  if (T.activeId) selectTerminalSession(T.activeId, false);
  else {
    renderTabs();
    renderBar();
  }
}

// --------------------------------------------------------------- merging

function removeSession(id) {
  const wasActive = T.activeId === id;
  T.sessions.delete(id);
  disposeWidget(id);
  if (!wasActive) return;
  const next = ownSessions()[0]?.[0];
  if (next) {
    selectTerminalSession(next, false);
    return;
  }
  T.activeId = '';
  markScreens();
  setTerminalDockOpen(false, true);
}

function mergeSession(desc, { select = false, expand = false } = {}) {
  const id = trimmed(desc?.session_id);
  if (!id) return;
  if (isDismissal(desc)) {
    removeSession(id);
    renderTabs();
    renderBar();
    return;
  }
  const record = mergedSession(T.sessions.get(id), desc, id, focused());
  T.sessions.set(id, record);
  if (!inFocusedWorkspace(record.workspace_id, focused())) {
    ensureWidget(id);
    return;
  }
  S.startOut = false;
  S.startWhenListed = false;
  const created = desc.reason === 'created';
  if (expand || created) {
    if (created) setTerminalDockOpen(true, false);
    else if (!T.userCollapsed && !T.expanded) setTerminalDockOpen(true, false);
    selectTerminalSession(id, true);
    return;
  }
  if (select || !T.activeId) selectTerminalSession(id, false);
  else {
    renderTabs();
    renderBar();
  }
}

function namesOtherWorkspace(msg) {
  const ws = trimmed(msg.workspace_id);
  return Boolean(ws && focused() && ws !== focused());
}

function onTerminalList(msg) {
  if (namesOtherWorkspace(msg)) return;
  const listed = (Array.isArray(msg.sessions) ? msg.sessions : []).filter((s) => s && typeof s === 'object' && trimmed(s.session_id));
  const ids = new Set(listed.map((s) => trimmed(s.session_id)));
  const ws = focused();
  for (const [id, s] of [...T.sessions]) {
    const own = trimmed(s.workspace_id);
    const gone = (ws && !own) || (inFocusedWorkspace(own, ws) && !ids.has(id));
    if (gone) {
      T.sessions.delete(id);
      disposeWidget(id);
      if (T.activeId === id) T.activeId = '';
    }
  }
  for (const desc of listed) mergeSession({ ...desc, workspace_id: trimmed(desc.workspace_id) || trimmed(msg.workspace_id) });
  const scroll = msg.scrollback_b64 && typeof msg.scrollback_b64 === 'object' && !Array.isArray(msg.scrollback_b64) ? msg.scrollback_b64 : {};
  for (const desc of listed) {
    const id = trimmed(desc.session_id);
    const data = scroll[id];
    if (typeof data !== 'string') continue;
    const entry = ensureWidget(id);
    if (!entry) continue;
    resetWidget(entry);
    writeOutput(id, data, true);
  }
  refreshTerminalSelection();
  S.listSeen = true;
  if (S.startWhenListed) {
    S.startWhenListed = false;
    startShellIfNone();
  }
}

function onTerminalStatus(msg) {
  const id = trimmed(msg.session_id);
  if (!id) return;
  if (namesOtherWorkspace(msg) && !isDismissal(msg)) {
    const old = T.sessions.get(id);
    T.sessions.set(id, { ...mergedSession(old, msg, id, focused()), unread: old ? old.unread : false });
    return;
  }
  const created = msg.reason === 'created';
  mergeSession(msg, { select: created, expand: created });
}

function onTerminalOut(msg) {
  if (namesOtherWorkspace(msg)) return;
  const id = trimmed(msg.session_id);
  if (!id) return;
  if (!T.sessions.has(id)) {
    const ws = trimmed(msg.workspace_id);
    if (!ws && focused()) return;
    mergeSession({ session_id: id, title: id, running: true, seq: msg.seq, workspace_id: ws || focused() },
      { expand: !T.userCollapsed, select: true });
  }
  const s = T.sessions.get(id);
  if (!s) return;
  const seq = Number(msg.seq);
  if (Number.isFinite(seq)) s.seq = seq;
  writeOutput(id, msg.data_b64, false);
}

// ----------------------------------------------------------------- setup

/// `browser.setBrowserViewOpen(open)` is the live browser's, which shares the
/// dock: the terminal opened puts the browser view away.
export function setupTerminalDock({ browser: browserOps }) {
  browser = { setBrowserViewOpen: browserOps.setBrowserViewOpen };
  on('terminal_list', onTerminalList);
  on('terminal_status', onTerminalStatus);
  on('terminal_out', onTerminalOut);
  on('terminal_error', (msg) => {
    S.startOut = false;
    console.warn('[terminal]', trimmed(msg.message) || 'terminal error');
  });
  byId('terminal-bar')?.addEventListener('click', () => setTerminalDockOpen(!T.expanded, true));
  byId('terminal-add')?.addEventListener('click', () => {
    setTerminalDockOpen(true, true, { starting: true });
    startShell();
  });
  byId('toggle-terminal-hidden')?.addEventListener('click', () => {
    setTerminalHidden(!state.terminalHidden);
    closeRunMenus();
  });
  byId('composer-input')?.addEventListener('focus', () => T.terms.get(T.activeId)?.term.blur());
  onEscape(() => {
    const entry = T.terms.get(T.activeId);
    if (T.expanded && entry && entry.el.contains(document.activeElement)) leaveWidget();
  });
  window.addEventListener('resize', () => {
    if (T.expanded) fitActiveTerminal();
  });
  onColumnsApplied(() => {
    if (T.expanded) fitActiveTerminal();
  });
  onThemeApplied(applyTerminalTheme);
  onLanguageApplied('terminal', () => {
    tabsSignature = null;
    barSignature = null;
    renderTabs();
    renderBar();
    renderToggle();
  });
  setTerminalHidden(readText(HIDDEN_KEY) === '1');
  renderBar();
  provide('setTerminalDockOpen', setTerminalDockOpen);
  provide('selectTerminalSession', selectTerminalSession);
}
