// The agent's ui tool in the tab that sent the running message: every
// `client_action` runs one action of the table below and is answered once
// with `client_action_result`; a `client_permission` asks the user, on a
// card in the chat, before a script of the agent runs in this tab.
import { state } from '../state.js';
import { byId, el } from '../lib/dom.js';
import { tr } from '../lib/text.js';
import { on } from '../lib/dispatch.js';
import { downloadFile } from '../files/tree_actions.js';
import { focusTreePath, refreshTree } from '../files/tree_refresh.js';
import { saveTreeExpanded } from '../files/tree_data.js';
import { scrollToBottom } from '../chat/history_scroll.js';
import { renderTarget } from '../chat/history_items.js';
import { sendCommand } from '../net/transport.js';
import { setMobilePanel } from '../shell/layout.js';
import { showFsToast } from '../shell/toasts.js';
import { anyTaskBusy } from '../chat/run_state.js';
import { focusWorkspace } from '../workspaces/sidebar.js';
import { setTerminalHidden, setTerminalDockOpen } from '../dock/terminal.js';
import { setBrowserViewOpen, isBrowserViewOpen } from '../dock/browser.js';
import { openPreview, closePreviewTab, closeAllPreviewTabs } from '../files/preview.js';
import { openGitPanel, defaultGitRoot } from '../files/git_panel.js';
import { composerChanged, saveDraft } from '../chat/composer.js';
import { composerHasUserContent, markComposerFromAgent } from '../chat/composer_io.js';
import { insertPathReference, insertLineReference } from '../chat/path_refs.js';
import { renderRunMenus } from '../chat/aids.js';
import {
  chunkOf, limitOr, partOf, indexOf, textArg, boolArg, argsOf, panelOf, modeOf, evalResult, failureText, prefixesOf,
  appendedComposerText,
} from './ui_tool_logic.js';

const CARD_MS = 30000;
const CARD_GONE_MS = 400;
const HINT = 'Default returns a first chunk. To read the rest, call ui_state again with part + offset (+ optional limit). External assets: part=asset & href=...';
const PARTS = ['meta', 'all', 'dom.html', 'dom.text', 'script', 'style', 'asset'];
const trimmed = (v) => (typeof v === 'string' ? v.trim() : '');
const has = (o, k) => Object.prototype.hasOwnProperty.call(o, k) && o[k] !== undefined && o[k] !== null;
let evalCount = 0;

class ActionError extends Error {}
const fail = (text) => { throw new ActionError(text); };
const needPath = (args) => textArg(args, 'path') || fail('path required');

// ----------------------------------------------------------- snapshot

const htmlText = () => document.documentElement.outerHTML;
const bodyText = () => document.body?.innerText ?? '';

function activeElementInfo() {
  const a = document.activeElement;
  if (!a || a === document.body || a === document.documentElement) return undefined;
  const info = {};
  const tag = a.tagName ? a.tagName.toLowerCase() : '';
  if (tag) info.tag = tag;
  if (a.id) info.id = a.id;
  const cls = typeof a.className === 'string' ? a.className.slice(0, 200) : '';
  if (cls) info.className = cls;
  const name = a.getAttribute?.('name');
  if (name) info.name = name;
  return info;
}

function pageInfo() {
  const info = {
    url: location.href, title: document.title, ready_state: document.readyState,
    viewport: { width: window.innerWidth, height: window.innerHeight, dpr: window.devicePixelRatio || 1 },
    // The narrow layout's shown panel.
    mobile_tab: trimmed(state.mobilePanel),
  };
  const active = activeElementInfo();
  if (active) info.active_element = active;
  return info;
}

const scriptsOf = () => [...document.scripts];
const stylesOf = () => [...document.querySelectorAll('style')];

function codeIndex() {
  const scripts = scriptsOf().slice(0, 80).map((s, index) => {
    const row = { index };
    const src = s.getAttribute('src');
    if (src) row.src = s.src;
    if (s.type) row.type = s.type;
    if (!src) row.inline_length = s.textContent.length;
    return row;
  });
  const inline_styles = stylesOf().slice(0, 40).map((s, index) => ({ index, length: s.textContent.length }));
  const stylesheet_hrefs = [...document.querySelectorAll('link[rel~="stylesheet"]')].slice(0, 60).map((l) => l.href);
  return { scripts, inline_styles, stylesheet_hrefs };
}

