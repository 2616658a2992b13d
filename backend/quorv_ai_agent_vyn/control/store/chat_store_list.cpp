// Chat store: the chat list's statistics and head metadata.
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/draft_ids.hpp"

namespace quorv_ai_agent_vyn::control {

namespace store_detail = chat_store_detail;

namespace {

bool is_side_file_id(std::string_view tid)
{
    for (std::string_view suffix : {".subagents", ".state", ".seq", ".legacy-backup"})
        if (tid.ends_with(suffix))
            return true;
    return tid.find(".legacy-backup.") != std::string_view::npos;
}

/// The chat of a listed file name; empty for a file that is none.
std::string chat_of_file(const std::string& name)
{
    if (!name.ends_with(".jsonl"))
        return {};
    std::string tid = common::strip(std::string_view(name).substr(0, name.size() - 6));
    if (tid.empty() || is_side_file_id(tid))
        return {};
    // A name no path function could produce is not a chat this store can open.
    if (!common::is_safe_id(tid)) {
        store_detail::log().debug("chat list: skipped file with unsafe task id {}", common::py_repr(name));
        return {};
    }
    return tid;
}

std::map<std::string, StatPair> chats_of_listing(const std::map<std::string, StatPair>& listing)
{
    std::map<std::string, StatPair> out;
    for (const auto& [name, stat] : listing) {
        std::string tid = chat_of_file(name);
        if (!tid.empty() && stat.size > 0)
            out.emplace(std::move(tid), stat);
    }
    return out;
}

} // namespace

std::map<std::string, StatPair> list_local_chat_stats(const MetaRoot& root)
{
    std::optional<std::map<std::string, StatPair>> stats = try_list_local_chat_stats(root);
    return stats ? std::move(*stats) : std::map<std::string, StatPair>{};
}

std::optional<std::map<std::string, StatPair>> try_list_local_chat_stats(const MetaRoot& root)
{
    MetaStorePtr store = resolve_chat_store(root);
    std::map<std::string, StatPair> listing;
    try {
        listing = store->list_stat(chats_rel());
    } catch (const std::exception& e) {
        if (!is_backend_missing(e))
            throw;
        return std::nullopt;
    }
    return chats_of_listing(listing);
}

std::optional<ChatStatsWithHeads> try_list_chat_stats_with_heads(const MetaRoot& root, std::int64_t max_bytes)
{
    MetaStorePtr store = resolve_chat_store(root);
    // Side files are left out on the host already; the names it cannot
    // judge (blanks around the id) come back and are dropped here.
    HeadsWanted want{.suffix = ".jsonl",
                     .skip_prefix = std::string(DRAFT_TASK_PREFIX),
                     .skip_names = {},
                     .max_bytes = max_bytes,
                     .skip_suffixes = {".subagents.jsonl", ".state.jsonl", ".seq.jsonl", ".legacy-backup.jsonl"},
                     .skip_infixes = {".legacy-backup."}};
    const std::string dir = std::string(chats_rel()) + "/";
    for (const std::string& rel : cached_transcript_rels(*store))
        if (rel.starts_with(dir) && rel.find('/', dir.size()) == std::string::npos)
            want.skip_names.push_back(rel.substr(dir.size()));
    ListingWithHeads listing;
    try {
        listing = store->list_stat_with_heads(chats_rel(), want);
    } catch (const std::exception& e) {
        if (!is_backend_missing(e))
            throw;
        return std::nullopt;
    }
    ChatStatsWithHeads out{.stats = chats_of_listing(listing.stats), .heads = {}};
    for (auto& [name, head] : listing.heads) {
        std::string tid = chat_of_file(name);
        if (out.stats.contains(tid))
            out.heads.emplace(std::move(tid), std::move(head));
    }
    return out;
}

std::string title_from_text(std::string_view text)
{
    std::string joined;
    std::string_view rest = text;
    // Words are separated by runs of white space (common::is_space).
    while (true) {
        rest = common::lstrip_view(rest);
        if (rest.empty())
            break;
        std::size_t end = 0;
        while (end < rest.size()) {
            std::string_view tail = rest.substr(end);
            if (common::lstrip_view(tail).size() != tail.size())
                break;
            std::size_t n = common::cp_prefix_bytes(tail, 1);
            end += n == 0 ? 1 : n;
        }
        if (!joined.empty())
            joined += ' ';
        joined += rest.substr(0, end);
        rest.remove_prefix(end);
    }
    if (common::cp_len(joined) <= 48)
        return joined;
    return common::cp_truncate(joined, 45) + "\u2026";
}

ChatHeadMeta chat_meta_from_head_text(std::string_view text, std::int64_t size, std::int64_t max_bytes)
{
    if (size > max_bytes) {
        std::size_t nl = text.rfind('\n');
        if (nl != std::string_view::npos)
            text = text.substr(0, nl);
    }
    ChatHeadMeta meta{.title = {}, .has_user = false, .confirmed = size <= max_bytes};
    std::string first_user;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = common::strip_view(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty())
            continue;
        ParsedLine parsed = parse_json_line(line);
        if (!parsed.row || store_detail::kind_of(*parsed.row) != "user")
            continue;
        meta.has_user = true;
        meta.confirmed = true;
        if (first_user.empty()) {
            first_user = common::strip(store_detail::text_of_field(*parsed.row, "text"));
            if (!first_user.empty())
                break;
        }
    }
    if (!first_user.empty())
        meta.title = title_from_text(first_user);
    return meta;
}

