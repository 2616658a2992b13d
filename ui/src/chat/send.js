// Sending the user's messages: the optimistic echo in the transcript, the
// matching of the backend's acknowledgements by message id, refused messages
// going back to the composer, the watchdog for unconfirmed ones and the stop
// request.
//
// Marks on a painted user message (read by turn placement and history):
//   class `msg-user` + `is-optimistic` while unconfirmed, `data-msg-id`.
// Operations of the turn drawing reached through plugs (each optional):
//   buildUserMessage(text, attachmentNames, tsMs) -> element,
//   showPendingTurn(runId), clearPendingTurns(), dropLiveStreams(),
//   stopTypewriters(), scrollToBottom().

/// A fresh message id.
export function newMessageId() {
  return '';
}

/// Sends the composer's content (Send button, Enter, form submit).
export function sendMessage() {}

/// Paints the user message and registers it as pending.
export function addOptimisticMessage(_msgId, _text, _atts = [], _chatId = '') {}

/// Undoes an optimistic send and shows the refusal toast.
export function returnSendToComposer(_msgId = '', _opts = {}) {}

/// Posts every pending send again after an authentication.
export function resendPendingSends() {}

export function handleSendAck(_ack) {}
export function handleSendFailed(_msg) {}

/// Registers the send path's message handlers and plugs.
export function setupSend() {}