function previewInfo() {
  const tabs = Array.isArray(state.preview?.tabs) ? state.preview.tabs : [];
  const path = trimmed(state.preview?.path);
  const kind = trimmed(state.preview?.cache?.kind);
  return {
    path,
    tabs: tabs.filter((t) => t && trimmed(t.path)).slice(0, 40).map((t) => ({ path: t.path, name: t.name })),
    active: path,
    kind: ['docx', 'xlsx', 'pptx'].includes(kind) ? kind : '',
  };
}

function snapshot() {
  const expanded = state.tree?.expandedPaths instanceof Set ? [...state.tree.expandedPaths].slice(0, 200) : [];
  return {
    client_id: state.clientId,
    workspace_id: trimmed(state.focusedWorkspaceId),
    agent_mode: trimmed(state.agentMode) || 'agent',
    busy: anyTaskBusy(),
    ui_generation: Number(state.uiGeneration) || 0,
    preview: previewInfo(),
    tree: { selected_path: trimmed(state.tree?.treeFocusPath), expanded_paths: expanded },
    chat: { active_task_id: trimmed(state.activeChatId) || trimmed(state.readyTaskId) },
    terminal: { open: !state.terminalHidden, session_ids: [...(state.terminal?.sessions?.keys() ?? [])].slice(0, 20) },
    browser_panel: { open: isBrowserViewOpen() === true },
    page: pageInfo(),
    sizes: { dom_html_length: htmlText().length, dom_text_length: bodyText().length },
    code_index: codeIndex(),
    read_all: { hint: HINT, parts: PARTS },
  };
}

async function fetchText(url) {
  const res = await fetch(url, { cache: 'no-store' });
  return { res, text: res.ok ? await res.text() : '' };
}

const lastIndex = (n) => Math.max(0, n - 1);

async function readState(args) {
  const part = partOf(args);
  const client_id = state.clientId;
  switch (part) {
  case 'meta':
    return snapshot();
  case 'dom.html':
    return { part, ...chunkOf(htmlText(), args.offset, limitOr(args, 120000)), client_id, page: pageInfo() };
  case 'dom.text':
    return { part, ...chunkOf(bodyText(), args.offset, limitOr(args, 80000)), client_id, page: pageInfo() };
  case 'script': {
    const list = scriptsOf();
    const index = indexOf(args) ?? 0;
    if (index < 0 || index >= list.length) fail(`script index out of range (0..${lastIndex(list.length)})`);
    const s = list[index];
    const limit = limitOr(args, 120000);
    if (!s.getAttribute('src')) return { part, index, chunk: chunkOf(s.textContent, args.offset, limit), client_id };
    const { res, text } = await fetchText(s.src);
    if (!res.ok) fail(`asset fetch failed: HTTP ${res.status}`);
    return { part, index, src: s.src, chunk: chunkOf(text, args.offset, limit), client_id };
  }
  case 'style': {
    const list = stylesOf();
    const index = indexOf(args) ?? 0;
    if (index < 0 || index >= list.length) fail(`style index out of range (0..${lastIndex(list.length)})`);
    return { part, index, chunk: chunkOf(list[index].textContent, args.offset, limitOr(args, 120000)), client_id };
  }
  case 'asset': {
    const href = textArg(args, 'href') || fail('href required for part=asset');
    let url;
    try {
      url = new URL(href, location.href).href;
    } catch {
      fail('invalid href');
    }
    const { res, text } = await fetchText(url);
    if (!res.ok) fail(`asset fetch failed: HTTP ${res.status}`);
    const out = { part, href: url };
    const type = res.headers.get('content-type');
    if (type) out.content_type = type;
    return { ...out, chunk: chunkOf(text, args.offset, limitOr(args, 120000)), client_id };
  }
  default: {
    const html = chunkOf(htmlText(), 0, limitOr(args, 120000));
    const text = chunkOf(bodyText(), 0, 48000);
    return {
      ...snapshot(),
      dom: {
        html: html.content, html_length: html.length, html_next_offset: html.next_offset, html_truncated: html.truncated,
        text: text.content, text_length: text.length, text_next_offset: text.next_offset, text_truncated: text.truncated,
      },
      code: codeIndex(),
    };
  }
  }
}

// --------------------------------------------------------------- eval

/// Runs `js` and awaits its value. A script that reads as one expression
/// (`1+1`, `document.title`) gives that expression's value; any other is the
/// body of a function and gives what it returns. The function is defined by
/// an inline script that is added and removed at once: the page's policy
/// allows inline scripts and refuses building code from text.
async function runScript(js) {
  const expr = js.replace(/[\s;]+$/, '');
  if (expr.trim() !== '') {
    const asExpression = defineFunction(`return (\n${expr}\n);`);
    if (!asExpression.error && typeof asExpression.fn === 'function') return evalResult(await asExpression.fn.call(window));
  }
  const box = defineFunction(js);
  // A script that does not parse is reported as a failure of its insertion;
  // the agent wants the parser's words.
  if (box.error) throw new Error(failureText(box.error).replace(/^Failed to execute 'appendChild' on 'Node': /, ''));
  if (typeof box.fn !== 'function') fail('script did not run');
  return evalResult(await box.fn.call(window));
}

