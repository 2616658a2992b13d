// App toasts (top centre, stacked) and file toasts.
import { byId, el } from '../lib/dom.js';
import { tr, messageText } from '../lib/text.js';

const FS_TOAST_MS = 3200;
let retryHandler = null;

/// What the toast's retry button does (the transport sends the `retry` command).
export function setRetryHandler(fn) {
  retryHandler = fn;
}

function cancelDismissal() {
  if (window.__bannerTimer) {
    clearTimeout(window.__bannerTimer);
    window.__bannerTimer = null;
  }
}

export function showToast(message, retry = false, autoDismissMs = 0, kind = 'error', actionLabel, action) {
  const host = byId('app-toast-host');
  if (!host) return null;
  cancelDismissal();
  const info = kind === 'info';
  const shown = messageText(message);
  // The same message again replaces the one still shown rather than stack
  // under it.
  for (const old of host.querySelectorAll('.app-toast')) {
    if (old.classList.contains(info ? 'is-info' : 'is-error') && old.querySelector('.app-toast-text')?.textContent === shown) old.remove();
  }
  const toast = el('div', { class: `app-toast ${info ? 'is-info' : 'is-error'}`, role: info ? 'status' : 'alert' });
  toast.appendChild(el('span', { class: 'app-toast-text', text: shown }));
  if (retry) {
    toast.appendChild(el('button', {
      type: 'button', class: 'app-toast-retry', text: tr('common.retry'),
      onclick: () => { if (retryHandler) retryHandler(); },
    }));
  }
  const hasAction = Boolean(actionLabel) && typeof action === 'function';
  if (hasAction) {
    toast.appendChild(el('button', {
      type: 'button', class: 'app-toast-action', text: String(actionLabel),
      onclick: () => {
        toast.remove();
        action();
      },
    }));
  }
  toast.appendChild(el('button', {
    type: 'button', class: 'app-toast-close', 'aria-label': tr('common.close'), text: '×',
    onclick: () => toast.remove(),
  }));
  host.appendChild(toast);
  if (autoDismissMs > 0 && !hasAction) {
    window.__bannerTimer = setTimeout(() => {
      window.__bannerTimer = null;
      toast.remove();
    }, autoDismissMs);
  }
  return toast;
}

export function clearToasts() {
  cancelDismissal();
  const host = byId('app-toast-host');
  if (host) host.replaceChildren();
}

export function showFsToast(text, kind = 'success') {
  const host = byId('fs-toast-host');
  if (!host) return;
  const toast = el('div', {
    class: `fs-toast ${kind === 'error' ? 'is-error' : 'is-success'}`, role: kind === 'error' ? 'alert' : 'status',
    text: String(text ?? ''),
  });
  host.appendChild(toast);
  setTimeout(() => toast.remove(), FS_TOAST_MS);
}
