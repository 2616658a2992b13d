// The active chat's working aids around the composer: the todo strip with
// its plan buttons, the plan dialog, the context gauge with its menu, and
// the mode and model menus of the composer's footer. Fed by `todos`,
// `plan`, `context` and the same fields of `ready` and `ready_patch`.
//
// The snapshot's steps are handed applyReadyFields and redrawRunMenus, the
// workspace switch renderTodos; by name it provides runStateChanged.
import { state } from '../state.js';
import { byId, el, setHidden } from '../lib/dom.js';
import { tr } from '../lib/text.js';
import { on } from '../lib/dispatch.js';
import { provide } from '../lib/plugs.js';
import { readText, writeText } from '../lib/store.js';
import { sendCommand } from '../net/transport.js';
import { onEscape, onOutsideClick } from '../shell/dismiss.js';
import { keepDialog } from '../shell/dialogs.js';
import { onLanguageApplied } from '../footer/language.js';
import { renderMarkdown, highlightWithin } from './markdown.js';
import { activeChat, isTaskBusy } from './run_state.js';
import {
  todoList, todoClass, todoCounts, todoActiveText, planOf, planSections, shortNumber, contextView,
} from './aids_logic.js';

export const COLLAPSED_KEY = 'vyn.todos.collapsed';
const MODES = ['agent', 'plan', 'ask'];
const MODE_KEYS = { agent: 'chat.agent', plan: 'chat.plan', ask: 'chat.ask' };

Object.assign(state, {
  todos: [],
  plan: null,
  planHasContent: false,
  todosCollapsed: readText(COLLAPSED_KEY) !== '0',
  planModalOpen: false,
  models: [],
  modelId: '',
  agentMode: 'agent',
  context: contextView({}),
});

const has = (msg, k) => Object.prototype.hasOwnProperty.call(msg, k);
const busyNow = () => isTaskBusy(activeChat());
const formatNumber = (n) => Number(n).toLocaleString();

// ------------------------------------------------------------ todos

export function setTodos(msg) {
  state.todos = todoList(msg);
  renderTodos();
}

export function setPlan(msg) {
  const { plan, hasContent } = planOf(msg);
  state.plan = plan;
  state.planHasContent = hasContent;
  renderTodos();
  if (state.planModalOpen) renderPlan();
}

export function renderTodos() {
  const stick = byId('todos-stick');
  if (!stick) return;
  const todos = state.todos;
  const list = byId('todos-list');
  const viewBtn = byId('btn-view-plan');
  const execBtn = byId('btn-execute-plan');
  if (!todos.length && !state.planHasContent) {
    setHidden(stick, true);
    setHidden(viewBtn, true);
    setHidden(execBtn, true);
    list?.replaceChildren();
    return;
  }
  setHidden(stick, false);
  const { done, left } = todoCounts(todos);
  const counts = byId('todos-counts');
  if (counts) counts.textContent = todos.length ? tr('todos.done_left', { done, left }) : tr('todos.plan');
  if (viewBtn) {
    viewBtn.textContent = tr('todos.view_plan');
    setHidden(viewBtn, !state.planHasContent);
  }
  const busy = busyNow();
  if (execBtn) {
    execBtn.textContent = tr('todos.execute_plan');
    setHidden(execBtn, !(state.agentMode === 'plan' && left > 0 && !busy));
    execBtn.disabled = busy;
  }
  const open = !state.todosCollapsed;
  stick.classList.toggle('is-open', open);
  byId('todos-strip')?.setAttribute('aria-expanded', open ? 'true' : 'false');
  if (!list) return;
  setHidden(list, !(open && todos.length));
  list.replaceChildren(...todos.map((todo) => {
    const active = todoActiveText(todo);
    return el('li', { class: `todos-item ${todoClass(todo)}` },
      el('span', { class: 'todos-mark', 'aria-hidden': 'true' }),
      el('span', { class: 'todos-text', text: typeof todo.content === 'string' ? todo.content : '' }),
      active ? el('span', { class: 'todos-active', text: active }) : null);
  }));
}

function toggleTodos() {
  state.todosCollapsed = !state.todosCollapsed;
  writeText(COLLAPSED_KEY, state.todosCollapsed ? '1' : '0');
  renderTodos();
}

// ------------------------------------------------------------ plan dialog

function section(heading, ...content) {
  return el('section', { class: 'plan-modal-section' }, el('h3', { text: heading }), ...content);
}

