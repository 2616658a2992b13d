// Every rendered text of the chat goes through here: the Markdown renderer
// (line breaks on, raw HTML shown as text), the formulas typeset with KaTeX,
// an allow-list sanitiser last, then code highlighting once the HTML is in
// the page. Links never navigate the page itself: web and mail addresses
// open outside it, anything else does nothing.
import DOMPurify from 'dompurify';
import { byId } from '../lib/dom.js';
import { openExternal } from '../shell/external.js';
import { takeOutMath, putBackMathHtml } from './math_text.js';

const str = (v) => (typeof v === 'string' ? v : '');

export function escapeHtml(text) {
  return str(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');
}

const PURIFY_OPTIONS = {
  USE_PROFILES: { html: true, mathMl: true, svg: true },
  // KaTeX writes the formula's source into its MathML annotation.
  ADD_TAGS: ['semantics', 'annotation'],
  ADD_ATTR: ['encoding'],
  FORBID_TAGS: ['style', 'form', 'button', 'textarea', 'select', 'base'],
  FORBID_ATTR: ['formaction', 'srcset', 'action', 'target'],
};

// Sanitisers of our own, so that their link hook touches no other use: one
// answering HTML, one the elements themselves. Each takes its options once:
// options passed with every call are parsed again into the sanitiser's
// allow-lists each time (a few hundred names copied and lower-cased), which
// for a long history's chunks was a third of everything the page allocated
// while it drew them, and so most of its collector's pauses.
const purifiers = new Map();
function sanitizer(asNodes) {
  const have = purifiers.get(asNodes);
  if (have) return have;
  const purifier = DOMPurify(window);
  purifier.addHook('afterSanitizeAttributes', (node) => {
    if (node.nodeName === 'A') {
      node.setAttribute('rel', 'noopener noreferrer');
      node.removeAttribute('target');
    }
  });
  purifier.setConfig({ ...PURIFY_OPTIONS, RETURN_DOM_FRAGMENT: asNodes });
  purifiers.set(asNodes, purifier);
  return purifier;
}

function typesetWith(katex) {
  return (formula) => {
    try {
      return katex.renderToString(formula.tex, { displayMode: formula.display, throwOnError: true });
    } catch {
      return null;
    }
  };
}

/// Sanitised HTML for a Markdown text.
export function renderMarkdown(text) {
  return renderMarkdownAs(text, false);
}

/// The same as elements: the sanitiser's own tree, not parsed a second time.
export function renderMarkdownNodes(text) {
  const out = renderMarkdownAs(text, true);
  if (typeof out !== 'string') return out;
  const frag = document.createDocumentFragment();
  const box = document.createElement('div');
  box.innerHTML = out;
  frag.append(...box.childNodes);
  return frag;
}

function renderMarkdownAs(text, asNodes) {
  const clean = markdownHtml(text);
  if (clean.escaped) return clean.html;
  return sanitizer(asNodes).sanitize(clean.html);
}

/// The same for several texts at once, one fragment each. The sanitiser
/// parses every input into a document of its own, and a long history's
/// chunk holds many texts: they go through it together, each in a box of
/// its own, and come out split again. The renderer shows raw HTML as text,
/// so a text cannot close its box; should the split still not come out as
/// one box a text, each text is sanitised alone.
export function renderMarkdownNodesMany(texts) {
  if (texts.length < 2) return texts.map(renderMarkdownNodes);
  const parts = texts.map(markdownHtml);
  const frag = sanitizer(true).sanitize(parts.map((p) => `<div>${p.html}</div>`).join(''));
  const boxes = [...frag.childNodes];
  if (boxes.length !== texts.length || boxes.some((b) => b.nodeName !== 'DIV')) return texts.map(renderMarkdownNodes);
  return boxes.map((b) => {
    const one = document.createDocumentFragment();
    one.append(...b.childNodes);
    return one;
  });
}

/// A text's HTML before the sanitiser; `escaped` when it is the text itself,
/// escaped, because no renderer could make more of it.
function markdownHtml(text) {
  const src = str(text);
  const marked = window.marked;
  if (!marked || typeof marked.parse !== 'function') return { html: escapeHtml(src), escaped: true };
  const katex = window.katex && typeof window.katex.renderToString === 'function' ? window.katex : null;
  const tag = `m${Math.random().toString(36).slice(2, 8)}`;
  const lifted = katex ? takeOutMath(src, tag) : { text: src, formulas: [] };
  let html;
  try {
    html = marked.parse(lifted.text, { async: false });
    if (typeof html !== 'string') throw new Error('the Markdown renderer did not answer with text');
  } catch (err) {
    console.warn('markdown render failed', err);
    return { html: escapeHtml(src), escaped: true };
  }
  if (lifted.formulas.length) html = putBackMathHtml(html, lifted.formulas, tag, typesetWith(katex));
  // A <base> would set the address of the document the sanitiser parses in.
  return { html: html.replace(/<base\b[^>]*>/gi, ''), escaped: false };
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

/// Converts at once the raw texts a staged drawing left under `root` (a
/// chunk of a long history, drawn once and kept with its elements), or
/// under and in each element of a list of them.
export function upgradeMarkdownWithin(root) {
  if (!root) return;
  const nodes = [];
  for (const r of Array.isArray(root) ? root : [root]) {
    if (r !== root && r.hasAttribute('data-raw-md')) nodes.push(r);
    for (const n of r.querySelectorAll('[data-raw-md]')) nodes.push(n);
  }
  if (!nodes.length) return;
  const raws = nodes.map((node) => {
    const raw = node.getAttribute('data-raw-md');
    node.removeAttribute('data-raw-md');
    node.classList.remove('stream-plain');
    return raw;
  });
  const frags = renderMarkdownNodesMany(raws);
  nodes.forEach((node, i) => {
    node.replaceChildren(frags[i]);
    highlightWithin(node);
  });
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
