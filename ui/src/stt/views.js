// The voice dialog's bodies as markup: the download question and the
// progress of the model's download and load. Every text is escaped, since
// the size hint comes from the backend.

export function escapeHtml(text) {
  return String(text ?? '').replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

/// A progress value as a whole percentage from 0 to 100; anything that is
/// not a finite number is 0.
export function progressPercent(value) {
  const n = typeof value === 'number' ? value : Number.NaN;
  if (!Number.isFinite(n)) return 0;
  return Math.min(100, Math.max(0, Math.round(n)));
}

export const DEFAULT_SIZE_HINT = '~225 MB';

/// The backend's size hint ("~225 MB (model.int8.onnx)") with its units in
/// the page's language.
export function sizeHintText(t, sizeHint) {
  const hint = typeof sizeHint === 'string' && sizeHint.trim() ? sizeHint.trim() : DEFAULT_SIZE_HINT;
  return hint.replace(/\b([KMG])i?B\b/g, (_, u) => t(`units.${u.toLowerCase()}b`));
}

/// `t` looks a key up in the string table.
export function confirmHtml(t, sizeHint) {
  const hint = sizeHintText(t, sizeHint);
  return `<p class="voice-modal-text">${escapeHtml(t('voice.download_model'))}</p>`
    + `<p class="voice-modal-detail">${escapeHtml(hint)}. ${escapeHtml(t('voice.model_detail'))}</p>`
    + '<div class="voice-modal-actions">'
    + `<button type="button" id="voice-download-btn" class="git-btn">${escapeHtml(t('voice.download'))}</button>`
    + `<button type="button" id="voice-cancel-btn" class="git-btn">${escapeHtml(t('voice.cancel'))}</button>`
    + '</div>';
}

export function progressHtml(t, value) {
  const pct = progressPercent(value);
  return `<p class="voice-modal-text">${escapeHtml(t('voice.loading_model'))}</p>`
    + `<div class="voice-progress-track"><div class="voice-progress-fill" style="width: ${pct}%"></div></div>`
    + `<div class="voice-progress-label">${pct}%</div>`;
}
