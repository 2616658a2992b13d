// The dictation script: the composer's microphone button records the
// microphone, sends the audio to the backend as raw 16 kHz float32 blocks
// and shows the recognised text live at the end of the composer's field.
// It stands apart from the main script: it keeps its own state and touches
// only the button, the voice dialog and the field.
import { backendBase, backendFetch, postJson, streamUrl } from '../lib/backend.js';
import { messageText } from '../lib/text.js';
import { adoptLaunchToken, launchToken } from '../lib/launch_token.js';
import { makeResampler } from './resampler.js';
import { withTranscript, lateTranscriptApplies } from './transcript.js';
import { confirmHtml, progressHtml } from './views.js';
import { pressAction, parseEvent, transcriptOf, errorMessageOf, micAllowed, transition } from './machine.js';
import { showToast } from '../shell/toasts.js';

const RATE = 16000;
const PREFIX = '/api/stt';
const BLOCK_FRAMES = 4096;
// On stop the blocks still queued go out first, but a backend that stopped
// answering must not hold the stop request back for long.
const DRAIN_MS = 2000;
// The final decode covers up to 45 s of audio; a slow machine gets this long.
const FINAL_WAIT_MS = 60000;

const state = {
  recording: false,
  sessionId: '',
  events: null,
  stream: null,
  audioCtx: null,
  source: null,
  processor: null,
  baseValue: '',
  modalOpen: false,
};
let phase = 'idle';
// The dictation under way: its id, its audio chain, whether it was cancelled
// or already ended by the backend. Replaced at each press.
let run = null;
// A stopped dictation whose final text is still to come.
let pending = null;
// The field's value right after the last transcript was put into it.
let lastApplied = '';

const el = (id) => document.getElementById(id);
const t = (key, params) => {
  const table = window.i18n;
  return table && typeof table.t === 'function' ? table.t(key, params) : key;
};
// Told in the page, in the user's language: a native alert would name the
// page's address in its title and stop everything until dismissed.
const SAY_MS = 15000;
const say = (text) => showToast(text, false, SAY_MS);
// Why the microphone could not be had, in words a user can act on.
function micFailureText(err) {
  const name = typeof err?.name === 'string' ? err.name : '';
  const message = err?.message || String(err);
  if (name === 'NotAllowedError' || name === 'SecurityError') return t('voice.mic_refused');
  if (name === 'NotFoundError' || name === 'OverconstrainedError' || /invalid constraint/i.test(message)) {
    // The advice on sound packages is for the desktop window only; a browser tab records through the browser.
    return t(window.__PLIMO_DESKTOP__ === '1' ? 'voice.mic_missing' : 'voice.mic_missing_browser');
  }
  return t('voice.mic_error', { error: message });
}
const serviceError = (reason) => say(t('voice.service_error', { error: messageText(reason) }));
const move = (input) => { phase = transition(phase, input); };

function setButton(busy) {
  const btn = el('btn-voice');
  if (!btn) return;
  btn.classList.toggle('recording', busy);
  btn.setAttribute('aria-pressed', busy ? 'true' : 'false');
  btn.title = t(busy ? 'voice.loading_model' : 'chat.dictate');
}

function openModal() {
  el('voice-modal')?.classList.remove('hidden');
  state.modalOpen = true;
}

function closeModal() {
  el('voice-modal')?.classList.add('hidden');
  state.modalOpen = false;
}

function setBody(html) {
  const body = el('voice-modal-body');
  if (body) body.innerHTML = html;
}

const withSid = (route, sid) => `${PREFIX}/${route}?sid=${encodeURIComponent(sid)}`;

/// Control requests whose failure changes nothing: the backend may already
/// have ended the dictation.
function sendControl(type, sid) {
  const path = type === 'start' ? `${PREFIX}/start` : withSid(type, sid);
  return postJson(path, { type, sid }).catch(() => null);
}

function closeStream(source) {
  if (!source) return;
  source.onmessage = null;
  source.onerror = null;
  source.close();
}

function onToggle() {
  const action = pressAction({ recording: state.recording, streamLive: Boolean(state.stream) });
  if (action === 'stop') {
    stopRecording();
    return;
  }
  if (action === 'cancel') {
    cancelRecording();
    return;
  }
  abandonPending();
  const input = el('composer-input');
  state.baseValue = input ? input.value : '';
  lastApplied = state.baseValue;
  state.recording = true;
  move('press');
  setButton(true);
  startDictation();
}

