// The composer's pure rules: path references and their short "@" tokens,
// the "@" query before the caret, the spacing around an inserted text, and
// the attachment checks. Nothing here touches the page.

export const MAX_ATTACHMENTS = 5;
export const MAX_ATTACHMENT_BYTES = 10485760;

// Content types of the send command, by lower-case extension.
export const ATTACHMENT_TYPES = {
  '.png': 'ARTIFACT_CONTENT_TYPE_PNG',
  '.jpg': 'ARTIFACT_CONTENT_TYPE_JPEG',
  '.jpeg': 'ARTIFACT_CONTENT_TYPE_JPEG',
  '.gif': 'ARTIFACT_CONTENT_TYPE_GIF',
  '.webp': 'ARTIFACT_CONTENT_TYPE_WEBP',
  '.svg': 'ARTIFACT_CONTENT_TYPE_SVG',
  '.pdf': 'ARTIFACT_CONTENT_TYPE_PDF',
  '.docx': 'ARTIFACT_CONTENT_TYPE_DOCX',
};
// What the file picker offers: the same extensions and their media types.
export const PICKER_ACCEPT = [
  ...Object.keys(ATTACHMENT_TYPES), 'image/png', 'image/jpeg', 'image/gif', 'image/webp', 'image/svg+xml', 'application/pdf',
  'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
].join(',');

const str = (v) => (typeof v === 'string' ? v : '');
const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/// The content type of a file name, or '' when its extension is not taken.
export function attachmentType(name) {
  const n = str(name).toLowerCase();
  const dot = n.lastIndexOf('.');
  return dot >= 0 ? ATTACHMENT_TYPES[n.slice(dot)] || '' : '';
}

/// The string-table key of what is wrong with one file, or '' when it may be
/// read. `names` holds the lower-case names already in the list.
export function attachmentProblem(file, names) {
  const name = str(file?.name);
  if (names.has(name.toLowerCase())) return 'status.attachment_duplicate';
  if (!attachmentType(name)) return 'status.attachment_unsupported';
  if (!(Number(file?.size) <= MAX_ATTACHMENT_BYTES)) return 'status.attachment_too_large';
  return '';
}

export function newAttachmentId(now = Date.now(), random = Math.random) {
  let tail = '';
  while (tail.length < 6) tail += Math.floor(random() * 36).toString(36);
  return `att-${now}-${tail}`;
}

/// The reference of a workspace path: {ref (backticked, "/" after a
/// folder), token ("@" + the last segment, '' without one)}, or null for an
/// empty path or ".".
export function referenceFor(path, type) {
  let p = str(path).trim().replace(/^\/+/, '').trim();
  if (!p || p === '.') return null;
  if (type === 'dir' && !p.endsWith('/')) p += '/';
  const segment = p.replace(/\/+$/, '').split('/').pop() || '';
  return { ref: `\`${p}\``, token: segment ? `@${segment}` : '' };
}

/// The reference of code lines: the path, a colon and the line or range.
export function lineReference(path, start, end) {
  const p = str(path).trim().replace(/^\/+/, '').trim();
  if (!p) return '';
  const a = Number.isInteger(start) && start > 0 ? start : 0;
  const b = Number.isInteger(end) && end > 0 ? end : 0;
  if (!a || !b) return `\`${p}\``;
  return a === b ? `\`${p}:${a}\`` : `\`${p}:${a}-${b}\``;
}

/// The "@" query that ends the text before the caret: {start (index of the
/// "@"), query}, or null. The "@" stands at the start or after white space.
export function atQuery(before) {
  const m = /(^|\s)@([^\s@]*)$/.exec(str(before));
  if (!m) return null;
  return { start: m.index + m[1].length, query: m[2] };
}

/// `inserted` put in place of [start, end) of `value`. At the caret a space
/// goes before it when the text before does not end in white space; a space
/// follows unless the text after begins with white space. Returns the new
/// value and the caret behind the insertion.
export function spliceSpaced(value, start, end, inserted, atCaret) {
  const v = str(value);
  const a = Math.max(0, Math.min(v.length, start));
  const b = Math.max(a, Math.min(v.length, end));
  const before = v.slice(0, a);
  const after = v.slice(b);
  const lead = atCaret && before !== '' && !/\s$/.test(before) ? ' ' : '';
  const trail = /^\s/.test(after) ? '' : ' ';
  const middle = lead + inserted + trail;
  return { value: before + middle + after, caret: before.length + middle.length };
}

// One pattern for all tokens of the map, longest first, each standing at the
// start or after white space and followed by white space or the end.
function tokenPattern(tokens) {
  const list = [...tokens].filter(Boolean).sort((x, y) => y.length - x.length).map(escapeRe);
  return list.length ? new RegExp(`(^|\\s)(${list.join('|')})(?=\\s|$)`, 'g') : null;
}

/// Whether `token` still stands as a word of `text`.
export function hasToken(text, token) {
  return tokenPattern([token])?.test(str(text)) === true;
}

/// The tokens of `tokens` that stand as words of `text`, in one pass.
export function presentTokens(text, tokens) {
  const re = tokenPattern(tokens);
  const found = new Set();
  if (re) for (const m of str(text).matchAll(re)) found.add(m[2]);
  return found;
}

/// The text split into plain pieces and the map's tokens: [{text, token}].
export function tokenPieces(text, map) {
  const t = str(text);
  const re = tokenPattern(map.keys());
  if (!re) return [{ text: t, token: false }];
  const out = [];
  let last = 0;
  for (const m of t.matchAll(re)) {
    const at = m.index + m[1].length;
    if (at > last) out.push({ text: t.slice(last, at), token: false });
    out.push({ text: m[2], token: true });
    last = at + m[2].length;
  }
  if (last < t.length) out.push({ text: t.slice(last), token: false });
  return out;
}

/// The text to send: the map's tokens written out as their references, then
/// every other "@" word as its path (leading slashes dropped) in backticks.
export function expandReferences(text, map) {
  let t = str(text);
  const re = tokenPattern(map.keys());
  if (re) t = t.replace(re, (all, lead, token) => lead + map.get(token));
  return t.replace(/(^|[\s])@([^\s@]+)/g, (all, lead, word) => {
    const path = word.replace(/^\/+/, '');
    return path ? `${lead}\`${path}\`` : all;
  });
}
