// Every rendered text of the chat goes through here: the Markdown renderer
// (line breaks on, raw HTML shown as text), the formulas typeset with KaTeX,
// an allow-list sanitiser last, then code highlighting once the HTML is in
// the page. Links never navigate the page itself: web and mail addresses
// open outside it, anything else does nothing.
import DOMPurify from 'dompurify';
import { byId } from '../lib/dom.js';
import { openExternal } from '../shell/external.js';
import { takeOutMath, restoreSources, MARKER_RE } from './math_text.js';

const str = (v) => (typeof v === 'string' ? v : '');

export function escapeHtml(text) {
  return str(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

// A sanitiser of our own, so that its link hook touches no other use.
let purifier = null;
function sanitizer() {
  if (purifier) return purifier;
  purifier = DOMPurify(window);
  purifier.addHook('afterSanitizeAttributes', (node) => {
    if (node.nodeName === 'A') {
      node.setAttribute('rel', 'noopener noreferrer');
      node.removeAttribute('target');
    }
  });
  return purifier;
}

const PURIFY_OPTIONS = {
  USE_PROFILES: { html: true, mathMl: true, svg: true },
  // KaTeX writes the formula's source into its MathML annotation.
  ADD_TAGS: ['semantics', 'annotation'],
  ADD_ATTR: ['encoding'],
  FORBID_TAGS: ['style', 'form', 'button', 'textarea', 'select', 'base'],
  FORBID_ATTR: ['formaction', 'srcset', 'action', 'target'],
};

const SKIP_MATH = new Set(['CODE', 'PRE', 'SCRIPT', 'STYLE']);

function typeset(formula, katex) {
  try {
    return katex.renderToString(formula.tex, { displayMode: formula.display, throwOnError: true });
  } catch {
    return null;
  }
}

/// Puts the typeset formulas where their markers are (text outside code);
/// a formula KaTeX rejects stays as written.
function putBackMath(root, formulas, tag, katex) {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const found = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!n.nodeValue.includes('\uE000')) continue;
    let up = n.parentNode;
    let inCode = false;
    while (up && up !== root) {
      if (SKIP_MATH.has(up.nodeName)) inCode = true;
      up = up.parentNode;
    }
    found.push({ node: n, inCode });
  }
  for (const { node, inCode } of found) {
    const text = node.nodeValue;
    if (inCode) {
      node.nodeValue = restoreSources(text, formulas, tag);
      continue;
    }
    const frag = document.createDocumentFragment();
    let last = 0;
    for (const m of text.matchAll(MARKER_RE)) {
      const formula = m[1] === tag ? formulas[Number(m[2])] : null;
      if (!formula) continue;
      if (m.index > last) frag.appendChild(document.createTextNode(text.slice(last, m.index)));
      const html = typeset(formula, katex);
      if (html === null) frag.appendChild(document.createTextNode(formula.source));
      else {
        const tpl = document.createElement('template');
        tpl.innerHTML = html;
        frag.appendChild(tpl.content);
      }
      last = m.index + m[0].length;
    }
    if (last < text.length) frag.appendChild(document.createTextNode(text.slice(last)));
    node.replaceWith(frag);
  }
  // A marker inside an attribute (a formula in a link address) is written back as it was.
  for (const elm of root.querySelectorAll('*')) {
    for (const attr of [...elm.attributes]) {
      if (attr.value.includes('\uE000')) elm.setAttribute(attr.name, restoreSources(attr.value, formulas, tag));
    }
  }
}

/// Sanitised HTML for a Markdown text.
export function renderMarkdown(text) {
  const src = str(text);
  const marked = window.marked;
  if (!marked || typeof marked.parse !== 'function') return escapeHtml(src);
  const katex = window.katex && typeof window.katex.renderToString === 'function' ? window.katex : null;
  const tag = `m${Math.random().toString(36).slice(2, 8)}`;
  const lifted = katex ? takeOutMath(src, tag) : { text: src, formulas: [] };
  let html;
  try {
    html = marked.parse(lifted.text, { async: false });
    if (typeof html !== 'string') throw new Error('the Markdown renderer did not answer with text');
  } catch (err) {
    console.warn('markdown render failed', err);
    return escapeHtml(src);
  }
  // A template's content is inert: nothing in it loads or runs.
  const tpl = document.createElement('template');
  tpl.innerHTML = html;
  if (lifted.formulas.length) putBackMath(tpl.content, lifted.formulas, tag, katex);
  // A <base> would set the address of the document the sanitiser parses in.
  tpl.content.querySelectorAll('base').forEach((n) => n.remove());
  return sanitizer().sanitize(tpl.innerHTML, PURIFY_OPTIONS);
}

/// Highlights every code block under `root`; a failure leaves it plain.
export function highlightWithin(root) {
  const hljs = window.hljs;
  if (!root || !hljs || typeof hljs.highlightElement !== 'function') return;
  for (const code of root.querySelectorAll('pre code')) {
    if (code.dataset.highlighted) continue;
    try {
      hljs.highlightElement(code);
    } catch {
      /* stays plain */
    }
  }
}

const OUTSIDE = /^(https?:|mailto:)/i;

/// A link in rendered content: web and mail addresses open outside the
/// page; every other link (relative, "#", file:, other schemes) does nothing.
export function handleLinkClick(ev, link) {
  ev.preventDefault();
  ev.stopPropagation();
  const href = str(link.getAttribute('href')).trim();
  if (OUTSIDE.test(href)) openExternal(href);
}

let deferredGen = 0;
export const DEFERRED_PER_FRAME = 6;

/// Converts the raw texts a history paint left, a few per animation frame;
/// `then` runs when all are done. A newer call takes over from an older one.
export function upgradeDeferredMarkdown(then) {
  const gen = ++deferredGen;
  const box = byId('messages');
  const pending = box ? [...box.querySelectorAll('[data-raw-md]')] : [];
  const step = () => {
    if (gen !== deferredGen) return;
    for (let i = 0; i < DEFERRED_PER_FRAME && pending.length; i += 1) {
      const node = pending.shift();
      if (!node.hasAttribute('data-raw-md')) continue;
      const raw = node.getAttribute('data-raw-md');
      node.removeAttribute('data-raw-md');
      node.classList.remove('stream-plain');
      node.innerHTML = renderMarkdown(raw);
      highlightWithin(node);
    }
    if (pending.length) requestAnimationFrame(step);
    else if (typeof then === 'function') then();
  };
  if (!pending.length) {
    if (typeof then === 'function') then();
    return;
  }
  requestAnimationFrame(step);
}
