// The terminal manager's core: the pure helpers, notification, lookup,
// listing, input and collection. Starting shells, reading their output and
// ending them is in pty_session_linux.cpp.
#include "quorv_ai_agent_vyn/mcp_os/terminals/pty_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/terminals/pty_session_detail.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/refusal.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace pty_detail {

spdlog::logger& log()
{
    // Leaked on purpose: reader threads of the process-wide manager may
    // still log while static objects are destroyed at exit.
    static const auto* const logger =
        new std::shared_ptr<spdlog::logger>(common::get_logger("quorv_ai_agent_vyn.mcp_os.pty_session"));
    return **logger;
}

json::value optional_int(const std::optional<int>& v)
{
    return v ? json::value(*v) : json::value(nullptr);
}

} // namespace pty_detail

using pty_detail::log;
using pty_detail::optional_int;

namespace {

constexpr char ESC = '\x1b';
constexpr char BEL = '\x07';
// How often a write that waits for the shell checks that the session lives.
constexpr int WRITE_WAIT_INTERVAL_MS = 200;

// The end (one past) of the escape sequence at `i` (an ESC), or `i` when
// none of the rules applies there.
std::size_t escape_end(std::string_view s, std::size_t i)
{
    const std::size_t n = s.size();
    if (i + 1 >= n)
        return i;
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    if (s[i + 1] == ']') {
        std::size_t k = i + 2;
        while (k < n && s[k] != BEL && s[k] != ESC)
            ++k;
        if (k < n && s[k] == BEL)
            return k + 1;
        if (k + 1 < n && s[k] == ESC && s[k + 1] == '\\')
            return k + 2;
    }
    if (s[i + 1] == '[') {
        std::size_t k = i + 2;
        while (k < n && at(k) >= 0x30 && at(k) <= 0x3f)
            ++k;
        while (k < n && at(k) >= 0x20 && at(k) <= 0x2f)
            ++k;
        if (k < n && at(k) >= 0x40 && at(k) <= 0x7e)
            return k + 1;
    }
    const unsigned char next = at(i + 1);
    if ((next >= 0x40 && next <= 0x5a) || (next >= 0x5c && next <= 0x5f))
        return i + 2;
    return i;
}

// Text typed into a terminal is UTF-8; what has no UTF-8 form (a lone
// surrogate carried in its three-byte form, stray bytes) becomes "?".
std::string encode_for_terminal(std::string_view text)
{
    if (common::is_valid_utf8(text))
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
        if (len > 0 && i + len <= text.size() && common::is_valid_utf8(text.substr(i, len))) {
            out.append(text.substr(i, len));
            i += len;
            continue;
        }
        // An encoded surrogate is one character of the caller's text.
        const bool surrogate = b == 0xed && i + 2 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0xa0
            && (static_cast<unsigned char>(text[i + 2]) & 0xc0) == 0x80;
        out.push_back('?');
        i += surrogate ? 3 : 1;
    }
    return out;
}

bool ends_in_line_end(std::string_view text)
{
    return !text.empty() && (text.back() == '\n' || text.back() == '\r');
}

json::object descriptor(const PtySession& s, const std::string& workspace_id)
{
    return json::object{
        {"session_id", s.session_id}, {"title", s.title}, {"running", s.running},
        {"seq", s.seq},               {"pid", optional_int(s.pid)}, {"exit_code", optional_int(s.exit_code)},
        {"cols", s.cols},             {"rows", s.rows}, {"workspace_id", workspace_id},
        {"cwd", s.cwd},
    };
}

} // namespace

// --- OutputRing ------------------------------------------------------------

