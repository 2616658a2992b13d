// The send path's decisions that need no page: the send button's look, the
// run timer's text, the acknowledgement built from a `send` reply, queue
// items and message ids.

import { hasCodeText } from '../i18n/i18n.js';

export const QUEUE_MAX_DEFAULT = 5;

const text = (v) => (typeof v === 'string' ? v : '');
const isObject = (v) => Boolean(v) && typeof v === 'object' && !Array.isArray(v);

/// Elapsed whole seconds as "mm:ss", and from one hour on as "h:mm:ss".
export function formatElapsed(ms) {
  const total = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
  const two = (n) => String(n).padStart(2, '0');
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

/// What the send button shows: {look: 'gate' | 'stop' | 'queue' | 'send',
/// key, params, disabled, submit, stopping}.
export function sendButtonView({ gate = false, busy = false, content = false, cancelInFlight = false, count = 0, max = 0 } = {}) {
  if (gate) return { look: 'gate', key: 'chat.login_required', params: undefined, disabled: true, submit: false, stopping: false };
  const limit = max > 0 ? max : QUEUE_MAX_DEFAULT;
  if (busy && !content) {
    return {
      look: 'stop', key: cancelInFlight ? 'chat.stopping' : 'chat.stop', params: undefined,
      disabled: false, submit: false, stopping: cancelInFlight,
    };
  }
  if (busy) {
    const full = count >= limit;
    return {
      look: 'queue', key: full ? 'chat.queue_full_num' : 'chat.queue_num', params: { q: count, max: limit },
      disabled: full, submit: false, stopping: false,
    };
  }
  return { look: 'send', key: 'chat.send', params: undefined, disabled: false, submit: true, stopping: false };
}

/// An outgoing attachment reduced to the three fields the backend takes.
export function outgoingAttachment(a) {
  const o = isObject(a) ? a : {};
  return { name: text(o.name), content_type: text(o.content_type), data_base64: text(o.data_base64) };
}

const attachmentList = (v) => (Array.isArray(v) ? v.filter(isObject) : []);

/// The `send_ack` that a `send` command's reply stands for, or null when the
/// reply is not one (it neither took, queued nor refused the message).
export function ackFromReply(reply, sent) {
  if (!isObject(reply)) return null;
  if (!(reply.accepted === true || reply.queued === true || reply.ok === false)) return null;
  return {
    type: 'send_ack',
    ok: reply.ok !== false,
    accepted: reply.accepted === true,
    queued: reply.queued === true,
    committed: reply.committed === true,
    phase: text(reply.phase),
    msg_id: text(reply.msg_id) || sent.msg_id,
    task_id: text(reply.task_id) || text(sent.task_id),
    text: typeof reply.text === 'string' ? reply.text : sent.text,
    attachments: Array.isArray(reply.attachments) ? reply.attachments : (sent.attachments || []),
    error: text(reply.error),
    detail: text(reply.detail),
  };
}

/// A queue item with text fields as text and the attachments as a list.
export function normalizeQueueItem(item) {
  const o = isObject(item) ? item : {};
  const str = (v) => (typeof v === 'string' ? v : (typeof v === 'number' ? String(v) : ''));
  return { id: str(o.id), msg_id: str(o.msg_id), text: str(o.text), attachments: attachmentList(o.attachments), task_id: str(o.task_id) };
}

/// The queue's new max from a `queue_updated` value (0 or not a number: 5).
export function queueMaxOf(value, previous) {
  if (value === undefined) return previous;
  const n = Number(value);
  return typeof value === 'number' && Number.isFinite(n) && n > 0 ? n : QUEUE_MAX_DEFAULT;
}

/// The line a queued message is listed under; `tr` gives the fallbacks.
export function queueItemLabel(item, tr) {
  const t = item.text.trim();
  if (t) return t;
  if (item.attachments.length) {
    const names = item.attachments.map((a) => text(a.name)).filter(Boolean);
    return names.length ? names.join(', ') : tr('chat.attachment');
  }
  return tr('misc.empty_short');
}

/// The queue items the panel lists for a chat: its own and those of no chat.
export function itemsForChat(items, chatId) {
  return items.filter((i) => !i.task_id || i.task_id === chatId);
}

/// A fresh message id: the browser's random UUID, else a time-and-random one.
export function newMessageId(cryptoObj = globalThis.crypto, now = Date.now(), random = Math.random) {
  if (cryptoObj && typeof cryptoObj.randomUUID === 'function') {
    try {
      return cryptoObj.randomUUID();
    } catch {
      // Not a secure context: fall through to the local form.
    }
  }
  let tail = '';
  while (tail.length < 8) tail += Math.floor(random() * 36).toString(36);
  return `mid-${now.toString(36)}-${tail}`;
}

/// Whether a `status` text ends the run.
export const TERMINAL_STATUS_TEXTS = new Set(['stopped', 'succeeded', 'failed', 'cancelled', 'idle']);

/// Whether a `status` text earns the "Failed" line.
export function statusShowsFailure(statusText) {
  const t = text(statusText).toLowerCase();
  return t.includes('fail') && !t.includes('cancel');
}

// What the page says of a send the backend refused, by the refusal's code.
// Each names its own sentence; a code the page has a text for elsewhere (a
// full queue, a busy agent, a bad attachment) says that text and that the
// message came back; any other code reads as the plain "not sent".
const REFUSAL_KEYS = {
  task_lost: 'status.send_task_lost', unknown_chat: 'status.send_task_lost',
  workspace_missing: 'status.send_workspace_missing',
  tunnel_not_ready: 'status.send_unreachable', tunnel_not_registered: 'status.send_unreachable',
  tunnel_timeout: 'status.send_unreachable',
};
const REFUSAL_CODES = {
  queue_full: 'queue_full', agent_busy: 'agent_busy', run_active: 'run_active',
  bad_attachments: 'attachment_invalid', attachment_invalid: 'attachment_invalid', attachments_need_idle: 'attachments_need_idle',
};
const DETAIL_MAX = 200;

/// The service's own words in a refusal's detail, or '' when the detail is
/// no sentence a user could read: an error body (JSON, possibly cut short,
/// or HTML), the client's fallback "api.chat error status=N", or text too
/// long or on several lines. A JSON body gives the message it holds, when it
/// holds one as words.
export function refusalWords(detail) {
  const said = text(detail).trim();
  if (!said) return '';
  if (/^[{[]/.test(said)) {
    let body;
    try {
      body = JSON.parse(said);
    } catch {
      return '';
    }
    if (!isObject(body)) return '';
    const error = isObject(body.error) ? body.error : {};
    for (const v of [error.message, body.message, body.detail, body.error_description, body.error]) {
      if (typeof v === 'string' && v.trim()) return refusalWords(v);
    }
    return '';
  }
  if (said.startsWith('<') || /^api\.chat error status=\d+$/.test(said)) return '';
  if (said.length > DETAIL_MAX || /[\r\n]/.test(said)) return '';
  return said;
}

// What the page says of a send that failed after its message was stored,
// by the failure's code. A code with a sentence of its own elsewhere (a bad
// attachment) says that; anything else, the text of an error the backend
// met included, reads as the plain failure, the message kept in the chat.
const FAILED_AFTER_COMMIT_KEYS = {
  tunnel_timeout: 'status.send_kept_no_answer', send_failed: 'status.send_kept_failed',
  unknown_chat: 'status.send_unknown_chat', send_cancelled: 'status.send_kept_stopped',
};

/// The string table's key for a send that failed after it was stored, or
/// '' when the code's own sentence says it.
export function failedAfterCommitKey(reason) {
  const code = text(reason).trim() || 'send_failed';
  if (Object.prototype.hasOwnProperty.call(FAILED_AFTER_COMMIT_KEYS, code)) return FAILED_AFTER_COMMIT_KEYS[code];
  return hasCodeText(code) ? '' : 'status.send_kept_failed';
}

/// The toast of a refused send: { key, params } for the string table, where
/// `params.reason`, when present, is a code for the table's code texts.
/// An empty code is a send that was lost with the connection.
export function refusalMessage(reason, detail) {
  const code = text(reason).trim();
  if (!code) return { key: 'status.send_rejected', params: undefined };
  if (code === 'send_refused') {
    const words = refusalWords(detail);
    return words ? { key: 'status.send_refused', params: { detail: words } } : { key: 'status.send_refused_plain', params: undefined };
  }
  if (REFUSAL_KEYS[code]) return { key: REFUSAL_KEYS[code], params: undefined };
  if (REFUSAL_CODES[code]) return { key: 'status.send_returned', params: { reason: REFUSAL_CODES[code] } };
  return { key: 'status.send_not_sent', params: undefined };
}