/// Defines (never runs) a function of the body `body`: {fn} or {error}.
function defineFunction(body) {
  evalCount += 1;
  const slot = `__vynEval${evalCount}`;
  const box = { fn: null, error: null };
  window[slot] = box;
  const script = document.createElement('script');
  script.textContent = `window[${JSON.stringify(slot)}].fn = function () {\n${body}\n};`;
  const onError = (ev) => {
    box.error = ev.error ?? new Error(ev.message || 'script error');
    ev.preventDefault();
  };
  window.addEventListener('error', onError);
  try {
    (document.head || document.documentElement).appendChild(script);
  } catch (err) {
    box.error = err;
  } finally {
    script.remove();
    window.removeEventListener('error', onError);
    delete window[slot];
  }
  return box;
}

// ------------------------------------------------------------ actions

function treeSet() {
  if (!(state.tree?.expandedPaths instanceof Set)) fail('the file tree is not available in this page');
  return state.tree.expandedPaths;
}

function setComposer(args) {
  const input = byId('composer-input');
  if (!input) fail('composer unavailable');
  const text = typeof args.text === 'string' ? args.text : args.text === undefined || args.text === null ? '' : String(args.text);
  const append = boolArg(args.append);
  const userBefore = append && composerHasUserContent() === true;
  if (append) {
    input.value = appendedComposerText(input.value, text);
  } else {
    input.value = text;
  }
  markComposerFromAgent(userBefore);
  saveDraft(trimmed(state.focusedWorkspaceId), trimmed(state.activeChatId));
  input.focus();
  input.dispatchEvent(new Event('input', { bubbles: true }));
  composerChanged();
  return { length: input.value.length, append };
}

async function copyToClipboard(args) {
  const text = typeof args.text === 'string' ? args.text : String(args.text ?? '');
  if (!navigator.clipboard || typeof navigator.clipboard.writeText !== 'function') fail('clipboard unavailable');
  await navigator.clipboard.writeText(text);
  return { bytes: text.length };
}

const ACTIONS = {
  state: readState,
  async download(args) {
    const path = needPath(args);
    await downloadFile(path);
    return { path };
  },
  async open_preview(args) {
    const path = needPath(args);
    await openPreview(path);
    return { path };
  },
  async focus_tree(args) {
    const path = needPath(args);
    await focusTreePath(path);
    return { path };
  },
  async expand_tree(args) {
    const path = needPath(args);
    const set = treeSet();
    for (const p of prefixesOf(path)) set.add(p);
    saveTreeExpanded(trimmed(state.focusedWorkspaceId));
    await focusTreePath(path);
    return { path, expanded: true };
  },
  async collapse_tree(args) {
    const raw = needPath(args);
    const set = treeSet();
    const path = raw.replace(/^\/+/, '').replace(/\/+$/, '');
    for (const p of [...set]) if (p === path || p.startsWith(`${path}/`)) set.delete(p);
    saveTreeExpanded(trimmed(state.focusedWorkspaceId));
    await refreshTree({});
    return { path, expanded: false };
  },
  async refresh_tree() {
    await refreshTree({});
    return { refreshed: true };
  },
  async close_preview(args) {
    const path = textArg(args, 'path');
    if (path) await closePreviewTab(path);
    else await closeAllPreviewTabs();
    return { path: path || trimmed(state.preview?.path) };
  },
  add_to_chat(args) {
    const path = needPath(args);
    const out = { path };
    if (has(args, 'start')) {
      const start = Number(args.start);
      const end = has(args, 'end') ? Number(args.end) : start;
      insertLineReference(path, start, end);
      out.start = start;
      if (has(args, 'end')) out.end = end;
    } else {
      insertPathReference(path, textArg(args, 'type') === 'dir' ? 'dir' : 'file');
    }
    return out;
  },
  set_mode(args) {
    const mode = modeOf(args.mode) ?? fail('mode must be agent|ask|plan');
    sendCommand({ type: 'set_mode', mode });
    state.agentMode = mode;
    renderRunMenus();
    return { mode };
  },
  set_panel(args) {
    const panel = panelOf(args.panel) ?? fail('panel must be projects|files|preview|chat');
    setMobilePanel(panel);
    return { panel };
  },
  terminal(args) {
    const open = boolArg(args.open);
    setTerminalHidden(!open);
    if (open) setTerminalDockOpen(true, false);
    return { open };
  },
  browser_panel(args) {
    const open = boolArg(args.open);
    setBrowserViewOpen(open, false);
    return { open };
  },
  focus_workspace(args) {
    const id = textArg(args, 'workspace_id', 'id') || fail('workspace_id required');
    focusWorkspace(id);
    return { workspace_id: id };
  },
  scroll_chat() {
    scrollToBottom(true);
    return { scrolled: true };
  },
  set_composer: setComposer,
  async open_git(args) {
    const root = textArg(args, 'root') || trimmed(defaultGitRoot()) || '.';
    await openGitPanel(root);
    return { open: true, root };
  },
  toast(args) {
    const message = textArg(args, 'message') || tr('misc.notice');
    showFsToast(message, 'success');
    return { message };
  },
  copy: copyToClipboard,
  eval: (args) => runScript(typeof args.js === 'string' ? args.js : ''),
};

