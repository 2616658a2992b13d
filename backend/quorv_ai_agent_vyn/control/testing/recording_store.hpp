// Test helper: a meta store that passes every call to a real store, counts
// the calls that read content and can be told to fail chosen operations.
#pragma once

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store.hpp"

namespace control_test {

namespace ctl = quorv_ai_agent_vyn::control;

/// A hook a test sets while the session's workers may be calling it: the
/// set and each call's look at it never overlap.
template <class Signature>
class Hook;
template <class R, class... Args>
class Hook<R(Args...)> {
public:
    template <class F>
    Hook& operator=(F&& fn)
    {
        std::function<R(Args...)> next(std::forward<F>(fn));
        std::lock_guard guard(mutex_);
        fn_.swap(next);
        return *this;
    }
    explicit operator bool() const
    {
        std::lock_guard guard(mutex_);
        return static_cast<bool>(fn_);
    }
    [[nodiscard]] std::function<R(Args...)> get() const
    {
        std::lock_guard guard(mutex_);
        return fn_;
    }
    R operator()(Args... args) const { return get()(std::forward<Args>(args)...); }

private:
    mutable std::mutex mutex_;
    std::function<R(Args...)> fn_;
};

class RecordingStore final : public ctl::MetaStore {
public:
    explicit RecordingStore(ctl::MetaStorePtr inner) : inner_(std::move(inner)) {}

    std::atomic<int> content_reads{0};  ///< read_bytes, read_head/tail/range, iter_lines, read_head_many
    std::atomic<int> calls{0};          ///< every call
    bool hide_root_path = false;        ///< act like a store without a local root
    /// Pass range splices to the inner store (its own splice) instead of
    /// the interface's, which reads and writes the whole file.
    bool inner_splice = false;
    /// Called before each write with (rel, mode); throw from it to fail the write.
    Hook<void(std::string_view, ctl::WriteMode)> before_write;
    /// Called before each whole-file read with rel; throw from it to fail the read.
    Hook<void(std::string_view)> before_read;
    /// Called before each range read with rel and the byte range asked for.
    Hook<void(std::string_view, std::int64_t, std::int64_t)> before_range;
    /// Called before each line read (iter_lines) with rel; throw from it to fail the read.
    Hook<void(std::string_view)> before_lines;
    /// Called before each line read with rel and the byte window asked for.
    Hook<void(std::string_view, const ctl::IterLinesOptions&)> before_iter_lines;
    /// Called with rel once a line read has handed out its last line.
    Hook<void(std::string_view)> after_lines;
    /// Called before each directory listing with stats (list_stat) with rel;
    /// throw from it to fail the listing.
    Hook<void(std::string_view)> before_list_stat;
    /// Called before each batched head read with the paths; throw from it
    /// to fail the read.
    Hook<void(const std::vector<std::string>&)> before_head_many;
    /// Called before each removal with rel.
    Hook<void(std::string_view)> before_remove;
    /// Fails the next `n` list_stat calls with an I/O error (EIO), then
    /// passes them on again.
    std::atomic<int> fail_list_stat{0};

    std::string id() const override { return inner_->id(); }
    std::optional<std::filesystem::path> root_path() const override
    {
        return hide_root_path ? std::nullopt : inner_->root_path();
    }
    bool exists(std::string_view rel) override { ++calls; return inner_->exists(rel); }
    std::string read_bytes(std::string_view rel) override
    {
        ++calls; ++content_reads;
        if (before_read)
            before_read(rel);
        return inner_->read_bytes(rel);
    }
    void write_bytes(std::string_view rel, std::string_view data, ctl::WriteMode mode) override
    {
        ++calls;
        if (before_write)
            before_write(rel, mode);
        inner_->write_bytes(rel, data, mode);
    }
    std::optional<ctl::StatPair> stat(std::string_view rel) override { ++calls; return inner_->stat(rel); }
    std::string read_head(std::string_view rel, std::int64_t n) override
    {
        ++calls; ++content_reads;
        return inner_->read_head(rel, n);
    }
    std::string read_tail(std::string_view rel, std::int64_t n) override
    {
        ++calls; ++content_reads;
        return inner_->read_tail(rel, n);
    }
    std::string read_range(std::string_view rel, std::int64_t a, std::int64_t b) override
    {
        ++calls; ++content_reads;
        if (before_range)
            before_range(rel, a, b);
        return inner_->read_range(rel, a, b);
    }
    std::map<std::string, std::string> read_head_many(const std::vector<std::string>& rels,
                                                      std::int64_t max_bytes) override
    {
        ++calls; ++content_reads;
        if (before_head_many)
            before_head_many(rels);
        return inner_->read_head_many(rels, max_bytes);
    }
    std::unique_ptr<ctl::MetaLineReader> iter_lines(std::string_view rel, ctl::IterLinesOptions opts) override
    {
        ++calls; ++content_reads;
        if (before_lines)
            before_lines(rel);
        if (before_iter_lines)
            before_iter_lines(rel, opts);
        auto lines = inner_->iter_lines(rel, opts);
        if (!after_lines)
            return lines;
        return std::make_unique<NotifyingLines>(std::move(lines), after_lines.get(), std::string(rel));
    }
    void replace_range(std::string_view rel, std::int64_t a, std::int64_t b, std::string_view text) override
    {
        if (!inner_splice) {
            ctl::MetaStore::replace_range(rel, a, b, text);
            return;
        }
        ++calls;
        if (before_write)
            before_write(rel, ctl::WriteMode::Replace);
        inner_->replace_range(rel, a, b, text);
    }
    std::vector<std::string> listdir(std::string_view rel) override { ++calls; return inner_->listdir(rel); }
    std::map<std::string, ctl::StatPair> list_stat(std::string_view rel) override
    {
        ++calls;
        if (before_list_stat)
            before_list_stat(rel);
        int left = fail_list_stat.load();
        while (left > 0 && !fail_list_stat.compare_exchange_weak(left, left - 1)) {
        }
        if (left > 0)
            throw quorv_ai_agent_vyn::common::FileError(EIO, "list_stat", std::filesystem::path(rel));
        return inner_->list_stat(rel);
    }
    void remove(std::string_view rel) override
    {
        ++calls;
        if (before_remove)
            before_remove(rel);
        inner_->remove(rel);
    }

private:
    // Passes lines through and reports the end of the read once.
    class NotifyingLines final : public ctl::MetaLineReader {
    public:
        NotifyingLines(std::unique_ptr<ctl::MetaLineReader> inner, std::function<void(std::string_view)> done,
                       std::string rel)
            : inner_(std::move(inner)), done_(std::move(done)), rel_(std::move(rel))
        {
        }
        bool next(ctl::MetaLine& out) override
        {
            if (inner_->next(out))
                return true;
            if (done_)
                std::exchange(done_, nullptr)(rel_);
            return false;
        }

    private:
        std::unique_ptr<ctl::MetaLineReader> inner_;
        std::function<void(std::string_view)> done_;
        std::string rel_;
    };

    ctl::MetaStorePtr inner_;
};

} // namespace control_test
