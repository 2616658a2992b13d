// Where a transcript goes in the composer: after the text the field held
// when the dictation began, one space between, each transcript replacing the
// one before.

/// The field's value for `text` dictated after `base`.
export function withTranscript(base, text) {
  const b = typeof base === 'string' ? base : '';
  const t = typeof text === 'string' ? text : '';
  if (!t) return b;
  if (!b) return t;
  return `${b} ${t}`;
}

/// Whether a transcript that arrives once the user has stopped may still
/// replace the field: only when nobody typed into it since the last one.
export function lateTranscriptApplies(fieldValue, lastApplied) {
  return fieldValue === lastApplied;
}
