// What the send path reads from and writes to the composer. The text lives
// in the composer's text area; attachments, "@" short tokens and the
// composer's mirror belong to the composer concern, reached through plugs
// ("composerAttachments", "setComposerAttachments", "expandPathTokens",
// "composerChanged", "closePathSuggestions"); without it there are none.
import { byId } from '../lib/dom.js';
import { call } from '../lib/plugs.js';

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
  const box = input();
  if (box) {
    box.value = '';
    box.style.height = '';
  }
  call('setComposerAttachments', []);
  call('composerChanged');
  call('closePathSuggestions');
}