async function startDictation() {
  if (!launchToken()) adoptLaunchToken();
  if (!micAllowed({ secure: window.isSecureContext, backendBase: backendBase(), hostname: window.location.hostname })) {
    say(t('voice.mic_secure'));
    state.recording = false;
    phase = 'idle';
    setButton(false);
    return;
  }
  const mine = { sid: '', chain: Promise.resolve(), cancelled: false, ended: false, micAsked: false };
  run = mine;
  let answer;
  try {
    answer = await postJson(`${PREFIX}/start`, {});
  } catch (err) {
    if (run !== mine) return;
    run = null;
    state.recording = false;
    move('open_failed');
    setButton(false);
    serviceError(err?.message || String(err));
    return;
  }
  const sid = String(answer?.session_id ?? '');
  if (run !== mine) {
    // Cancelled while the open request ran: the dictation it made goes too.
    if (sid) sendControl('cancel', sid);
    return;
  }
  state.sessionId = sid;
  mine.sid = sid;
  openEvents(mine);
}

function openEvents(mine) {
  closeStream(state.events);
  state.events = null;
  try {
    state.events = new EventSource(streamUrl(`${PREFIX}/events`, { sid: mine.sid }), { withCredentials: true });
  } catch (err) {
    serviceError(err?.message || String(err));
    stopRecording();
    return;
  }
  // A stream that fails later is left to the event source's own reconnection.
  state.events.onmessage = (e) => onEvent(mine, e.data);
}

function onEvent(mine, data) {
  if (run !== mine) return;
  const ev = parseEvent(data);
  if (!ev) return;
  switch (ev.type) {
    case 'model_status':
      // The stream says it again when it reconnects; a second start request
      // would reset the dictation's audio.
      if (phase !== 'opening') return;
      if (ev.present) {
        move('present');
        sendControl('start', mine.sid);
      } else {
        move('absent');
        showVoiceConfirm(ev.size_hint);
      }
      return;
    case 'download_progress':
      showVoiceProgress(ev.percent);
      return;
    case 'ready':
      // One microphone per dictation, however often the backend says so.
      if (mine.micAsked) return;
      mine.micAsked = true;
      if (phase === 'opening' || phase === 'confirming') phase = 'preparing';
      closeModal();
      { const btn = el('btn-voice'); if (btn) btn.title = t('chat.dictate'); }
      startMicPipeline(mine);
      return;
    case 'partial':
      applyTranscript(transcriptOf(ev));
      return;
    case 'final': {
      const text = transcriptOf(ev);
      if (text !== null) applyTranscript(text);
      mine.ended = true;
      stopRecording();
      return;
    }
    case 'error': {
      const reason = errorMessageOf(ev);
      mine.ended = true;
      serviceError(reason || t('status.unknown'));
      stopRecording();
      return;
    }
    case 'cancelled':
      mine.ended = true;
      stopRecording();
      return;
    default:
  }
}

function showVoiceConfirm(sizeHint) {
  setBody(confirmHtml(t, sizeHint));
  el('voice-download-btn')?.addEventListener('click', confirmDownload);
  el('voice-cancel-btn')?.addEventListener('click', () => cancelRecording());
  openModal();
}

function confirmDownload() {
  if (!run || phase !== 'confirming') return;
  move('download');
  showVoiceProgress(0);
  sendControl('start', run.sid);
}

function showVoiceProgress(value) {
  setBody(progressHtml(t, value));
  if (!state.modalOpen) openModal();
}

async function startMicPipeline(mine) {
  let stream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ audio: true });
  } catch (err) {
    if (run !== mine) return;
    move('mic_failed');
    stopRecording();
    say(micFailureText(err));
    return;
  }
  if (run !== mine || !state.recording) {
    // Answered after the user gave up: the microphone goes off at once.
    for (const track of stream.getTracks()) track.stop();
    return;
  }
  state.stream = stream;
  move('mic_granted');
  try {
    startAudioPipeline(mine);
  } catch (err) {
    stopRecording();
    say(t('voice.mic_error', { error: err?.message || String(err) }));
  }
}

function startAudioPipeline(mine) {
  const Ctx = window.AudioContext || window.webkitAudioContext;
  let ctx;
  try {
    ctx = new Ctx({ sampleRate: RATE });
  } catch {
    ctx = new Ctx();
  }
  state.audioCtx = ctx;
  state.source = ctx.createMediaStreamSource(state.stream);
  const resample = makeResampler(ctx.sampleRate || RATE, RATE);
  const processor = ctx.createScriptProcessor(BLOCK_FRAMES, 1, 1);
  state.processor = processor;
  processor.onaudioprocess = (e) => {
    if (!state.sessionId || run !== mine) return;
    const samples = new Float32Array(resample(e.inputBuffer.getChannelData(0)));
    // One request at a time, in capture order; a failed one is dropped.
    mine.chain = mine.chain.then(() => postAudio(mine, samples));
  };
  // The processor runs only with a path to the output; the silent gain
  // keeps the microphone out of the speakers.
  const gain = ctx.createGain();
  gain.gain.value = 0;
  state.source.connect(processor);
  processor.connect(gain);
  gain.connect(ctx.destination);
  if (ctx.state === 'suspended') ctx.resume().catch(() => {});
}