void OutputRing::append(std::string_view chunk)
{
    constexpr std::size_t cap = RING_MAX_BYTES;
    if (buffer_.empty())
        buffer_.resize(cap);
    if (chunk.size() >= cap) {
        total_ += chunk.size();
        chunk.remove_prefix(chunk.size() - cap);
        std::copy(chunk.begin(), chunk.end(), buffer_.begin());
        start_ = 0;
        size_ = cap;
        return;
    }
    const std::size_t write_at = (start_ + size_) % cap;
    const std::size_t first = std::min(chunk.size(), cap - write_at);
    std::copy_n(chunk.data(), first, buffer_.begin() + static_cast<std::ptrdiff_t>(write_at));
    std::copy(chunk.begin() + static_cast<std::ptrdiff_t>(first), chunk.end(), buffer_.begin());
    total_ += chunk.size();
    size_ += chunk.size();
    if (size_ > cap) {
        start_ = (start_ + size_ - cap) % cap;
        size_ = cap;
    }
}

std::string OutputRing::contents() const
{
    const auto [older, newer] = pieces();
    std::string out;
    out.reserve(size_);
    out.append(older);
    out.append(newer);
    return out;
}

std::pair<std::string_view, std::string_view> OutputRing::pieces() const noexcept
{
    const std::string_view all(buffer_);
    const std::size_t first = std::min(size_, buffer_.size() - start_);
    return {all.substr(start_, first), all.substr(0, size_ - first)};
}

std::string OutputRing::since(std::uint64_t offset) const
{
    const std::uint64_t from = std::max(offset, begin_offset());
    const auto n = static_cast<std::size_t>(total_ - std::min(from, total_));
    std::string out;
    out.reserve(n);
    const std::size_t at = (start_ + (size_ - n)) % std::max<std::size_t>(buffer_.size(), 1);
    const std::size_t first = std::min(n, buffer_.size() - at);
    out.append(buffer_, at, first);
    out.append(buffer_, 0, n - first);
    return out;
}

// --- Pure helpers --------------------------------------------------------------

namespace pty_detail {

std::vector<TextRun> plain_runs(std::string_view text)
{
    std::vector<TextRun> runs;
    std::size_t run_start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t esc = text.find(ESC, i);
        if (esc == std::string_view::npos)
            break;
        const std::size_t end = escape_end(text, esc);
        if (end == esc) {
            i = esc + 1; // a lone ESC stays in the text
            continue;
        }
        if (esc > run_start)
            runs.push_back({run_start, esc});
        run_start = i = end;
    }
    if (run_start < text.size())
        runs.push_back({run_start, text.size()});
    return runs;
}

} // namespace pty_detail

std::string strip_ansi(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const auto& run : pty_detail::plain_runs(text))
        out.append(text.substr(run.begin, run.end - run.begin));
    return out;
}

std::string new_session_id()
{
    return "t_" + common::uuid4().substr(0, 8);
}

std::string new_exit_token()
{
    std::string hex = common::uuid4();
    hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
    return hex.substr(0, 12);
}

std::string default_title(std::string_view session_id)
{
    return "Terminal " + std::string(session_id.substr(std::min<std::size_t>(2, session_id.size()), 4));
}

std::string with_exit_marker(std::string_view raw, std::string_view token)
{
    return common::rstrip(raw) + "; printf '\\n__VYN_EXIT_" + std::string(token) + "__%s__\\n' \"$?\"";
}

std::optional<std::string> start_command_text(std::string_view command, const std::optional<std::string>& token)
{
    if (command.empty())
        return std::nullopt;
    std::string text = token ? with_exit_marker(command, *token) : std::string(command);
    if (!ends_in_line_end(text))
        text += '\n';
    return encode_for_terminal(text);
}

std::string resolve_workspace_id(std::string_view workspace_id, const std::string& cwd, const WorkspaceLookup& lookup)
{
    std::string given = common::strip(workspace_id);
    if (!given.empty() || !lookup)
        return given;
    try {
        return lookup(cwd);
    } catch (const std::exception&) {
        return {};
    }
}

bool cwd_in_root(const std::string& cwd, const std::string& root)
{
    fs::path dir;
    fs::path top;
    try {
        dir = resolve_nonstrict(cwd);
        top = resolve_nonstrict(root);
    } catch (const std::exception&) {
        return false;
    }
    auto d = dir.begin();
    for (auto r = top.begin(); r != top.end(); ++r, ++d) {
        if (r->empty())
            continue; // the empty element of a trailing separator
        if (d == dir.end() || *d != *r)
            return false;
    }
    return true;
}

