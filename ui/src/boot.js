// The page's start: builds the state, wires every concern in the boot order
// and publishes the page-wide operations the other concerns call. main.js
// starts it with the concerns' own operations (`pageWiring`); a page test
// may start it with stand-ins for some of them.
import { state } from './state.js';
import { byId, setHidden } from './lib/dom.js';
import { captureLaunchToken } from './lib/launch_token.js';
import { tr, messageText } from './lib/text.js';
import { on, dispatch } from './lib/dispatch.js';
import { backendUrl, backendFetch, streamUrl } from './lib/backend.js';
import { setupLayout, applyColumns, setMobilePanel, onColumnsApplied } from './shell/layout.js';
import { normalizeColumns } from './shell/columns.js';
import { hideSplash, maybeHideSplash, setSplashText, startSplashTimer } from './shell/splash.js';
import { showToast, clearToasts, showFsToast, setRetryHandler } from './shell/toasts.js';
import { setupDisclaimer, holdAuthRequired, setAuthRequiredHandler } from './shell/disclaimer.js';
import { setupDismiss, onEscape, onOutsideClick } from './shell/dismiss.js';
import { setupDialogs, keepDialog } from './shell/dialogs.js';
import { openExternal, copyText } from './shell/external.js';
import { setupChatInfo } from './shell/chat_info.js';
import { setupTheme, applyTheme, onThemeApplied } from './footer/theme.js';
import { setupLanguage, onLanguageApplied } from './footer/language.js';
import { startVersionPoll } from './footer/version.js';
import { setupNews } from './footer/news.js';
import { postJson } from './lib/backend.js';
import { provide, call as callPlug, plugsWired } from './lib/plugs.js';
import {
  startTransport, setMessageHandler, openUiSession, connectEvents, closeEvents, resetUiSession, sendCommand,
  wakeTransport, probeHealth, renderConnState,
} from './net/transport.js';
import { setupBackendGone } from './net/backend_gone.js';
import { handleServer, releaseStaleRun } from './dispatch/frame.js';
import { setupReadyHandlers } from './dispatch/ready.js';
import { setTaskBusy, resetRunState, isTaskBusy, anyTaskBusy } from './chat/run_state.js';
import { setupTooltips } from './shell/tooltips.js';
import { setupSend, sendMessage, addOptimisticMessage, returnSendToComposer, handleRunStartPatch } from './chat/send.js';
import { updateRunTimer, updateSendButton } from './chat/run_view.js';
import { buildToolCard, toggleToolCard, toolDisplayName, toolTitleLine, toolStatusSymbol } from './chat/tool_cards.js';
import { setupToolCards } from './chat/tool_cards.js';
import { setupChatRender, renderMarkdown, renderBubble, upgradeDeferredMarkdown } from './chat/render_setup.js';
import { setupSignIn, loadAuthStatus, startDeviceLogin, renderAuthChip, renderBilling } from './auth/signin.js';
import { setupChatTabs } from './chat/chat_tabs.js';
import { setupHistory } from './chat/history.js';
import { setupWorkspaces, startWorkspaces } from './workspaces/index.js';
import { switchByReady } from './workspaces/sidebar.js';
import { setupComposer, saveDraft, restoreDraft, startNewChatDraft, followDraftChat, remapDraft } from './chat/composer.js';
import { insertPathReference, insertLineReference } from './chat/path_refs.js';
import { setupAids, applyReadyFields, renderRunMenus } from './chat/aids.js';
import {
  setupSubagents, closeSubagentView, saveSubagentViews, loadSubagentViews, clearSubagentViews,
} from './chat/subagents.js';
import { setupTree } from './files/tree.js';
import { setupPreview } from './files/preview.js';
import { setupGitPanel } from './files/git_panel.js';
import { setupTerminalDock } from './dock/terminal.js';
import { setupBrowserView } from './dock/browser.js';
import { setupUiTool } from './agent/ui_tool.js';
import DOMPurify from 'dompurify';
import {
  savePreviewTabs, restorePreviewTabs, renderPreviewTabs, resetPreview, reloadActivePreview, reloadActivePreviewIfDirty, previewPath,
  openPreview, renamePreviewTab, closePreviewTabsBelow, markPreviewsDirty,
} from './files/preview.js';
import { openGitPanel } from './files/git_panel.js';
import { saveTreeExpanded, restoreTreeExpanded } from './files/tree_data.js';
import { resetTree } from './files/tree.js';
import { refreshTree } from './files/tree_refresh.js';
import {
  saveChatTabs, loadChatTabs, markChatTabsUnrestored, restoreChatTabs, clearChatSwitch, renderChatTabs,
} from './chat/chat_tabs.js';
import { closeChatList } from './chat/chat_list.js';
import { stopTyping, resetChatState, historyStaging, parkedTurn, recomputeStick } from './chat/history.js';
import { saveChatView } from './chat/history_views.js';
import { checkUnload } from './chat/history_older.js';
import { transcriptHasUserText, showChatView, remapHistoryChat } from './chat/history_views.js';
import {
  subagentThreadFor, openFromEntry, subagentViewOpen, restoreSubagentViews, reopenSubagentView,
} from './chat/subagents.js';
import { newChatPending } from './chat/chat_tabs.js';
import { isWorkspaceMissing, markMissing } from './workspaces/missing.js';
import { scrollToBottom } from './chat/history_scroll.js';
import { renderTodos } from './chat/aids.js';
import { resetBrowserView, renderStatus as renderBrowserDock, setBrowserViewOpen } from './dock/browser.js';
import { refreshTerminalSelection } from './dock/terminal.js';
import {
  appendStatusLine, buildUserMessage, showPendingTurn, clearPendingTurns, markTurnStopped, markTurnFailed,
} from './chat/turns.js';
import { stopTypewriters, finishTurn } from './chat/stream.js';
import { dropLiveStreams } from './chat/live_record.js';

