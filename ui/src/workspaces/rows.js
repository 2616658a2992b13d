// The pure rules of the workspace column and its dialog: what a row shows,
// which rows count, where the focus goes, how the stored list reads, the
// resolved SSH hint and the path field's segment deletion. No DOM here, so
// node's test runner checks them directly.

export const text = (v) => (typeof v === 'string' ? v.trim() : '');
const isObject = (v) => Boolean(v) && typeof v === 'object' && !Array.isArray(v);

/// The row's id as the page compares it: text, trimmed; a number counts too.
export function idOf(row) {
  if (!isObject(row)) return '';
  const id = row.id;
  if (typeof id === 'number' && Number.isFinite(id)) return String(id);
  return text(id);
}

/// The shown name: `name`, else `path`, else `id`.
export function labelOf(row) {
  if (!isObject(row)) return '';
  return text(row.name) || text(row.path) || idOf(row);
}

/// The mark's letters: the label split at blanks, ".", "_" and "-"; no part
/// gives "?", one part its first two characters, more the first character
/// of each of the first two parts; in upper case.
export function initialsOf(label) {
  const parts = String(label ?? '').split(/[\s._-]+/u).filter(Boolean);
  if (parts.length === 0) return '?';
  const chars = (s) => Array.from(s);
  const letters = parts.length === 1 ? chars(parts[0]).slice(0, 2).join('') : chars(parts[0])[0] + chars(parts[1])[0];
  return letters.toUpperCase();
}

export const isSsh = (row) => isObject(row) && text(row.type).toLowerCase() === 'ssh';

/// The SSH destination: user "@" host with a user, else the host alone.
export function sshDestination(host, user) {
  const h = text(host);
  const u = text(user);
  return u ? `${u}@${h}` : h;
}

/// The rows the column draws: objects whose `enabled` is not false, in order.
export function enabledRows(list) {
  return Array.isArray(list) ? list.filter((row) => isObject(row) && row.enabled !== false) : [];
}

/// The tab's focus after a list: its own when still listed, else the
/// backend's `focused_id` when listed, else the first row (with an id),
/// else none.
export function chooseFocus(rows, current, focusedId) {
  const ids = rows.map(idOf);
  const cur = text(current);
  if (cur && ids.includes(cur)) return cur;
  const backend = text(focusedId);
  if (backend && ids.includes(backend)) return backend;
  return ids.find((id) => id !== '') ?? '';
}

/// The backend's list with the tab's own local rows it left out put back at
/// their stored places: the backend drops a local row whose folder is gone,
/// but the tab's stored list is the lasting one, so such a row stays (shown
/// missing) until the user removes it. Returns the merged list and the ids
/// put back. Rows of other kinds, disabled ones and rows without an id or a
/// path are not put back.
export function keepUnlisted(listed, stored) {
  const out = Array.isArray(listed) ? [...listed] : [];
  const ids = new Set(out.map(idOf));
  const back = [];
  (Array.isArray(stored) ? stored : []).forEach((row, index) => {
    const id = idOf(row);
    if (!id || ids.has(id) || row.enabled === false || isSsh(row) || !text(row.path)) return;
    out.splice(Math.min(index, out.length), 0, row);
    ids.add(id);
    back.push(id);
  });
  return { list: out, unlisted: back };
}

/// The stored list as read back: anything but a JSON array is an empty list.
export function parseStoredList(raw) {
  if (typeof raw !== 'string') return [];
  try {
    const v = JSON.parse(raw);
    return Array.isArray(v) ? v : [];
  } catch {
    return [];
  }
}

/// The parts of the "resolved from the SSH configuration" hint, in order:
/// host name (with the user in parentheses), port unless 22, key, jump host.
/// `words` gives the words for port, key and via. An empty list means no hint.
export function resolvedParts(info, words = { port: 'port', key: 'key', via: 'via' }) {
  const i = isObject(info) ? info : {};
  const field = (k) => (i[k] === undefined || i[k] === null ? '' : String(i[k]).trim());
  const hostname = field('hostname');
  const user = field('user');
  const port = field('port');
  const identity = field('identity');
  const jump = field('proxyjump');
  if (!hostname && !user && !port && !identity && !jump) return [];
  const parts = [];
  if (hostname || user) parts.push(user ? `${hostname} (${user})`.trim() : hostname);
  if (port && port !== '22') parts.push(`${words.port} ${port}`);
  if (identity) parts.push(`${words.key} ${identity}`);
  if (jump) parts.push(`${words.via} ${jump}`);
  return parts;
}

/// Ctrl/Cmd+Backspace in the path field: the separators just before the
/// cursor are skipped, then everything from the last "/" or "\" before that
/// point up to the cursor is removed (from the start when there is none).
/// Returns the new value and the cursor's place.
export function deleteSegmentBefore(value, cursor) {
  const v = String(value ?? '');
  const end = Math.max(0, Math.min(Number.isInteger(cursor) ? cursor : v.length, v.length));
  let i = end;
  while (i > 0 && (v[i - 1] === '/' || v[i - 1] === '\\')) i -= 1;
  const head = v.slice(0, i);
  const cut = Math.max(0, head.lastIndexOf('/'), head.lastIndexOf('\\'));
  return { value: v.slice(0, cut) + v.slice(end), cursor: cut };
}

/// The SSH folder a listed name leads to: the listed folder, a "/" when it
/// lacks one, the name and a final "/".
export function joinRemote(folder, name) {
  const base = String(folder ?? '');
  return `${base}${base.endsWith('/') ? '' : '/'}${name}/`;
}

/// The port of a row for the reconnect flow: 22 when missing or not a number.
export function portOf(row) {
  const n = Number(isObject(row) ? row.port : undefined);
  return Number.isInteger(n) && n > 0 ? n : 22;
}