// --- The manager ---------------------------------------------------------------

PtySessionManager::PtySessionManager(MonotonicClock now)
    : now_(std::move(now)), threads_(std::make_shared<Threads>())
{
}

double PtySessionManager::now() const
{
    if (now_)
        return now_();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void PtySessionManager::set_on_change(OnChangeFn cb)
{
    auto slot = cb ? std::make_shared<const OnChangeFn>(std::move(cb)) : nullptr;
    std::lock_guard guard(slots_lock_);
    on_change_ = std::move(slot);
}

void PtySessionManager::set_workspace_lookup(WorkspaceLookup lookup)
{
    auto slot = lookup ? std::make_shared<const WorkspaceLookup>(std::move(lookup)) : nullptr;
    std::lock_guard guard(slots_lock_);
    lookup_ = std::move(slot);
}

std::string PtySessionManager::workspace_id_for(const std::string& path) const
{
    std::shared_ptr<const WorkspaceLookup> lookup;
    {
        std::lock_guard guard(slots_lock_);
        lookup = lookup_;
    }
    return resolve_workspace_id({}, path, lookup ? *lookup : WorkspaceLookup{});
}

void PtySessionManager::notify(const std::string& session_id, const std::string& reason,
                               std::optional<std::string_view> data, std::string_view workspace_id)
{
    std::shared_ptr<const OnChangeFn> cb;
    {
        std::lock_guard guard(slots_lock_);
        cb = on_change_;
    }
    if (!cb)
        return;
    try {
        (*cb)(session_id, reason, data, common::strip(workspace_id));
    } catch (const std::exception& e) {
        log().debug("pty on_change failed: {}", e.what());
    } catch (...) {
        log().debug("pty on_change failed: unknown error");
    }
}

PtySessionPtr PtySessionManager::get(std::string_view session_id) const
{
    const std::string_view key = common::strip_view(session_id);
    std::lock_guard guard(lock_);
    for (const auto& s : sessions_)
        if (s->session_id == key)
            return s;
    return nullptr;
}

json::array PtySessionManager::list_sessions(std::string_view workspace_id, std::string_view workspace_root)
{
    const std::string wid = common::strip(workspace_id);
    const std::string root = common::strip(workspace_root);
    std::vector<PtySessionPtr> copy;
    {
        std::lock_guard guard(lock_);
        copy = sessions_;
    }
    json::array out;
    for (const auto& s : copy) {
        std::string sw;
        {
            std::lock_guard guard(s->lock_);
            sw = s->workspace_id;
        }
        if (!wid.empty() && sw != wid) {
            if (!sw.empty() || root.empty() || !cwd_in_root(s->cwd, root))
                continue;
        }
        std::lock_guard guard(s->lock_);
        if (!wid.empty()) {
            // Adopted for good; a listing for another workspace that adopted
            // it meanwhile wins.
            if (s->workspace_id.empty())
                s->workspace_id = wid;
            if (s->workspace_id != wid)
                continue;
            sw = wid;
        }
        out.push_back(descriptor(*s, sw));
    }
    return out;
}

json::object PtySessionManager::write_bytes(std::string_view session_id, std::string_view data, std::size_t max_bytes)
{
    const PtySessionPtr s = get(session_id);
    if (!s)
        return refusal("unknown session_id: " + std::string(session_id));
    if (data.size() > max_bytes)
        return refusal("input exceeds " + std::to_string(max_bytes) + " bytes");
    const std::lock_guard whole_write(s->write_lock_);
    int fd = -1;
    {
        std::lock_guard guard(s->lock_);
        if (!s->running || s->master_fd_ < 0)
            return refusal("session is not running");
        // A duplicate: the reader may close the session's own descriptor
        // while this write runs, and its number may then name another file.
        fd = ::fcntl(s->master_fd_, F_DUPFD_CLOEXEC, 0);
        if (fd < 0)
            return refusal(std::system_category().message(errno));
    }
    const common::UniqueFd copy(fd);
    // The terminal is non-blocking: a shell that takes no input makes the
    // write wait, but a terminal whose shell is gone would hold a blocking
    // write for good (its input buffer fills and nothing drains it), so the
    // wait ends with the session.
    while (!data.empty()) {
        const ssize_t n = ::write(copy.get(), data.data(), data.size());
        if (n >= 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return refusal(std::system_category().message(errno));
        pollfd p{copy.get(), POLLOUT, 0};
        ::poll(&p, 1, WRITE_WAIT_INTERVAL_MS);
        std::lock_guard guard(s->lock_);
        if (!s->running)
            return refusal("session is not running");
    }
    {
        std::lock_guard guard(s->lock_);
        s->last_activity = now();
    }
    return json::object{{"ok", true}};
}

json::object PtySessionManager::write_text(std::string_view session_id, std::string_view text, bool submit,
                                           bool wait_exit)
{
    std::string raw(text);
    if (submit && !ends_in_line_end(raw))
        raw += '\n';
    const bool blank = common::strip_view(raw).empty();
    if (wait_exit && !blank) {
        const std::string token = new_exit_token();
        if (const PtySessionPtr s = get(session_id)) {
            std::lock_guard guard(s->lock_);
            s->exit_token = token;
            s->exit_waiting = true;
        }
        raw = with_exit_marker(raw, token) + "\n";
    } else if (blank) {
        if (const PtySessionPtr s = get(session_id)) {
            std::lock_guard guard(s->lock_);
            s->exit_token.reset();
            s->exit_waiting = false;
        }
    }
    return write_bytes(session_id, encode_for_terminal(raw), WRITE_MAX_BYTES);
}

json::object PtySessionManager::write_b64(std::string_view session_id, std::string_view data_b64)
{
    std::string data;
    try {
        data = common::base64_decode(data_b64, common::Base64Rules::SkipForeign);
    } catch (const common::Base64Error& e) {
        return refusal(std::string("invalid data_b64: ") + e.what());
    }
    return write_bytes(session_id, data, WS_INPUT_MAX_BYTES);
}

void PtySessionManager::gc_exited()
{
    const double t = now();
    std::vector<PtySessionPtr> copy;
    {
        std::lock_guard guard(lock_);
        copy = sessions_;
    }
    std::vector<std::string> marked;
    for (const auto& s : copy) {
        std::lock_guard guard(s->lock_);
        if (!s->running && t - s->last_activity >= EXITED_GC_SECONDS)
            marked.push_back(s->session_id);
    }
    for (const auto& id : marked)
        dismiss(id);
}

void PtySessionManager::ensure_gc()
{
    std::lock_guard guard(gc_lock_);
    if (gc_alive_)
        return;
    if (gc_thread_.joinable())
        gc_thread_.join(); // it has ended
    gc_alive_ = true;
    try {
        gc_thread_ = std::thread([this] { gc_loop(); });
    } catch (const std::system_error& e) {
        gc_alive_ = false;
        log().debug("pty gc failed: {}", e.what());
    }
}

void PtySessionManager::gc_loop()
{
    pty_detail::name_this_thread("vyn-pty-gc");
    while (!gc_stop_.wait_for(std::chrono::seconds(60))) {
        try {
            gc_exited();
        } catch (const std::exception& e) {
            log().debug("pty gc failed: {}", e.what());
        }
    }
    std::lock_guard guard(gc_lock_);
    gc_alive_ = false;
}

void PtySessionManager::shutdown()
{
    gc_stop_.set();
    std::vector<std::string> ids;
    {
        std::lock_guard guard(lock_);
        for (const auto& s : sessions_)
            ids.push_back(s->session_id);
    }
    for (const auto& id : ids) {
        try {
            kill(id, true);
        } catch (const std::exception& e) {
            log().debug("pty shutdown failed for {}: {}", id, e.what());
        }
    }
}

PtySessionManager& get_pty_manager()
{
    // Never destroyed: reader threads of live shells may outlast main().
    static PtySessionManager* const manager = new PtySessionManager();
    return *manager;
}

} // namespace quorv_ai_agent_vyn::mcp_os
