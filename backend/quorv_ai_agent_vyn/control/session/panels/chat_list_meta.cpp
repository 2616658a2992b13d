// Chat titles and user-message flags for the chat list, from the cheapest
// source that settles them: the transcript's size, the parse cache, the
// transcript's head (the heads of a build's chats come with the listing or
// from one batched read: one round trip on an SSH workspace), and only as a last
// resort the whole transcript.

#include "quorv_ai_agent_vyn/control/session/panels/chat_list.hpp"

#include <exception>
#include <utility>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store.hpp"

namespace quorv_ai_agent_vyn::control {

std::string ChatList::title_from_items(const Rows& items)
{
    for (const RowPtr& row : items) {
        if (!row || row_kind(*row) != "user")
            continue;
        std::string text = common::strip(field_text(*row, "text"));
        // Only line feeds become blanks: the row's other white space stays,
        // unlike a title taken from the head.
        for (char& c : text)
            if (c == '\n')
                c = ' ';
        if (text.empty())
            continue;
        if (common::cp_len(text) <= 48)
            return text;
        return common::cp_truncate(text, 45) + "\u2026";
    }
    return "New chat";
}

boost::asio::awaitable<ChatHeads> read_list_heads(MetaStorePtr store, common::WorkerPool& pool,
                                                  std::vector<std::string> tids,
                                                  std::map<std::string, StatPair> local_stats,
                                                  std::map<std::string, std::string> listed_heads)
{
    ChatHeads heads;
    // The parse-cache probe reads no file, so it stays on the loop.
    std::vector<std::string> rels;
    std::map<std::string, std::string> tid_of_rel;
    for (const std::string& tid : tids) {
        auto it = local_stats.find(tid);
        if (it == local_stats.end() || it->second.size <= 0)
            continue;
        if (peek_transcript_cache(tid, MetaRoot(store), it->second))
            continue;
        if (auto listed = listed_heads.find(tid); listed != listed_heads.end()) {
            heads[tid] = std::move(listed->second);
            continue;
        }
        std::string rel = transcript_rel(tid);
        if (tid_of_rel.emplace(rel, tid).second)
            rels.push_back(std::move(rel));
    }
    if (rels.empty())
        co_return heads;
    std::map<std::string, std::string> read;
    std::exception_ptr failure = co_await common::caught([&]() -> boost::asio::awaitable<void> {
        auto batch = [&store, &rels] {
            // Titles for the list: a picture a moment old will do.
            const MetaReadScope scope;
            return read_chat_heads(*store, rels);
        };
        read = co_await common::run_on_pool(pool, std::move(batch));
    }());
    if (failure) {
        // Each chat then reads its head alone.
        co_return heads;
    }
    for (auto& [rel, head] : read) {
        auto it = tid_of_rel.find(rel);
        if (it != tid_of_rel.end())
            heads[it->second] = std::move(head);
    }
    co_return heads;
}

boost::asio::awaitable<ChatHeadMeta> list_meta_of(MetaStorePtr store, common::WorkerPool& pool, std::string tid,
                                                  std::optional<StatPair> st, ChatHeads& head_cache)
{
    if (!st || st->size <= 0)
        co_return ChatHeadMeta{.title = {}, .has_user = false, .confirmed = true};
    const StatPair signature = *st;

    auto peek = [&store, &tid, signature] { return peek_transcript_cache(tid, MetaRoot(store), signature); };
    std::optional<Rows> cached = co_await common::run_on_pool(pool, std::move(peek));
    if (cached)
        co_return ChatHeadMeta{.title = ChatList::title_from_items(*cached),
                               .has_user = transcript_has_user_messages(*cached),
                               .confirmed = true};

    const std::string rel = transcript_rel(tid);
    if (!head_cache.contains(tid)) {
        auto one = [&store, &rel] {
            const MetaReadScope scope;
            std::map<std::string, std::string> got = read_chat_heads(*store, {rel});
            auto it = got.find(rel);
            return it == got.end() ? std::optional<std::string>() : std::optional<std::string>(std::move(it->second));
        };
        std::optional<std::string> head = co_await common::run_on_pool(pool, std::move(one));
        head_cache[tid] = std::move(head);
    }
    const std::optional<std::string>& head = head_cache[tid];
    if (head) {
        ChatHeadMeta meta = chat_meta_from_head(rel, head, signature.size, CHAT_META_HEAD_MAX);
        if (meta.confirmed)
            co_return meta;
    }

    // A transcript deleted since it was listed holds no user message; it
    // must not end the whole list build.
    auto whole = [&store, &tid, signature]() -> Rows {
        const MetaReadScope scope;
        try {
            return load_transcript(tid, MetaRoot(store), signature);
        } catch (const std::exception& e) {
            if (!is_meta_not_found(e))
                throw;
            return {};
        }
    };
    Rows rows = co_await common::run_on_pool(pool, std::move(whole));
    co_return ChatHeadMeta{.title = ChatList::title_from_items(rows),
                           .has_user = transcript_has_user_messages(rows),
                           .confirmed = true};
}

} // namespace quorv_ai_agent_vyn::control
