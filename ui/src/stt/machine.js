// The dictation's decisions that need no page: what a press does, what an
// event of the dictation stream means, and whether the page may ask for the
// microphone at all.

/// The press of the dictation button: "start" when no dictation is under
/// way; "stop" (keep the text, ask for the final) once the microphone is
/// live; "cancel" before that (confirmation, download, model load, prompt).
export function pressAction({ recording, streamLive }) {
  if (!recording) return 'start';
  return streamLive ? 'stop' : 'cancel';
}

const KNOWN = new Set(['model_status', 'download_progress', 'ready', 'partial', 'final', 'error', 'cancelled']);

/// One message of the dictation stream as an event, or null for what the
/// page ignores: data that is not JSON, not an object, or of another type.
export function parseEvent(data) {
  let ev;
  try {
    ev = JSON.parse(data);
  } catch {
    return null;
  }
  if (!ev || typeof ev !== 'object' || Array.isArray(ev) || !KNOWN.has(ev.type)) return null;
  return ev;
}

/// The text an event carries for the field: partials count a missing text
/// as empty; a final only carries one when it is a string (null otherwise).
export function transcriptOf(ev) {
  if (ev.type === 'partial') return typeof ev.text === 'string' ? ev.text : '';
  if (ev.type === 'final') return typeof ev.text === 'string' ? ev.text : null;
  return null;
}

/// The reason shown for an "error" event ("" when it gives none).
export function errorMessageOf(ev) {
  return typeof ev.message === 'string' ? ev.message : (ev.message == null ? '' : String(ev.message));
}

/// Hosts whose plain-http pages may still use the microphone: loopback and
/// the host the desktop window serves its embedded page under.
export const LOCAL_HOSTS = ['localhost', '127.0.0.1', 'plimo.localhost'];

/// Whether dictation may start: a secure context, a backend address given
/// by the desktop, or one of the local hosts.
export function micAllowed({ secure, backendBase, hostname }) {
  return Boolean(secure) || Boolean(backendBase) || LOCAL_HOSTS.includes(String(hostname || '').toLowerCase());
}

// The dictation's phases and what moves it from one to the next. Inputs:
// "press", "escape", "close" (the dialog's close button), "open_failed",
// "present", "absent" (the model's status), "download" (the user agreed),
// "progress", "ready", "mic_granted", "mic_failed", "error", "final",
// "cancelled". An input a phase does not name leaves it where it is.
const TABLE = {
  idle: { press: 'opening', secure_refused: 'idle' },
  opening: { open_failed: 'idle', present: 'preparing', absent: 'confirming', press: 'idle', escape: 'idle', close: 'idle', error: 'idle', cancelled: 'idle' },
  confirming: { download: 'preparing', press: 'idle', escape: 'idle', close: 'idle', error: 'idle', cancelled: 'idle' },
  preparing: { progress: 'preparing', ready: 'preparing', mic_granted: 'listening', mic_failed: 'idle', error: 'idle', press: 'idle', escape: 'idle', close: 'idle', final: 'idle', cancelled: 'idle' },
  listening: { press: 'idle', escape: 'idle', close: 'idle', error: 'idle', final: 'idle', cancelled: 'idle' },
};

export const PHASES = Object.keys(TABLE);

export function transition(phase, input) {
  return TABLE[phase]?.[input] ?? phase;
}
