// The workspace concern: the column, the add-workspace dialog and its SSH
// tab, wired together. `startWorkspaces` runs once the transport has loaded
// the tab's session, so that the first alias request can go out.
import { setupSidebar, setReconnectHandler } from './sidebar.js';
import { setupDialog, setSshHooks, openAddDialog } from './dialog.js';
import { setupSsh, addSshWorkspace, enterSshTab, clearSshStatus, reconnectSshWorkspace, requestAliases } from './ssh.js';
import { setupMissingWorkspaces } from './missing.js';

export function setupWorkspaces() {
  setupDialog({ onSshConfirm: addSshWorkspace });
  setSshHooks({ enter: enterSshTab, clearStatus: clearSshStatus });
  setupSsh();
  setReconnectHandler(reconnectSshWorkspace);
  setupSidebar({ openDialog: openAddDialog });
  setupMissingWorkspaces();
}

export function startWorkspaces() {
  requestAliases();
}
