// The sealed snapshot file, its key, the cookie counts, the replay script
// and the profile's removal.
#include "quorv_ai_agent_vyn/mcp_os/browser/storage_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "quorv_ai_agent_vyn/common/system/credential_store.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser.hpp"
#include "quorv_ai_agent_vyn/paths/paths.hpp"

namespace quorv_ai_agent_vyn::mcp_os::browser {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The values that count as empty in a snapshot record: null, false, 0, "",
// [] and {}.
bool falsy(const json::value& value)
{
    if (value.is_null())
        return true;
    if (value.is_bool())
        return !value.get_bool();
    if (value.is_string())
        return value.get_string().empty();
    if (value.is_array())
        return value.get_array().empty();
    if (value.is_object())
        return value.get_object().empty();
    return value.to_number<double>() == 0.0;
}

// A value "as text", as the snapshot's scripts read names, values and
// origins: missing, null and empty values give "".
std::string value_text(const json::value* value)
{
    if (value == nullptr || falsy(*value))
        return {};
    if (value->is_string())
        return std::string(value->get_string());
    if (value->is_bool())
        return "True";
    return common::dumps(*value);
}

// A list member; an empty list when it is missing, null or empty, and
// `not_a_list` set when it is something else.
const json::array* list_member(const json::object& object, std::string_view key, bool& not_a_list)
{
    static const json::array empty;
    not_a_list = false;
    const json::value* value = object.if_contains(key);
    if (value == nullptr || falsy(*value))
        return &empty;
    if (!value->is_array()) {
        not_a_list = true;
        return &empty;
    }
    return &value->get_array();
}

bool is_session_cookie(const json::object& cookie)
{
    const json::value* expires = cookie.if_contains("expires");
    if (expires == nullptr || expires->is_null())
        return true;
    double when = 0;
    if (expires->is_bool())
        when = expires->get_bool() ? 1 : 0;
    else if (expires->is_number())
        when = expires->to_number<double>();
    else if (expires->is_string()) {
        const std::string text(expires->get_string());
        std::size_t used = 0;
        try {
            when = std::stod(text, &used);
        } catch (const std::exception&) {
            throw std::invalid_argument("cookie expires is not a number");
        }
        if (used != text.size())
            throw std::invalid_argument("cookie expires is not a number");
    } else {
        throw std::invalid_argument("cookie expires is not a number");
    }
    if (when == 0)
        when = -1;
    return when <= 0;
}

// A directory `name` below `parent`, made when missing, opened without
// following a link.
common::UniqueFd open_dir_nofollow(int parent, const char* name, const fs::path& shown)
{
    if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST)
        throw common::FileError(errno, "mkdir", shown);
    common::UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        throw common::FileError(errno, "open", shown);
    return fd;
}

} // namespace

SnapshotKey::SnapshotKey(std::shared_ptr<common::CredentialStore> store, common::WorkerPool& workers, fs::path owner)
    : store_(std::move(store)), workers_(workers), owner_(std::move(owner))
{
}

fs::path SnapshotKey::default_owner() { return paths::state_dir() / "browser-snapshot-key"; }

asio::awaitable<std::optional<std::string>> SnapshotKey::get(bool create)
{
    if (key_)
        co_return key_;
    if (!store_)
        throw common::CredentialStoreError("credential store: none configured");
    // One look-up at a time: two browsers that save together make one key.
    auto guard = co_await lock_.lock();
    if (key_)
        co_return key_;
    auto fetch = [store = store_, owner = owner_, create]() -> std::optional<std::string> {
        std::optional<std::string> text = store->read(owner);
        if (!text) {
            if (!create)
                return std::nullopt;
            std::string fresh(SNAPSHOT_KEY_BYTES, '\0');
            if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), static_cast<int>(fresh.size())) != 1)
                throw common::CredentialStoreError("snapshot key: no random bytes");
            store->write(owner, common::base64_encode(fresh));
            return fresh;
        }
        std::string key;
        try {
            key = common::base64_decode(*text);
        } catch (const std::exception&) {
            throw common::CredentialStoreError("snapshot key: the stored key is not base64");
        }
        if (key.size() != SNAPSHOT_KEY_BYTES)
            throw common::CredentialStoreError("snapshot key: the stored key has the wrong length");
        return key;
    };
    std::optional<std::string> key = co_await common::run_on_pool(workers_, std::move(fetch));
    if (key)
        key_ = key;
    co_return key;
}