async function onClientAction(msg) {
  const requestId = String(msg.request_id ?? '');
  const action = String(msg.action ?? '');
  const args = argsOf(msg.args);
  let reply;
  try {
    const fn = Object.prototype.hasOwnProperty.call(ACTIONS, action) ? ACTIONS[action] : null;
    if (!fn) fail(`unknown action: ${action}`);
    const result = await fn(args);
    reply = { type: 'client_action_result', request_id: requestId, ok: true };
    if (result !== undefined) reply.result = result;
  } catch (err) {
    reply = { type: 'client_action_result', request_id: requestId, ok: false, error: failureText(err) };
  }
  sendCommand(reply);
}

// --------------------------------------------------------------- card

const cards = new Map();

function dropCard(id) {
  const c = cards.get(id);
  if (!c) return;
  clearInterval(c.tick);
  clearTimeout(c.timeout);
  c.el.remove();
  cards.delete(id);
}

function decide(id, decision) {
  const c = cards.get(id);
  if (!c || c.decided) return;
  c.decided = true;
  clearInterval(c.tick);
  clearTimeout(c.timeout);
  c.el.classList.add('is-busy');
  c.el.querySelectorAll('button').forEach((b) => { b.disabled = true; });
  sendCommand({ type: 'resolve_client_permission', request_id: id, decision });
  setTimeout(() => {
    if (cards.get(id) === c) dropCard(id);
  }, CARD_GONE_MS);
}

function onClientPermission(msg) {
  const id = String(msg.request_id ?? '');
  const preview = typeof msg.preview === 'string' ? msg.preview : '';
  dropCard(id);
  const countdown = el('div', { class: 'perm-countdown', 'data-sec': '30', text: tr('permission.auto_deny', { seconds: 30 }) });
  const card = el('div', { class: 'perm-card', 'data-perm': id, 'data-client-perm': '1' },
    el('div', { class: 'perm-title' }, el('b', { text: 'ui_eval' })),
    el('div', { class: 'perm-desc', 'data-i18n': 'permission.ui_eval_desc', text: tr('permission.ui_eval_desc') }),
    preview ? el('pre', { class: 'perm-preview', text: preview }) : null,
    countdown,
    el('div', { class: 'perm-actions' },
      el('button', { type: 'button', class: 'allow', 'data-dec': 'approve', 'data-i18n': 'permission.allow_once', text: tr('permission.allow_once'), onclick: () => decide(id, 'approve') }),
      el('button', { type: 'button', 'data-dec': 'deny', 'data-i18n': 'permission.deny', text: tr('permission.deny'), onclick: () => decide(id, 'deny') })));
  const entry = { el: card, decided: false, seconds: 30, tick: 0, timeout: 0 };
  cards.set(id, entry);
  entry.tick = setInterval(() => {
    if (!card.isConnected || entry.seconds <= 0) {
      clearInterval(entry.tick);
      return;
    }
    entry.seconds -= 1;
    countdown.dataset.sec = String(entry.seconds);
    countdown.textContent = tr('permission.auto_deny', { seconds: entry.seconds });
  }, 1000);
  entry.timeout = setTimeout(() => decide(id, 'deny'), CARD_MS);
  const host = renderTarget() || byId('messages');
  host?.appendChild(card);
  if (!state.history?.painting) scrollToBottom(true);
}

export function setupUiTool() {
  on('client_action', onClientAction);
  on('client_permission', onClientPermission);
}
