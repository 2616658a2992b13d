// What the send path reads from and writes to the composer. The text lives
// in the composer's text area; attachments, "@" short tokens and the
// composer's mirror belong to the composer concern, which hands its
// operations in at its set-up (`connectComposer`); until then there are none.
import { state } from '../state.js';
import { byId } from '../lib/dom.js';

// The composer's text as the agent's ui tool last wrote it; "" once cleared.
state.composerAgentText = '';

const input = () => byId('composer-input');

// The composer's own: its attachments' setter, the "@" tokens written out,
// its redraw after a change, and the "@" suggestions' close.
let composer = {
  setAttachments: () => undefined, expandPathTokens: (text) => text, changed: () => undefined, closeSuggestions: () => undefined,
};

/// The composer concern's operations: { setAttachments(list),
/// expandPathTokens(text), changed(), closeSuggestions() }.
export function connectComposer(ops) {
  composer = {
    setAttachments: ops.setAttachments, expandPathTokens: ops.expandPathTokens, changed: ops.changed,
    closeSuggestions: ops.closeSuggestions,
  };
}

export function composerText() {
  const v = input()?.value;
  return typeof v === 'string' ? v : '';
}

export function composerAttachments() {
  const list = state.composerAttachments;
  return Array.isArray(list) ? list : [];
}

export function composerHasContent() {
  return composerText().trim() !== '' || composerAttachments().length > 0;
}

/// Content the user put in the composer: attachments, or text other than
/// what the agent's ui tool wrote there. During a run this, not the mere
/// presence of text, makes the send button queue a message instead of
/// stopping the run: a composer the agent filled still shows Stop.
export function composerHasUserContent() {
  if (composerAttachments().length > 0) return true;
  const text = composerText();
  return text.trim() !== '' && text !== state.composerAgentText;
}

/// Marks the composer's present text as the agent's, unless the agent only
/// appended to what the user had written (then the text stays the user's).
export function markComposerFromAgent(previousWasUser) {
  state.composerAgentText = previousWasUser ? '' : composerText();
}

/// The text to send: trimmed, with the "@" short tokens written out.
export function outgoingText() {
  const text = composerText().trim();
  const expanded = composer.expandPathTokens(text);
  return typeof expanded === 'string' ? expanded.trim() : text;
}

export function setComposerText(text) {
  const box = input();
  if (!box) return;
  box.value = text;
  composer.changed();
}

export function setComposerAttachments(list) {
  composer.setAttachments(Array.isArray(list) ? list : []);
}

export function clearComposer() {
  state.composerAgentText = '';
  const box = input();
  if (box) {
    box.value = '';
    box.style.height = '';
  }
  composer.setAttachments([]);
  composer.changed();
  composer.closeSuggestions();
}
