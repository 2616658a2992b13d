// The byte store of one workspace's meta tree: the files under the
// workspace's ".plimo" directory (the meta root), on this machine or on an
// SSH host.
//
// Every key handed to a store is a path relative to the meta root with "/"
// separators. A key that leaves the root once joined and normalized (and the
// root itself), or one that holds a NUL byte or a line break, is refused with
// MetaPathError before anything touches a disk or a host.
//
// Not-found is one error kind on every store: common::FileError whose code is
// ENOENT (is_meta_not_found tells it). When a read turns an I/O failure into
// not-found, the failure rides along as a nested exception
// (std::rethrow_if_nested reaches it).
//
// Stores block on I/O; callers run them on worker threads. A store object may
// be called from several threads at once; one MetaLineReader is used by one
// thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store_values.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store_interface.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store_local.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store_remote.hpp"