std::pair<std::size_t, std::size_t> cookie_log_counts(const json::array& cookies)
{
    std::size_t session = 0;
    for (const json::value& cookie : cookies) {
        if (!cookie.is_object())
            throw std::invalid_argument("cookie record is not an object");
        session += is_session_cookie(cookie.get_object()) ? 1 : 0;
    }
    return {cookies.size(), session};
}

std::pair<std::size_t, std::size_t> cookie_log_counts_of_maps(const json::array& cookies)
{
    std::size_t total = 0;
    std::size_t session = 0;
    for (const json::value& cookie : cookies) {
        if (!cookie.is_object())
            continue;
        ++total;
        // An expiry that is no number tells of no session cookie.
        try {
            session += is_session_cookie(cookie.get_object()) ? 1 : 0;
        } catch (const std::invalid_argument&) {
        }
    }
    return {total, session};
}

std::string seal_snapshot(std::string_view plain, std::string_view key)
{
    if (key.size() != SNAPSHOT_KEY_BYTES)
        throw std::invalid_argument("snapshot key has the wrong length");
    std::string out(SEALED_MARKER);
    std::string nonce(SNAPSHOT_NONCE_BYTES, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1)
        throw std::runtime_error("seal: no random bytes");
    out += nonce;
    const std::size_t body = out.size();
    out.resize(body + plain.size() + SNAPSHOT_TAG_BYTES);
    auto* dest = reinterpret_cast<unsigned char*>(out.data() + body);
    Cipher ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int tail = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(SNAPSHOT_NONCE_BYTES), nullptr) != 1
        || EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1
        || EVP_EncryptUpdate(ctx.get(), dest, &len, bytes(plain), static_cast<int>(plain.size())) != 1
        || EVP_EncryptFinal_ex(ctx.get(), dest + len, &tail) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(SNAPSHOT_TAG_BYTES),
                               dest + len + tail) != 1)
        throw std::runtime_error("seal: AES-256-GCM failed");
    return out;
}

std::optional<std::string> open_sealed_snapshot(std::string_view sealed, std::string_view key)
{
    if (key.size() != SNAPSHOT_KEY_BYTES || !sealed.starts_with(SEALED_MARKER))
        return std::nullopt;
    sealed.remove_prefix(SEALED_MARKER.size());
    if (sealed.size() < SNAPSHOT_NONCE_BYTES + SNAPSHOT_TAG_BYTES
        || sealed.size() - SNAPSHOT_NONCE_BYTES - SNAPSHOT_TAG_BYTES > static_cast<std::size_t>(INT32_MAX))
        return std::nullopt;
    const std::string_view nonce = sealed.substr(0, SNAPSHOT_NONCE_BYTES);
    const std::string_view cipher =
        sealed.substr(SNAPSHOT_NONCE_BYTES, sealed.size() - SNAPSHOT_NONCE_BYTES - SNAPSHOT_TAG_BYTES);
    std::string tag(sealed.substr(sealed.size() - SNAPSHOT_TAG_BYTES));
    std::string plain(cipher.size(), '\0');
    auto* dest = reinterpret_cast<unsigned char*>(plain.data());
    Cipher ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int tail = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(SNAPSHOT_NONCE_BYTES), nullptr) != 1
        || EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1
        || EVP_DecryptUpdate(ctx.get(), dest, &len, bytes(cipher), static_cast<int>(cipher.size())) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(SNAPSHOT_TAG_BYTES), tag.data()) != 1
        || EVP_DecryptFinal_ex(ctx.get(), dest + len, &tail) != 1)
        return std::nullopt;
    plain.resize(static_cast<std::size_t>(len + tail));
    return plain;
}

std::optional<json::object> parse_storage_state(std::string_view data, const std::optional<std::string>& key)
{
    // The plain form is never read: it would let any folder plant cookies.
    if (!key || !data.starts_with(SEALED_MARKER))
        return std::nullopt;
    std::optional<std::string> plain = open_sealed_snapshot(data, *key);
    if (!plain)
        return std::nullopt;
    json::value parsed;
    try {
        parsed = common::loads(*plain);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!parsed.is_object())
        return std::nullopt;
    for (std::string_view member : {"cookies", "origins"}) {
        const json::value* value = parsed.get_object().if_contains(member);
        if (value != nullptr && !value->is_null() && !value->is_array())
            return std::nullopt;
    }
    return std::move(parsed.get_object());
}

