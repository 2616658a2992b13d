// The page's one state record. Each concern keeps its fields here; a later
// concern adds its own.
export const state = {
  startedAt: 0,
  cols: { tree: 22, preview: 43, chat: 35 },
  wsWidth: 180,
  wsCollapsed: true,
  mobilePanel: 'tree',
  splash: { hidden: false, chatsReceived: false, historyPainted: false, switchPending: false },
  disclaimer: { open: false, pendingAuthRequired: null },
  activeChatId: null,
  // The UI session of this tab (kept across reloads in session storage).
  sessionId: '',
  clientId: '',
  // The view the filters compare messages with.
  uiGeneration: 0,
  focusedWorkspaceId: '',
  readyOk: false,
  readyTaskId: '',
  needsWorkspace: false,
  previewHasFile: false,
  theme: 'system',
  news: { open: false, items: [], etag: '', read: new Set() },
};