function configureLibraries() {
  // Line breaks on; raw HTML in Markdown is shown as text, never as markup.
  const marked = window.marked;
  if (marked && typeof marked.use === 'function') {
    marked.use({
      breaks: true,
      renderer: {
        html(token) {
          const text = typeof token === 'string' ? token : token?.text ?? '';
          return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
        },
      },
    });
  }
}

/// Without a launch token the backend answers nothing; the page says so once
/// and sends no request at all.
function showTokenNotice() {
  const notice = byId('launch-token-notice');
  const dict = window.i18n?.dict;
  const en = byId('launch-token-notice-en');
  const ru = byId('launch-token-notice-ru');
  if (en) en.textContent = dict?.en?.['boot.launch_token_missing'] ?? 'boot.launch_token_missing';
  if (ru) ru.textContent = dict?.ru?.['boot.launch_token_missing'] ?? '';
  // Nothing behind it works: the keys stay on it.
  keepDialog(notice);
  setHidden(notice, false);
  hideSplash();
}

/// What the concerns are handed of each other at set-up, by the set-up that
/// takes it: the turn drawing's (what the turns and the stream need of the
/// history and the sub-agent panel), the send path's (the turns it starts
/// and ends, and the few it needs of the concerns beside it), the chat
/// tabs' and the history's (each other's views and the sub-agent panel's),
/// the file panel's and the preview's (the concerns built on them), and the
/// workspace column's (the steps of a switch, see SWITCH_STEPS in
/// workspaces/sidebar.js).
export function pageWiring() {
  return {
    chatRender: {
      history: { historyStaging, parkedTurn, recomputeStick, unloadCheck: checkUnload },
      subagents: { subagentThreadFor, openSubagentView: openFromEntry },
    },
    send: {
      turns: {
        appendStatusLine, buildUserMessage, showPendingTurn, clearPendingTurns, markTurnStopped, markTurnFailed,
        stopTypewriters, finishTurn, dropLiveStreams,
      },
      beside: { scrollToBottom, isWorkspaceMissing, markWorkspaceMissing: markMissing, subagentViewOpen, newChatPending },
    },
    chatTabs: {
      subagents: { close: closeSubagentView, save: saveSubagentViews, load: loadSubagentViews, clear: clearSubagentViews },
      drafts: { save: saveDraft, restore: restoreDraft, startNew: startNewChatDraft, follow: followDraftChat, remap: remapDraft },
      history: { hasUserText: transcriptHasUserText, show: showChatView, remap: remapHistoryChat },
    },
    history: {
      subagents: { isOpen: subagentViewOpen, close: closeSubagentView, restore: restoreSubagentViews, reopen: reopenSubagentView },
    },
    preview: { browser: { setBrowserViewOpen } },
    terminal: { browser: { setBrowserViewOpen } },
    tree: {
      preview: {
        openPreview, renamePreviewTab, closePreviewTabsBelow, renderPreviewTabs, previewPath, reloadActivePreviewIfDirty,
        markPreviewsDirty,
      },
      openGitPanel,
    },
    workspaces: {
      switches: {
        savePreviewTabs, restorePreviewTabs, renderPreviewTabs, resetPreview, reloadActivePreview,
        saveTreeExpanded, restoreTreeExpanded, resetTree, refreshTree,
        saveChatTabs, loadChatTabs, markChatTabsUnrestored, restoreChatTabs, clearChatSwitch, closeChatList, renderChatTabs,
        parkTranscript: saveChatView, stopTyping, resetChatState, renderTodos,
        saveComposerDraft: saveDraft, restoreComposerDraft: restoreDraft,
        resetBrowserView, renderBrowserDock, renderTerminalDock: refreshTerminalSelection,
      },
    },
  };
}