std::optional<std::string> read_storage_file(const fs::path& path)
{
    common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

void write_storage_state(const fs::path& path, const json::object& state, std::string_view key)
{
    std::string text;
    common::dump_to(text, state);
    const std::string sealed = seal_snapshot(text, key);
    const fs::path profile = path.parent_path();
    const fs::path data_dir = profile.parent_path();
    const fs::path root = data_dir.parent_path();
    common::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd)
        throw common::FileError(errno, "open", root);
    common::UniqueFd data_fd = open_dir_nofollow(root_fd.get(), data_dir.filename().c_str(), data_dir);
    common::UniqueFd profile_fd = open_dir_nofollow(data_fd.get(), profile.filename().c_str(), profile);
    common::atomic_write_at(
        profile_fd.get(), profile, path.filename().native(),
        [&sealed](int fd, const fs::path& tmp) { common::write_all_fd(fd, sealed, tmp); },
        {.keep_mode = common::KeepMode::No, .new_file_mode = 0600});
}

std::vector<std::pair<std::string, std::string>> local_storage_statements(const json::object& state)
{
    std::vector<std::pair<std::string, std::string>> statements;
    bool not_a_list = false;
    const json::array* origins = list_member(state, "origins", not_a_list);
    if (not_a_list)
        return statements;
    for (const json::value& entry : *origins) {
        if (!entry.is_object())
            throw std::invalid_argument("origin record is not an object");
        const json::object& record = entry.get_object();
        const std::string origin = value_text(record.if_contains("origin"));
        const json::array* items = list_member(record, "localStorage", not_a_list);
        if (origin.empty() || not_a_list)
            continue;
        json::object map;
        for (const json::value& item : *items) {
            if (!item.is_object())
                continue;
            const json::object& pair = item.get_object();
            // A repeated name keeps its first place and its last value.
            map[value_text(pair.if_contains("name"))] = value_text(pair.if_contains("value"));
        }
        if (map.empty())
            continue;
        std::string statement = "if (window.location.origin === ";
        common::dump_to(statement, json::value(origin));
        statement += ") {try {const items = ";
        common::dump_to(statement, map);
        statement += ";for (const k of Object.keys(items)) localStorage.setItem(k, items[k]);} catch (e) {}}";
        statements.emplace_back(origin, std::move(statement));
    }
    return statements;
}

std::string local_storage_init_script(const json::object& state)
{
    std::string script;
    for (const auto& [origin, statement] : local_storage_statements(state)) {
        if (!script.empty())
            script.push_back('\n');
        script += statement;
    }
    return script;
}

void wipe_profile_dir(const fs::path& workspace_root)
{
    const fs::path profile = profile_dir_for_root(workspace_root);
    const fs::path data_dir = profile.parent_path();
    common::UniqueFd root_fd(::open(data_dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd)
        return;
    common::UniqueFd data_fd(
        ::openat(root_fd.get(), std::string(DATA_DIR_NAME).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!data_fd)
        return;
    try {
        (void)common::remove_tree_at(data_fd.get(), std::string(BROWSER_DIR_NAME), profile,
                                     common::RemoveErrors::SkipFailed);
    } catch (const std::exception&) {
        // Best effort: whatever could be removed is gone.
    }
}

std::optional<double> profile_dir_mtime(const fs::path& workspace_root)
{
    const fs::path profile = profile_dir_for_root(workspace_root);
    common::UniqueFd root_fd(::open(profile.parent_path().parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd)
        return std::nullopt;
    common::UniqueFd data_fd(
        ::openat(root_fd.get(), std::string(DATA_DIR_NAME).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!data_fd)
        return std::nullopt;
    struct stat st {};
    if (::fstatat(data_fd.get(), std::string(BROWSER_DIR_NAME).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0
        || !S_ISDIR(st.st_mode))
        return std::nullopt;
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

} // namespace quorv_ai_agent_vyn::mcp_os::browser
