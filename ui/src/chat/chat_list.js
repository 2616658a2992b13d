// The "All chats" popover: every chat of the workspace that has messages,
// newest first, grouped by the local day it last changed.
import { state } from '../state.js';
import { byId, el, setHidden } from '../lib/dom.js';
import { tr, locale } from '../lib/text.js';
import { onEscape, onOutsideClick } from '../shell/dismiss.js';
import { groupChats, listTime } from './chat_model.js';

const GROUP_KEYS = { today: 'chat.today', yesterday: 'chat.yesterday', week: 'chat.week', older: 'chat.older' };

let hooks = { onPick: () => {}, activeChat: () => '', titleOf: (id) => id };

export function renderChatList() {
  const body = byId('chat-list-body');
  if (!body) return;
  const groups = groupChats(state.chats, Date.now());
  if (!groups.length) {
    body.replaceChildren(el('div', { class: 'chat-list-empty', text: tr('chat.messages_empty') }));
    return;
  }
  const active = hooks.activeChat();
  const lang = locale();
  const nodes = [];
  for (const group of groups) {
    nodes.push(el('div', { class: 'chat-list-group', text: tr(GROUP_KEYS[group.key]) }));
    for (const chat of group.chats) {
      const id = chat.task_id;
      const isActive = id === active;
      const isOpen = state.openChatIds.includes(id);
      const meta = [isActive ? tr('chat.active') : isOpen ? tr('chat.open') : '', listTime(chat.updated_at, Date.now(), lang)]
        .filter(Boolean).join(' · ');
      const cls = ['chat-list-item', isActive ? 'is-active' : '', isOpen ? 'is-open' : ''].filter(Boolean).join(' ');
      const item = el('button', { type: 'button', class: cls, 'data-chat-id': id },
        el('span', { class: 'chat-list-item-title', text: hooks.titleOf(id) }),
        el('span', { class: 'chat-list-item-meta', text: meta }));
      item.addEventListener('click', () => hooks.onPick(id));
      nodes.push(item);
    }
  }
  body.replaceChildren(...nodes);
}

export function toggleChatList(open) {
  const want = open === undefined ? !state.chatListOpen : Boolean(open);
  state.chatListOpen = want;
  setHidden(byId('chat-list-popover'), !want);
  byId('btn-chat-list')?.setAttribute('aria-expanded', want ? 'true' : 'false');
  if (want) renderChatList();
}

export function closeChatList() {
  if (state.chatListOpen) toggleChatList(false);
}

export function setupChatList(h) {
  hooks = { ...hooks, ...h };
  const btn = byId('btn-chat-list');
  btn?.addEventListener('click', () => toggleChatList());
  onEscape(() => closeChatList());
  onOutsideClick((target) => {
    if (!state.chatListOpen) return;
    if (byId('chat-list-popover')?.contains(target) || btn?.contains(target)) return;
    closeChatList();
  });
}