export function renderPlan() {
  const body = byId('plan-modal-body');
  if (!body) return;
  const { goal, acceptance, body: markdown } = planSections(state.plan);
  const parts = [];
  if (goal) parts.push(section(tr('plan.goal'), el('p', { class: 'plan-modal-goal', text: goal })));
  if (acceptance.length) {
    parts.push(section(tr('plan.acceptance'), el('ul', { class: 'plan-modal-acceptance' }, ...acceptance.map((a) => el('li', { text: a })))));
  }
  if (markdown) {
    const md = el('div', { class: 'plan-modal-markdown md' });
    md.innerHTML = renderMarkdown(markdown) ?? '';
    highlightWithin(md);
    parts.push(section(tr('plan.section'), md));
  }
  if (!parts.length) parts.push(el('p', { class: 'plan-modal-empty', text: tr('plan.no_document') }));
  body.replaceChildren(...parts);
}

export function showPlan(open) {
  state.planModalOpen = Boolean(open);
  setHidden(byId('plan-modal'), !state.planModalOpen);
  if (state.planModalOpen) {
    renderPlan();
    byId('plan-modal-close')?.focus();
  }
}

function executePlan() {
  if (busyNow()) return;
  sendCommand({ type: 'execute_plan' });
}

// ------------------------------------------------------------ context

export function setContext(ctx) {
  state.context = contextView(ctx);
  renderContext();
}

function renderContext() {
  const v = state.context;
  const fill = `${v.percent}%`;
  for (const id of ['ctx-fill', 'ctx-menu-fill']) {
    const bar = byId(id);
    if (bar) bar.style.width = fill;
  }
  for (const node of document.querySelectorAll('.ctx-indicator, .ctx-bar, .ctx-menu-meter')) node.classList.toggle('is-warn', v.warn);
  const total = byId('ctx-total');
  if (total) total.textContent = v.limit > 1 ? `${formatNumber(v.used)} / ${formatNumber(v.limit)}` : '—';
  const shortPart = v.limit > 1 ? ` (${shortNumber(v.used)} / ${shortNumber(v.limit)})` : ' (—)';
  const label = `${tr('chat.context')} ${v.percent}%${shortPart}${v.warn ? ` — ${tr('ctx.near_limit')}` : ''}`;
  const btn = byId('ctx-btn');
  if (btn) {
    btn.title = label;
    btn.setAttribute('aria-label', label);
  }
  const pct = byId('ctx-percent');
  if (pct) pct.textContent = `${v.percent}%`;
  const detail = byId('ctx-detail');
  if (!detail) return;
  if (!v.parts.length) {
    detail.replaceChildren(el('div', { class: 'ctx-parts-empty', text: tr('ctx.no_parts') }));
    return;
  }
  const frag = document.createDocumentFragment();
  for (const part of v.parts) {
    frag.appendChild(el('div', { class: 'ctx-part' },
      el('span', { class: 'ctx-part-title', text: part.earlier ? tr('ctx.earlier_parts', { n: part.earlier }) : part.title }),
      el('span', { class: 'ctx-part-tokens', text: formatNumber(part.tokens) })));
  }
  detail.replaceChildren(frag);
}

// ------------------------------------------------------------ run menus

function setMenu(menuId, btnId, open) {
  setHidden(byId(menuId), !open);
  byId(btnId)?.setAttribute('aria-expanded', open ? 'true' : 'false');
}

const isOpen = (id) => {
  const node = byId(id);
  return Boolean(node) && !node.classList.contains('hidden');
};

function setContextMenu(open) {
  setMenu('ctx-menu', 'ctx-btn', open);
  document.querySelector('.ctx-indicator')?.classList.toggle('is-open', open);
}

export function closeRunMenus() {
  setMenu('mode-menu', 'mode-btn', false);
  setMenu('model-menu', 'model-btn', false);
  setContextMenu(false);
}