function boot(wiring) {
  state.startedAt = performance.now();
  const token = captureLaunchToken();
  configureLibraries();
  startSplashTimer();
  setupDismiss();
  setupDialogs();
  setupTooltips();
  // The dictation's dialog belongs to its own script: its close button is its way out.
  keepDialog(byId('voice-modal'), { close: () => byId('voice-modal-close')?.click() });
  // The composer is a form only for its semantics; sending is the chat's business.
  byId('composer')?.addEventListener('submit', (ev) => ev.preventDefault());
  setupLayout();
  setupChatInfo();
  // The workspace column starts collapsed; the sidebar concern expands it.
  byId('app')?.classList.add('is-ws-collapsed');
  applyColumns();
  setupReadyHandlers({
    updateRunTimer: handleRunStartPatch, returnPendingSend: (opts) => returnSendToComposer('', opts || {}),
    refreshSendButton: updateSendButton, applyReadyFields, redrawRunMenus: renderRunMenus, switchWorkspace: switchByReady,
    restoreChatTabs,
  });
  setupChatRender(wiring.chatRender);
  setupSignIn();
  setupSend(wiring.send);
  setupToolCards();
  setupChatTabs(wiring.chatTabs);
  setupHistory(wiring.history);
  setupComposer();
  setupAids();
  setupSubagents();
  setupPreview(wiring.preview);
  setupTree(wiring.tree);
  setupGitPanel();
  setupTerminalDock(wiring.terminal);
  setupBrowserView();
  setupUiTool();
  setupWorkspaces(wiring.workspaces);
  plugsWired();
  setMessageHandler(handleServer);
  setRetryHandler(() => sendCommand({ type: 'retry' }));
  onLanguageApplied('connection', renderConnState);
  setupBackendGone();
  setupNews(Boolean(token));
  if (token) {
    startVersionPoll();
    startTransport();
    startWorkspaces();
  }
  setupTheme();
  setupLanguage();
  setupDisclaimer();
  if (!token) {
    showTokenNotice();
    return;
  }
  loadAuthStatus();
  openUiSession();
}

/// Publishes the operations other concerns (and the desktop shell) reach by
/// name, then starts the page with `wiring` (see pageWiring).
export function startPage(wiring) {
  window.vyn = Object.freeze({
    state, on, dispatch, backendUrl, backendFetch, streamUrl, t: tr, messageForCode: messageText,
    showToast, clearToasts, showFsToast, setRetryHandler, setSplashText, maybeHideSplash, hideSplash,
    openExternal, copyText, setMobilePanel, applyColumns, normalizeColumns, applyTheme,
    onEscape, onOutsideClick, onThemeApplied, onLanguageApplied, onColumnsApplied,
    holdAuthRequired, setAuthRequiredHandler, DOMPurify, renderMarkdown, renderBubble, upgradeDeferredMarkdown,
    postJson, provide, callPlug, handleServer, releaseStaleRun, setTaskBusy, sendCommand, openUiSession, connectEvents, closeEvents,
    resetUiSession, wakeTransport, probeHealth, renderConnState, startDeviceLogin, renderAuthChip, renderBilling,
    resetRunState, isTaskBusy, anyTaskBusy, sendMessage, addOptimisticMessage, returnSendToComposer, updateRunTimer, updateSendButton,
    buildToolCard, toggleToolCard, toolDisplayName, toolTitleLine, toolStatusSymbol, insertPathReference, insertLineReference,
  });
  boot(wiring);
}
