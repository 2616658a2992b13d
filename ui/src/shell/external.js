// Leaving the page: opening an address outside it, and the clipboard.

/// Opens `url` in the desktop's browser through its bridge, or in a new
/// window that cannot reach back to this page.
export function openExternal(url) {
  const target = String(url ?? '').trim();
  if (!target) return;
  // The desktop window's bridge (present only there) has `openUrl(url)`.
  const bridge = window.__PLIMO_BRIDGE__;
  if (window.__PLIMO_DESKTOP__ === '1' && bridge && typeof bridge.openUrl === 'function') {
    Promise.resolve()
      .then(() => bridge.openUrl(target))
      .catch((err) => console.warn('desktop openUrl failed', err));
    return;
  }
  window.open(target, '_blank', 'noopener,noreferrer');
}

function copyWithTextArea(text) {
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  area.style.pointerEvents = 'none';
  document.body.appendChild(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } catch {
    ok = false;
  }
  area.remove();
  return ok;
}

/// Writes `text` to the clipboard; resolves true on success. An empty text fails.
export async function copyText(text) {
  const value = String(text ?? '');
  if (!value) return false;
  if (window.isSecureContext && navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(value);
      return true;
    } catch {
      /* fall back to the copy command below */
    }
  }
  return copyWithTextArea(value);
}