export function renderRunMenus() {
  const mode = MODES.includes(state.agentMode) ? state.agentMode : 'agent';
  const busy = busyNow();
  const modeBtn = byId('mode-btn');
  if (modeBtn) {
    modeBtn.textContent = tr(MODE_KEYS[mode]);
    modeBtn.classList.toggle('is-ask', mode === 'ask');
    modeBtn.disabled = busy;
    modeBtn.title = tr('chat.mode');
  }
  for (const item of document.querySelectorAll('#mode-menu [data-mode]')) {
    item.textContent = tr(MODE_KEYS[item.getAttribute('data-mode')] || 'chat.agent');
    item.classList.toggle('active', item.getAttribute('data-mode') === mode);
  }
  const modelBtn = byId('model-btn');
  if (modelBtn) {
    modelBtn.textContent = state.modelId || tr('chat.model');
    modelBtn.title = tr('chat.model');
  }
  byId('model-menu')?.replaceChildren(...state.models.map((id) => {
    const item = el('button', { type: 'button', role: 'menuitem', class: id === state.modelId ? 'run-menu-item active' : 'run-menu-item', 'data-model': id, text: id });
    item.addEventListener('click', () => {
      sendCommand({ type: 'set_model', model_id: id });
      setMenu('model-menu', 'model-btn', false);
    });
    return item;
  }));
  renderTodos();
}

/// The chat fields of `ready` and `ready_patch`.
export function applyReadyFields(msg) {
  if (!msg || typeof msg !== 'object') return;
  if (Array.isArray(msg.models)) state.models = msg.models.filter((m) => typeof m === 'string' && m.trim() !== '');
  if (typeof msg.model_id === 'string') state.modelId = msg.model_id.trim();
  if (typeof msg.agent_mode === 'string') state.agentMode = MODES.includes(msg.agent_mode) ? msg.agent_mode : 'agent';
  if (has(msg, 'todos')) state.todos = todoList(msg.todos);
  if (has(msg, 'plan')) {
    const { plan, hasContent } = planOf(msg.plan);
    state.plan = plan;
    state.planHasContent = hasContent;
    if (state.planModalOpen) renderPlan();
  }
  if (has(msg, 'context')) setContext(msg.context ?? {});
  renderTodos();
}

export function setupAids() {
  on('todos', setTodos);
  on('plan', setPlan);
  on('context', (msg) => setContext(msg.context ?? {}));
  byId('todos-strip')?.addEventListener('click', toggleTodos);
  byId('btn-view-plan')?.addEventListener('click', (ev) => {
    ev.stopPropagation();
    showPlan(true);
  });
  byId('btn-execute-plan')?.addEventListener('click', (ev) => {
    ev.stopPropagation();
    executePlan();
  });
  byId('plan-modal-close')?.addEventListener('click', () => showPlan(false));
  byId('plan-modal')?.addEventListener('click', (ev) => {
    if (ev.target === ev.currentTarget) showPlan(false);
  });
  byId('mode-btn')?.addEventListener('click', () => {
    const open = !isOpen('mode-menu');
    setContextMenu(false);
    setMenu('model-menu', 'model-btn', false);
    setMenu('mode-menu', 'mode-btn', open);
  });
  byId('model-btn')?.addEventListener('click', () => {
    const open = !isOpen('model-menu');
    setContextMenu(false);
    setMenu('mode-menu', 'mode-btn', false);
    setMenu('model-menu', 'model-btn', open);
  });
  byId('ctx-btn')?.addEventListener('click', () => {
    const open = !isOpen('ctx-menu');
    setMenu('mode-menu', 'mode-btn', false);
    setMenu('model-menu', 'model-btn', false);
    setContextMenu(open);
  });
  for (const item of document.querySelectorAll('#mode-menu [data-mode]')) {
    item.addEventListener('click', () => {
      if (busyNow()) return;
      sendCommand({ type: 'set_mode', mode: item.getAttribute('data-mode') });
      setMenu('mode-menu', 'mode-btn', false);
    });
  }
  onEscape(() => {
    closeRunMenus();
    if (state.planModalOpen) showPlan(false);
  });
  keepDialog(byId('plan-modal'), { close: () => showPlan(false) });
  onOutsideClick((target) => {
    if (!(target instanceof Element)) return;
    if (!target.closest('.ctx-indicator')) setContextMenu(false);
    if (!target.closest('.run-menu-wrap')) {
      setMenu('mode-menu', 'mode-btn', false);
      setMenu('model-menu', 'model-btn', false);
    }
  });
  provide('runStateChanged', (chatId) => {
    if (!chatId || chatId === activeChat()) renderRunMenus();
  });
  onLanguageApplied('aids', () => {
    renderRunMenus();
    renderContext();
    if (state.planModalOpen) renderPlan();
  });
  renderRunMenus();
  renderContext();
}
