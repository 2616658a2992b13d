// Guarded page storage: a missing or unreadable key means its default, and a
// failed write is ignored (private windows, full quota, storage switched off).

function area(kind) {
  try {
    return kind === 'session' ? window.sessionStorage : window.localStorage;
  } catch {
    return null;
  }
}

export function readText(key, kind = 'local') {
  try {
    const v = area(kind)?.getItem(key);
    return typeof v === 'string' ? v : null;
  } catch {
    return null;
  }
}

/// True when the value was stored.
export function writeText(key, value, kind = 'local') {
  try {
    const a = area(kind);
    if (!a) return false;
    a.setItem(key, String(value));
    return true;
  } catch {
    /* storage full or refused: the page goes on with its memory copy */
    return false;
  }
}

export function removeKey(key, kind = 'local') {
  try {
    area(kind)?.removeItem(key);
  } catch {
    /* as above */
  }
}

/// Parsed JSON, or `fallback` when the key is missing or not JSON.
export function readJson(key, fallback, kind = 'local') {
  const text = readText(key, kind);
  if (text === null) return fallback;
  try {
    return JSON.parse(text);
  } catch {
    return fallback;
  }
}

export function writeJson(key, value, kind = 'local') {
  let text;
  try {
    text = JSON.stringify(value);
  } catch {
    return;
  }
  writeText(key, text, kind);
}
