// The workspace concern: the column, the add-workspace dialog and its SSH
// tab, wired together. `startWorkspaces` runs once the transport has loaded
// the tab's session, so that the first alias request can go out.
// `switches` are the steps a switch takes in the concerns built on the
// column (see SWITCH_STEPS in sidebar.js); the file tree's and the
// preview's reloads among them also serve a folder found gone or back.
import { setupSidebar, setReconnectHandler } from './sidebar.js';
import { setupDialog, setSshHooks, openAddDialog } from './dialog.js';
import {
  setupSsh, addSshWorkspace, enterSshTab, clearSshStatus, reconnectSshWorkspace, requestAliases, isSshMasterDown, isSshHostSilent,
} from './ssh.js';
import {
  setupMissingWorkspaces, isWorkspaceMissing, drawMissingBanner, applySshStatuses, checkWorkspaceFolder,
} from './missing.js';

export function setupWorkspaces({ switches }) {
  setupDialog({ onSshConfirm: addSshWorkspace });
  setSshHooks({ enter: enterSshTab, clearStatus: clearSshStatus });
  setupSsh();
  setReconnectHandler(reconnectSshWorkspace);
  setupSidebar({
    openDialog: openAddDialog,
    switches,
    marks: { isWorkspaceMissing, isSshMasterDown, isSshHostSilent },
    folders: { drawMissingBanner, sshFolderStatuses: applySshStatuses, checkWorkspaceFolder },
  });
  setupMissingWorkspaces(switches);
}

export function startWorkspaces() {
  requestAliases();
}
