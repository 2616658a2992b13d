// What the send path reads from and writes to the composer. The text lives
// in the composer's text area; attachments, "@" short tokens and the
// composer's mirror belong to the composer concern, reached through plugs
// ("composerAttachments", "setComposerAttachments", "expandPathTokens",
// "composerChanged", "closePathSuggestions"); without it there are none.
import { state } from '../state.js';
import { byId } from '../lib/dom.js';
import { call } from '../lib/plugs.js';

// The composer's text as the agent's ui tool last wrote it; "" once cleared.
state.composerAgentText = '';

const input = () => byId('composer-input');

export function composerText() {
  const v = input()?.value;
  return typeof v === 'string' ? v : '';
}

export function composerAttachments() {
  const list = call('composerAttachments');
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
  const expanded = call('expandPathTokens', text);
  return typeof expanded === 'string' ? expanded.trim() : text;
}

export function setComposerText(text) {
  const box = input();
  if (!box) return;
  box.value = text;
  call('composerChanged');
}

export function setComposerAttachments(list) {
  call('setComposerAttachments', Array.isArray(list) ? list : []);
}

export function clearComposer() {
  state.composerAgentText = '';
  const box = input();
  if (box) {
    box.value = '';
    box.style.height = '';
  }
  call('setComposerAttachments', []);
  call('composerChanged');
  call('closePathSuggestions');
}