async function postAudio(mine, samples) {
  if (mine.cancelled || !mine.sid) return;
  try {
    const res = await backendFetch(withSid('audio', mine.sid), {
      method: 'POST', headers: { 'Content-Type': 'application/octet-stream' }, body: samples,
    });
    await res.arrayBuffer();
  } catch {
    /* this block is lost; the dictation goes on */
  }
}

function putInField(value) {
  const input = el('composer-input');
  if (!input) return;
  if (input.value !== value) {
    input.value = value;
    input.selectionStart = input.selectionEnd = value.length;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  }
  lastApplied = input.value;
}

function applyTranscript(text) {
  putInField(withTranscript(state.baseValue, text));
}

function teardownAudio() {
  const steps = [
    () => { for (const track of state.stream?.getTracks() ?? []) track.stop(); },
    () => state.processor?.disconnect(),
    () => state.source?.disconnect(),
    () => state.audioCtx?.close()?.catch?.(() => {}),
  ];
  for (const step of steps) {
    try {
      step();
    } catch {
      /* a part already gone */
    }
  }
  if (state.processor) state.processor.onaudioprocess = null;
  state.stream = null;
  state.processor = null;
  state.source = null;
  state.audioCtx = null;
}

/// Keeps the text. The blocks still queued go out before the stop request,
/// and the final text comes from its answer or from the stream, whichever
/// is first; the user's own edits since the last transcript win over it.
function stopRecording() {
  if (!state.recording) return;
  const mine = run;
  const events = state.events;
  const sid = state.sessionId;
  state.recording = false;
  phase = 'idle';
  setButton(false);
  closeModal();
  teardownAudio();
  state.events = null;
  state.sessionId = '';
  run = null;
  if (!mine || !sid || mine.ended) {
    closeStream(events);
    return;
  }
  const late = { base: state.baseValue, events, done: false, timer: null };
  pending = late;
  late.timer = setTimeout(() => finishPending(late), FINAL_WAIT_MS);
  if (events) events.onmessage = (e) => onLateEvent(late, e.data);
  (async () => {
    let timer;
    const bound = new Promise((r) => { timer = setTimeout(r, DRAIN_MS); });
    await Promise.race([mine.chain, bound]);
    clearTimeout(timer);
    const answer = await sendControl('stop', sid);
    if (answer && typeof answer.final === 'string') applyLate(late, answer.final, true);
  })();
}

function applyLate(late, text, last) {
  if (late.done) return;
  const input = el('composer-input');
  if (input && lateTranscriptApplies(input.value, lastApplied)) putInField(withTranscript(late.base, text));
  if (last) finishPending(late);
}

function onLateEvent(late, data) {
  const ev = parseEvent(data);
  if (!ev || late.done) return;
  if (ev.type === 'partial') applyLate(late, transcriptOf(ev), false);
  else if (ev.type === 'final') {
    const text = transcriptOf(ev);
    if (text !== null) applyLate(late, text, true);
    else finishPending(late);
  } else if (ev.type === 'error') {
    finishPending(late);
    serviceError(errorMessageOf(ev) || t('status.unknown'));
  } else if (ev.type === 'cancelled') finishPending(late);
}

function finishPending(late) {
  if (late.done) return;
  late.done = true;
  clearTimeout(late.timer);
  closeStream(late.events);
  if (pending === late) pending = null;
}

function abandonPending() {
  if (pending) finishPending(pending);
}

/// Drops the dictation: nothing more is sent or shown for it.
function cancelRecording() {
  const mine = run;
  state.recording = false;
  phase = 'idle';
  setButton(false);
  closeModal();
  teardownAudio();
  if (mine) mine.cancelled = true;
  if (state.sessionId) sendControl('cancel', state.sessionId);
  closeStream(state.events);
  state.events = null;
  state.sessionId = '';
  run = null;
}

function init() {
  el('btn-voice')?.addEventListener('click', onToggle);
  el('voice-modal-close')?.addEventListener('click', () => cancelRecording());
  document.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Escape' || !(state.recording || state.modalOpen)) return;
    ev.preventDefault();
    cancelRecording();
  });
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
else init();
