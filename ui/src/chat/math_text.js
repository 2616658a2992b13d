// Formulas are lifted out of an answer before its Markdown is converted and
// put back, typeset, afterwards: the Markdown step would otherwise turn "\\"
// into "\" and "*x*" into emphasis inside them. Code is left alone: a dollar
// sign in a code span or a fenced block is just a dollar sign.

const DISPLAY = /\$\$([\s\S]+?)\$\$/g;
// Not across lines; the opening sign not preceded by "$", the closing one not
// followed by a digit ("$5 and $6" stays text).
const INLINE = /(^|[^$])\$([^\n$]+?)\$(?![0-9])/g;
const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const CODE_SPAN = /(`+)([\s\S]*?[^`])\1(?!`)/g;

/// A marker no answer text contains: private-use characters around a tag.
export function makeMarker(tag) {
  return (i) => `\uE000${tag}:${i}\uE001`;
}

export const MARKER_RE = /\uE000([0-9a-z]+):(\d+)\uE001/g;

/// Splits `text` into the text with markers and the formulas taken out.
/// Each formula is {tex (trimmed), display, source (as written)}.
export function takeOutMath(text, tag = 'm') {
  const src = typeof text === 'string' ? text : '';
  const mark = makeMarker(tag);
  const formulas = [];
  const chunks = [];
  let plain = [];
  let fence = null;
  const flush = () => {
    if (plain.length) chunks.push({ code: false, text: plain.join('\n') });
    plain = [];
  };
  for (const line of src.split('\n')) {
    const m = FENCE.exec(line);
    if (fence) {
      chunks.push({ code: true, text: line });
      if (m && m[1][0] === fence[0] && m[1].length >= fence.length && line.trim() === m[1].trim()) fence = null;
      continue;
    }
    if (m) {
      flush();
      fence = m[1];
      chunks.push({ code: true, text: line });
      continue;
    }
    plain.push(line);
  }
  flush();
  const out = chunks.map((chunk) => {
    if (chunk.code) return chunk.text;
    // Code spans step aside while the formulas are found.
    const spans = [];
    const codeMark = makeMarker(`${tag}c`);
    let work = chunk.text.replace(CODE_SPAN, (whole) => {
      spans.push(whole);
      return codeMark(spans.length - 1);
    });
    const unCode = (s) => s.replace(MARKER_RE, (whole, t, i) => (t === `${tag}c` ? spans[Number(i)] : whole));
    work = work.replace(DISPLAY, (whole, tex) => {
      formulas.push({ tex: unCode(tex).trim(), display: true, source: unCode(whole) });
      return mark(formulas.length - 1);
    });
    work = work.replace(INLINE, (whole, lead, tex) => {
      formulas.push({ tex: unCode(tex).trim(), display: false, source: unCode(`$${tex}$`) });
      return lead + mark(formulas.length - 1);
    });
    return unCode(work);
  });
  return { text: out.join('\n'), formulas, tag };
}

/// The text with every marker of `tag` written back as its source.
export function restoreSources(text, formulas, tag = 'm') {
  return String(text).replace(MARKER_RE, (whole, t, i) => (t === tag && formulas[Number(i)] ? formulas[Number(i)].source : whole));
}

const escapeText = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
const escapeAttr = (s) => escapeText(s).replace(/"/g, '&quot;').replace(/'/g, '&#39;');

/// The renderer's HTML with each marker of `tag` replaced: in text outside
/// `code`, `pre`, `script` and `style` by `typeset(formula)` (HTML, or null
/// when the typesetter rejects it, which leaves the formula as written); in
/// code and inside tags (a formula in a link address) by its source, escaped.
/// Everything else of the HTML is left exactly as the renderer wrote it.
export function putBackMathHtml(html, formulas, tag, typeset) {
  const parts = String(html).split(/(<[^>]*>)/);
  let raw = 0;
  const out = [];
  for (const part of parts) {
    if (part.startsWith('<')) {
      const m = /^<(\/?)(code|pre|script|style)\b/i.exec(part);
      if (m) raw = Math.max(0, raw + (m[1] ? -1 : 1));
      out.push(part.includes('\uE000') ? part.replace(MARKER_RE, (whole, t, i) => (t === tag && formulas[Number(i)] ? escapeAttr(formulas[Number(i)].source) : whole)) : part);
      continue;
    }
    if (!part.includes('\uE000')) {
      out.push(part);
      continue;
    }
    out.push(part.replace(MARKER_RE, (whole, t, i) => {
      const f = t === tag ? formulas[Number(i)] : null;
      if (!f) return whole;
      if (raw > 0) return escapeText(f.source);
      const typeset_ = typeset(f);
      return typeset_ === null ? escapeText(f.source) : typeset_;
    }));
  }
  return out.join('');
}
