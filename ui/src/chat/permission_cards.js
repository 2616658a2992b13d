// Permission cards: the agent asks before a tool runs; the user allows once,
// always, or denies. An unanswered card denies by itself after 60 s, so a
// run never waits on a tab nobody looks at. Each request has one timer and
// one countdown; a redraw of its card replaces both but keeps the deadline.
import { state } from '../state.js';
import { el } from '../lib/dom.js';
import { tr } from '../lib/text.js';
import { on } from '../lib/dispatch.js';
import { sendCommand } from '../net/transport.js';
import { toolDisplayName } from './tool_cards.js';
import { permissionDescription } from './timeline.js';

export const AUTO_DENY_MS = 60000;
export const DECISION_ALLOW = 1;
export const DECISION_DENY = 2;
export const SCOPE_ONCE = 1;
export const SCOPE_ALWAYS = 3;

const str = (v) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');

state.pendingPermTimers = new Map();
state.permIntervals = new Map();
const deadlines = new Map();
const cards = new Map();

function stopTimers(id) {
  clearTimeout(state.pendingPermTimers.get(id));
  clearInterval(state.permIntervals.get(id));
  state.pendingPermTimers.delete(id);
  state.permIntervals.delete(id);
}

function forget(id) {
  stopTimers(id);
  deadlines.delete(id);
  cards.delete(id);
}

/// Every card's timers end (the chat's history is repainted, or another
/// chat's view is restored).
export function clearPermissionTimers() {
  for (const id of [...state.pendingPermTimers.keys(), ...state.permIntervals.keys()]) stopTimers(id);
  deadlines.clear();
  cards.clear();
}

function answer(card, decision, scope) {
  if (!card || card.classList.contains('is-busy')) return;
  const id = card.getAttribute('data-perm') || '';
  card.classList.add('is-busy');
  card.querySelectorAll('button').forEach((b) => { b.disabled = true; });
  stopTimers(id);
  deadlines.delete(id);
  const perm = card.__perm || {};
  sendCommand({
    type: 'resolve_permission', permission_request_id: str(perm.permissionRequestId), decision, scope,
    tool_call_id: str(perm.toolCallId) || id,
  });
}

function secondsLeft(id) {
  return Math.max(0, Math.ceil(((deadlines.get(id) ?? Date.now()) - Date.now()) / 1000));
}

/// The card of one pending permission.
export function buildPermissionCard(perm, _opts = {}) {
  const p = perm && typeof perm === 'object' ? perm : {};
  const id = str(p.permissionRequestId) || str(p.toolCallId);
  const name = str(p.toolName) ? toolDisplayName({ toolName: p.toolName }) : '';
  const countdown = el('div', { class: 'perm-countdown', text: tr('permission.auto_deny_initial') });
  const button = (cls, label, decision, scope) => el('button', {
    type: 'button', class: cls, text: tr(label), onclick: (ev) => answer(ev.currentTarget.closest('.perm-card'), decision, scope),
  });
  const card = el('div', { class: 'perm-card', 'data-perm': id },
    el('div', { class: 'perm-title' }, el('b', { text: name || tr('permission.request') })),
    el('div', { class: 'perm-desc', text: permissionDescription(p, name, tr) }),
    countdown,
    el('div', { class: 'perm-actions' },
      button('allow', 'permission.allow_once', DECISION_ALLOW, SCOPE_ONCE),
      button('allow', 'permission.always_allow', DECISION_ALLOW, SCOPE_ALWAYS),
      button('deny', 'permission.deny', DECISION_DENY, SCOPE_ONCE)));
  card.__perm = p;
  if (!id) return card;
  stopTimers(id);
  cards.set(id, card);
  if (!deadlines.has(id)) deadlines.set(id, Date.now() + AUTO_DENY_MS);
  else if (secondsLeft(id) < 60) countdown.textContent = tr('permission.auto_deny', { seconds: secondsLeft(id) });
  state.permIntervals.set(id, setInterval(() => {
    const current = cards.get(id);
    const left = secondsLeft(id);
    if (current?.isConnected) {
      current.__seen = true;
      current.querySelector('.perm-countdown').textContent = tr('permission.auto_deny', { seconds: left });
    }
    if (left <= 0 || !current || (current.__seen && !current.isConnected)) {
      clearInterval(state.permIntervals.get(id));
      state.permIntervals.delete(id);
    }
  }, 1000));
  state.pendingPermTimers.set(id, setTimeout(() => {
    state.pendingPermTimers.delete(id);
    const current = cards.get(id);
    if (current?.isConnected) answer(current, DECISION_DENY, SCOPE_ONCE);
  }, Math.max(0, deadlines.get(id) - Date.now())));
  return card;
}

/// The card leaves the page with its timer and countdown.
export function removePermissionCard(id) {
  const key = str(id);
  if (!key) return;
  document.querySelectorAll(`.perm-card[data-perm="${CSS.escape(key)}"]`).forEach((n) => n.remove());
  forget(key);
}

/// A failed answer gives the card back to the user.
export function reenablePermissionCard(id) {
  const key = str(id);
  if (!key) return;
  for (const card of document.querySelectorAll(`.perm-card[data-perm="${CSS.escape(key)}"]`)) {
    card.classList.remove('is-busy');
    card.querySelectorAll('button').forEach((b) => { b.disabled = false; });
  }
}

export function setupPermissionCards() {
  on('permission', (msg) => {
    if (msg.pending === false) removePermissionCard(str(msg.permission_request_id) || str(msg.tool_call_id));
  });
  on('error', (msg) => {
    if (str(msg.permission_request_id)) reenablePermissionCard(msg.permission_request_id);
  });
}
