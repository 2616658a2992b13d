// The page's own small dialogs in place of the browser's prompt, confirm and
// alert: they speak the page's language, look like the page, and do not
// stop the page's work while they wait (a native one names the page's
// address in its title and blocks every timer and message).
//
// One dialog at a time: a new question answers the open one as cancelled.
import { el } from '../lib/dom.js';
import { tr } from '../lib/text.js';
import { dialogOpened, dialogClosed } from './dialogs.js';

let open = null; // { node, finish }

function close(value) {
  const cur = open;
  if (!cur) return;
  open = null;
  cur.node.remove();
  // The focus goes back to where it was when the dialog opened.
  dialogClosed(cur.node);
  cur.finish(value);
}

/// Shows one dialog and resolves with what `read` gives on OK, or with
/// `cancelled` on Cancel, Escape or a click beside the card.
function show({ kind, message, input, okKey, cancelKey, danger, read, cancelled, others = [] }) {
  close(open?.cancelled);
  return new Promise((resolve) => {
    const ok = el('button', {
      type: 'button', class: `btn-primary page-ask-ok${danger ? ' is-danger' : ''}`, text: tr(okKey),
    });
    const cancel = cancelKey ? el('button', { type: 'button', class: 'page-ask-cancel', text: tr(cancelKey) }) : null;
    // Answers beside OK and Cancel, each closing the dialog with its value.
    const extra = others.map(({ key, value }) => {
      const button = el('button', { type: 'button', class: 'page-ask-other', 'data-answer': String(value), text: tr(key) });
      button.addEventListener('click', () => { if (open === entry) close(value); });
      return button;
    });
    const text = el('p', { class: 'page-ask-message', id: 'page-ask-message', text: message });
    const form = el('form', { class: 'modal-card page-ask-card', method: 'dialog', novalidate: true },
      text, input || null, el('div', { class: 'modal-actions page-ask-actions' }, cancel, ...extra, ok));
    const node = el('div', {
      class: 'modal-backdrop page-ask', role: kind === 'tell' ? 'alertdialog' : 'dialog', 'aria-modal': 'true',
      'aria-describedby': 'page-ask-message', 'data-ask': kind,
    }, form);
    const entry = { node, finish: resolve, cancelled };
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      if (open === entry) close(read());
    });
    ok.type = 'submit';
    cancel?.addEventListener('click', () => { if (open === entry) close(cancelled); });
    node.addEventListener('mousedown', (ev) => {
      if (ev.target === node && open === entry) close(cancelled);
    });
    node.addEventListener('keydown', (ev) => {
      // Escape answers this dialog only, not the ones under it.
      if (ev.key === 'Escape') {
        ev.preventDefault();
        ev.stopPropagation();
        if (open === entry) close(cancelled);
      }
    });
    open = entry;
    document.body.appendChild(node);
    const first = input || ok;
    dialogOpened(node, { close: () => { if (open === entry) close(cancelled); }, initial: () => first });
    if (input) input.select();
  });
}

/// A line of text: the typed text on OK (as typed), null when cancelled.
export function askText(message, value = '', { okKey = 'common.ok' } = {}) {
  const input = el('input', {
    type: 'text', class: 'page-ask-input', value: String(value ?? ''), spellcheck: 'false', autocomplete: 'off',
    'aria-label': message,
  });
  input.value = String(value ?? '');
  return show({ kind: 'text', message, input, okKey, cancelKey: 'common.cancel', read: () => input.value, cancelled: null });
}

/// A yes or no: true on OK.
export function askConfirm(message, { okKey = 'common.confirm', danger = false } = {}) {
  return show({ kind: 'confirm', message, okKey, cancelKey: 'common.cancel', danger, read: () => true, cancelled: false });
}

/// A message the user acknowledges.
export function tell(message) {
  return show({ kind: 'tell', message, okKey: 'common.ok', read: () => undefined, cancelled: undefined });
}

/// One of several answers: `okValue` for the primary button (`okKey`), the
/// value of one of `others` ({ key, value }) for its button, null when
/// cancelled.
export function askChoice(message, { okKey, okValue, others = [], danger = false }) {
  return show({
    kind: 'choice', message, okKey, cancelKey: 'common.cancel', danger, others, read: () => okValue, cancelled: null,
  });
}