ChatHeadMeta chat_meta_from_head(std::string_view /*rel*/, const std::optional<std::string>& head,
                                 std::int64_t size, std::int64_t max_bytes)
{
    if (!head)
        return {.title = {}, .has_user = false, .confirmed = false};
    return chat_meta_from_head_text(common::decode_utf8_replace(*head), size, max_bytes);
}

ChatHeadMeta chat_meta_head(std::string_view task_id, const MetaRoot& root, const HeadOptions& options)
{
    const ChatHeadMeta missing{.title = {}, .has_user = false, .confirmed = true};
    const store_detail::ChatTarget chat = store_detail::resolve_chat(task_id, root);
    MetaStorePtr store = chat.store;
    std::string rel = chat.transcript_rel();
    std::optional<StatPair> stat = options.stat;
    if (!stat) {
        stat = store->stat_file(rel);
        if (!stat)
            return missing;
    } else if (stat->size <= 0) {
        return missing;
    }
    std::int64_t size = stat ? stat->size : 0;
    std::string head;
    try {
        head = store->read_head(rel, size > 0 ? std::min(options.max_bytes, size) : options.max_bytes);
    } catch (const std::exception& e) {
        if (!is_backend_missing(e))
            throw;
        return {.title = {}, .has_user = false, .confirmed = false};
    }
    return chat_meta_from_head_text(common::decode_utf8_replace(head), size, options.max_bytes);
}

std::map<std::string, std::string> read_chat_heads(MetaStore& store, const std::vector<std::string>& rels)
{
    // A remote store pays a round trip per call, not per byte.
    if (!store.root_path())
        return store.read_head_many(rels, CHAT_META_HEAD_MAX);
    std::map<std::string, std::string> heads = store.read_head_many(rels, CHAT_META_HEAD_FIRST);
    std::vector<std::string> longer;
    for (auto& [rel, head] : heads) {
        // Shorter than asked: the whole file, as the full read would give.
        if (static_cast<std::int64_t>(head.size()) < CHAT_META_HEAD_FIRST)
            continue;
        // A line feed is never part of a UTF-8 sequence, so the whole lines
        // decode as they do in the full head, and the title's line is the
        // first one the full head's search would stop at.
        const std::size_t nl = head.rfind('\n');
        if (nl != std::string::npos) {
            head.resize(nl + 1);
            if (!chat_meta_from_head_text(common::decode_utf8_replace(head), CHAT_META_HEAD_MAX + 1,
                                          CHAT_META_HEAD_MAX)
                     .title.empty())
                continue;
        }
        longer.push_back(rel);
    }
    if (longer.empty())
        return heads;
    std::map<std::string, std::string> more = store.read_head_many(longer, CHAT_META_HEAD_MAX);
    for (const std::string& rel : longer) {
        auto it = more.find(rel);
        // Gone since the first read: left out, as a missing file is.
        if (it == more.end())
            heads.erase(rel);
        else
            heads[rel] = std::move(it->second);
    }
    return heads;
}

} // namespace quorv_ai_agent_vyn::control
