// The list of workspaces this backend serves, kept in memory only: the UI
// holds the durable copy and sends it whole on every connect. Rows are
// admitted (cleaned, local folders checked, SSH rows given this machine's
// stub) when they arrive from the UI or from the legacy registry file, which
// is taken over once at start-up and deleted.
//
// Thread-safety: one process-wide re-entrant lock (registry_lock) guards the
// document. Every read takes a copy under it; every change holds it from
// reading the document to storing it. Queries return copies, which callers
// may keep and change freely.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quorv_ai_agent_vyn::control {

inline constexpr int REGISTRY_VERSION = 1;

/// A refusal of a registry operation; the text is a short phrase followed
/// by the offending id or path ("workspace not found: w1").
class RegistryError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// One workspace.
struct WorkspaceRow {
    std::string id;    ///< never empty
    std::string path;  ///< the folder; for an SSH row its local stub directory
    std::string name;
    bool enabled = true;
    std::string added_at;
    std::string last_focused_at;
    /// Lower case; "ssh" marks an SSH workspace, empty (or anything else) a
    /// local folder.
    std::string type;
    /// Connection fields of an SSH row, as registered or as the UI sent them;
    /// absent on local rows.
    std::optional<boost::json::value> host;
    std::optional<boost::json::value> port;
    std::optional<boost::json::value> user;
    std::optional<boost::json::value> remote_path;

    [[nodiscard]] bool is_ssh() const noexcept { return type == "ssh"; }
    friend bool operator==(const WorkspaceRow&, const WorkspaceRow&) = default;
};

/// The row as a JSON object: id, path, name, enabled, added_at,
/// last_focused_at, then type and the connection fields it has.
[[nodiscard]] boost::json::object to_json(const WorkspaceRow& row);

/// The port an SSH row's `port` value stands for: 22 when absent, null,
/// empty or 0; a whole number 1..65535 (as a number or decimal text) as it
/// is; nullopt for anything else.
[[nodiscard]] std::optional<int> ssh_port_of(const std::optional<boost::json::value>& port);

struct RegistryDocument {
    int version = REGISTRY_VERSION;
    std::string focused_id;   ///< "" when none
    bool collapsed = true;    ///< the UI's workspace sidebar is folded
    std::vector<WorkspaceRow> workspaces;
};

/// The lock every composite update of the registry holds (re-entrant).
std::recursive_mutex& registry_lock();

/// The machine state directory, unchanged.
[[nodiscard]] std::filesystem::path registry_dir();
/// PLIMO_WORKSPACE_REGISTRY / VYN_WORKSPACE_REGISTRY, else
/// <registry_dir>/workspaces.json.
[[nodiscard]] std::filesystem::path registry_path();

/// A copy of the document.
[[nodiscard]] RegistryDocument load_registry();
/// Replaces the document (its version forced to REGISTRY_VERSION). Rows are
/// stored as given.
void save_registry(RegistryDocument doc);
/// Replaces the document with an empty one.
void reset_registry();

/// The cleaned row, or nullopt when its id or path is empty after trimming.
/// Unknown keys are dropped; an SSH row keeps host, port, user and
/// remote_path unchanged.
[[nodiscard]] std::optional<WorkspaceRow> clean_row(const boost::json::object& row);

/// Takes over the legacy registry file once: admits its rows, settles the
/// focus, replaces the document and deletes the file. False (and nothing
/// changed) when there is no usable file.
bool load_legacy_file();

/// Replaces the rows with the UI's list after admitting them; an empty list
/// never wipes a registry that has rows. Focus: kept when its row is still
/// there, else the first enabled row, else the first row. A local folder
/// that cannot be examined (other than missing) throws before anything
/// changes.
RegistryDocument sync_workspaces(const boost::json::array& rows);

// --- Queries and flags -------------------------------------------------------------

enum class RowFilter { All, EnabledOnly };

[[nodiscard]] std::vector<WorkspaceRow> list_workspaces(RowFilter filter = RowFilter::All);
/// The first row with the id (trimmed), enabled or not.
[[nodiscard]] std::optional<WorkspaceRow> get_workspace(std::string_view workspace_id);
/// The first row whose path resolves to the same place as `path`.
[[nodiscard]] std::optional<WorkspaceRow> find_by_path(const std::filesystem::path& path);
[[nodiscard]] std::string focused_id();
[[nodiscard]] bool is_collapsed();

RegistryDocument set_collapsed(bool collapsed);
/// Focuses an enabled row and stamps it; an empty id clears the focus.
/// RegistryError "workspace not found or disabled: <id>".
RegistryDocument set_focused(std::string_view workspace_id);
/// RegistryError "workspace not found: <id>". Disabling the focused row
/// moves the focus to the first other enabled row.
RegistryDocument set_enabled(std::string_view workspace_id, bool enabled);

// --- Registration ------------------------------------------------------------------

enum class Focus { No, Yes };

struct AddWorkspaceOptions {
    std::string workspace_id;  ///< required: the id in the folder's identity marker
    std::string name = {};
    Focus focus = Focus::Yes;
};

/// Registers (or re-enables) a folder on this machine.
RegistryDocument add_workspace(const std::filesystem::path& path, const AddWorkspaceOptions& options);

struct AddSshWorkspaceOptions {
    std::string workspace_id;
    std::string host;
    std::string remote_path;
    std::filesystem::path local_stub;
    std::string name = {};
    Focus focus = Focus::Yes;
    std::string user = {};
    int port = 22;
};

/// Registers (or re-enables) a folder on an SSH host, then rewrites the
/// stub's identity marker to the id (a failure of that is ignored).
RegistryDocument add_workspace_ssh(const AddSshWorkspaceOptions& options);

/// The UI message "workspaces": type, focused_id, collapsed, workspaces
/// (id, path, name, enabled, then type and for SSH rows remote_path, host,
/// user, port).
[[nodiscard]] boost::json::object public_snapshot();

} // namespace quorv_ai_agent_vyn::control
