// The task event stream: one GET whose body is read piece by piece, cut into
// frames at blank lines, each frame's "data:" lines parsed once as JSON
// messages, and each message turned into an item for the consumer or into the
// error that ends the stream.
#include "quorv_ai_agent_vyn/control/cloud/api_client.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/text/ascii.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/cloud/api_client_detail.hpp"
#include "quorv_ai_agent_vyn/tunnel/client.hpp"

namespace quorv_ai_agent_vyn::control {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

void crlf_to_lf(std::string& text)
{
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        text[out++] = text[i];
    }
    text.resize(out);
}

// float(v) of a JSON value: numbers, booleans and the text of a number.
double to_real(const json::value& v)
{
    switch (v.kind()) {
    case json::kind::double_:
        return v.get_double();
    case json::kind::int64:
        return static_cast<double>(v.get_int64());
    case json::kind::uint64:
        return static_cast<double>(v.get_uint64());
    case json::kind::bool_:
        return v.get_bool() ? 1.0 : 0.0;
    case json::kind::string: {
        std::string text(common::strip_view(v.get_string()));
        char* end = nullptr;
        errno = 0;
        double out = text.empty() ? 0.0 : std::strtod(text.c_str(), &end);
        if (text.empty() || end != text.c_str() + text.size() || text.find_first_of("xXpP") != std::string::npos)
            throw common::PyValueError("could not convert string to float: " + common::py_repr(v.get_string()));
        return out;
    }
    default:
        throw common::PyTypeError("float() argument must be a string or a real number, not '" +
                                  std::string(v.is_null() ? "NoneType" : v.is_array() ? "list" : "dict") + "'");
    }
}

// A reader of one JSON object's members that builds nothing: each member's
// name and the raw text of its value. It only delimits values (strings by
// their quotes and escapes, containers by their brackets); a name with an
// escape, or text it cannot delimit, stops it, and the caller then leaves
// the message to the full parse.
class MemberSkim {
public:
    explicit MemberSkim(std::string_view text) : text_(text) {}

    // Enters the object at the start (after white space); false when none.
    bool open()
    {
        space();
        if (at_ >= text_.size() || text_[at_] != '{')
            return false;
        ++at_;
        space();
        if (at_ < text_.size() && text_[at_] == '}') {
            ++at_;
            closed_ = true;
        }
        return true;
    }

    // The next member; false at the object's end (closed() then) or when
    // the text cannot be read this way.
    bool next(std::string_view& name, std::string_view& value)
    {
        if (closed_ || failed_)
            return false;
        space();
        if (!string_span(name) || name.find('\\') != std::string_view::npos)
            return fail();
        name = name.substr(1, name.size() - 2);
        space();
        if (at_ >= text_.size() || text_[at_] != ':')
            return fail();
        ++at_;
        space();
        const std::size_t start = at_;
        if (!skip_value())
            return fail();
        value = text_.substr(start, at_ - start);
        space();
        if (at_ < text_.size() && text_[at_] == ',') {
            ++at_;
            return true;
        }
        if (at_ < text_.size() && text_[at_] == '}') {
            ++at_;
            closed_ = true;
            return true;
        }
        return fail();
    }

    [[nodiscard]] bool closed() const noexcept { return closed_ && !failed_; }
    // Nothing but white space after the object.
    [[nodiscard]] bool at_end()
    {
        space();
        return at_ == text_.size();
    }

private:
    bool fail()
    {
        failed_ = true;
        return false;
    }

    void space()
    {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }

    // A string from its opening quote to its closing one, both included.
    bool string_span(std::string_view& out)
    {
        if (at_ >= text_.size() || text_[at_] != '"')
            return false;
        const std::size_t start = at_++;
        if (!skip_string_body())
            return false;
        out = text_.substr(start, at_ - start);
        return true;
    }

    // From just past an opening quote to just past its closing one. Most
    // of a bubble's bytes lie in strings, most of them short: eight bytes
    // are looked at a time for a quote or a backslash, and a backslash
    // takes the byte after it along, so an escaped quote never closes.
    bool skip_string_body()
    {
        const std::size_t size = text_.size();
        const char* data = text_.data();
        constexpr std::uint64_t ONES = 0x0101010101010101ULL;
        constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
        while (at_ < size) {
            while (at_ + 8 <= size) {
                std::uint64_t word;
                std::memcpy(&word, data + at_, 8);
                const std::uint64_t quotes = word ^ (ONES * '"');
                const std::uint64_t slashes = word ^ (ONES * '\\');
                // The lowest byte flagged is the first quote or backslash
                // (flags above it may be false, never below).
                const std::uint64_t found =
                    ((quotes - ONES) & ~quotes & HIGHS) | ((slashes - ONES) & ~slashes & HIGHS);
                if (found == 0) {
                    at_ += 8;
                    continue;
                }
                at_ += static_cast<std::size_t>(__builtin_ctzll(found)) >> 3;
                break;
            }
            if (at_ >= size)
                return false;
            const char c = data[at_];
            if (c == '"') {
                ++at_;
                return true;
            }
            // A backslash escapes the next byte; any other byte is text.
            at_ += c == '\\' ? 2 : 1;
        }
        return false;
    }

    bool skip_value()
    {
        if (at_ >= text_.size())
            return false;
        const char c = text_[at_];
        if (c == '"') {
            std::string_view ignored;
            return string_span(ignored);
        }
        if (c == '{' || c == '[')
            return skip_container();
        const std::size_t start = at_;
        while (at_ < text_.size() && text_[at_] != ',' && text_[at_] != '}' && text_[at_] != ']' && text_[at_] != ' ' &&
               text_[at_] != '\t' && text_[at_] != '\n' && text_[at_] != '\r')
            ++at_;
        return at_ > start;
    }

    // A container from its opening bracket to the one that closes it.
    // Brackets are counted outside strings; their kinds are not matched,
    // which the full parse of a kept message does. Inside a string a
    // backslash takes the byte after it along. A re-sent bubble is almost
    // all of a long chat's stream: with SSE2 the quotes, backslashes and
    // brackets of sixteen bytes are found at once and only they are looked
    // at, in order.
    bool skip_container()
    {
        const char* data = text_.data();
        const std::size_t size = text_.size();
        std::size_t depth = 0;
        bool in_string = false;
        std::size_t escaped = std::string_view::npos;  // the byte a backslash took along
        std::size_t pos = at_;
        // One byte of the walk; true when it closes the container.
        auto step = [&](std::size_t p, char b) {
            if (p == escaped)
                return false;
            if (in_string) {
                if (b == '"')
                    in_string = false;
                else if (b == '\\')
                    escaped = p + 1;
                return false;
            }
            if (b == '"') {
                in_string = true;
            } else if (b == '{' || b == '[') {
                ++depth;
            } else if (b == '}' || b == ']') {
                if (--depth == 0) {
                    at_ = p + 1;
                    return true;
                }
            }
            return false;
        };
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i slash = _mm_set1_epi8('\\');
        const __m128i open_brace = _mm_set1_epi8('{');
        const __m128i open_bracket = _mm_set1_epi8('[');
        const __m128i close_brace = _mm_set1_epi8('}');
        const __m128i close_bracket = _mm_set1_epi8(']');
        for (; pos + 16 <= size; pos += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
            const __m128i hits = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, open_brace), _mm_cmpeq_epi8(v, open_bracket)),
                             _mm_or_si128(_mm_cmpeq_epi8(v, close_brace), _mm_cmpeq_epi8(v, close_bracket))));
            for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits)); mask != 0; mask &= mask - 1) {
                const std::size_t p = pos + static_cast<std::size_t>(__builtin_ctz(mask));
                if (step(p, data[p]))
                    return true;
            }
        }
#endif
        for (; pos < size; ++pos) {
            if (step(pos, data[pos]))
                return true;
        }
        at_ = size;
        return false;
    }

    std::string_view text_;
    std::size_t at_ = 0;
    bool closed_ = false;
    bool failed_ = false;
};

// A plain positive integer (digits only, no sign, no leading zero).
std::optional<std::int64_t> plain_count(std::string_view text)
{
    if (text.empty() || text.size() > 18 || text[0] == '0')
        return std::nullopt;
    std::int64_t out = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        out = out * 10 + (c - '0');
    }
    return out;
}

} // namespace

std::optional<SseReplayCandidate> sse_replay_candidate(std::string_view payload, std::int64_t after_seq)
{
    std::string_view name;
    std::string_view event;
    // A router writes the message as {"event":E}: E is then the text up to
    // the closing brace, found without walking E twice (a long chat meets
    // one such message per finished run on every subscription); the walk of
    // E's members below takes it only when E is one object with nothing but
    // white space after it. Any other spelling is walked as it comes.
    constexpr std::string_view PREFIX = "{\"event\":";
    std::string_view trimmed = payload;
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t' || trimmed.back() == '\n' ||
                                trimmed.back() == '\r'))
        trimmed.remove_suffix(1);
    const bool plain = trimmed.size() > PREFIX.size() + 1 && trimmed.starts_with(PREFIX) && trimmed.back() == '}';
    if (plain) {
        event = trimmed.substr(PREFIX.size(), trimmed.size() - PREFIX.size() - 1);
    } else {
        MemberSkim message(payload);
        if (!message.open() || !message.next(name, event) || name != "event" || !message.closed() ||
            !message.at_end())
            return std::nullopt;
    }
    MemberSkim members(event);
    if (!members.open())
        return std::nullopt;
    std::optional<std::string_view> kind, run_id, done, seq, schema;
    std::string_view value;
    while (members.next(name, value)) {
        std::optional<std::string_view>* slot = name == "kind"                ? &kind
                                                : name == "run_id"            ? &run_id
                                                : name == "done"              ? &done
                                                : name == "seq"               ? &seq
                                                : name == "ui_schema_version" ? &schema
                                                                              : nullptr;
        // Update flags make the event an update whatever its kind.
        if (name == "plan_updated" || name == "todo_updated")
            return std::nullopt;
        if (slot == nullptr)
            continue;
        if (slot->has_value())
            return std::nullopt;
        *slot = value;
    }
    if (!members.closed() || (plain && !members.at_end()) || kind != "\"bubble\"" || done != "true" || !run_id ||
        !seq)
        return std::nullopt;
    if (run_id->size() < 3 || run_id->front() != '"' || run_id->find('\\') != std::string_view::npos)
        return std::nullopt;
    const std::optional<std::int64_t> number = plain_count(*seq);
    if (!number || *number > after_seq)
        return std::nullopt;
    SseReplayCandidate out{.run_id = run_id->substr(1, run_id->size() - 2), .seq = *number};
    if (schema) {
        const std::optional<std::int64_t> version = plain_count(*schema);
        if (!version)
            return std::nullopt;
        out.schema = *version;
    }
    return out;
}

// --- Framing -------------------------------------------------------------------------

void SseFrameCutter::append(std::string_view bytes, std::size_t limit)
{
    if (buffered() + bytes.size() > limit)
        throw ApiStreamError("sse frame exceeds " + std::to_string(limit) + " bytes");
    // Consumed bytes go once they are at least half the buffer, so each byte
    // moves at most once on average.
    if (start_ > 0 && start_ * 2 >= buffer_.size()) {
        buffer_.erase(0, start_);
        scan_ -= start_;
        start_ = 0;
    }
    buffer_.append(bytes);
}

std::optional<std::string> SseFrameCutter::next_frame()
{
    std::optional<std::string_view> frame = next_frame_view();
    if (!frame)
        return std::nullopt;
    return std::string(*frame);
}

std::optional<std::string_view> SseFrameCutter::next_frame_view()
{
    // Every separator holds an LF; the first LF that begins LF LF, or that is
    // the second byte of CR LF CR LF, ends the frame. Whichever separator
    // begins first wins, and the scan meets them in that order.
    const std::size_t size = buffer_.size();
    for (std::size_t p = buffer_.find('\n', scan_); p != std::string::npos; p = buffer_.find('\n', p + 1)) {
        if (p + 1 >= size) {
            scan_ = p; // the next byte decides
            return std::nullopt;
        }
        if (buffer_[p + 1] == '\n') {
            const std::string_view frame = std::string_view(buffer_).substr(start_, p - start_);
            start_ = scan_ = p + 2;
            return frame;
        }
        if (buffer_[p + 1] == '\r' && p > start_ && buffer_[p - 1] == '\r') {
            if (p + 2 >= size) {
                scan_ = p;
                return std::nullopt;
            }
            if (buffer_[p + 2] == '\n') {
                converted_.assign(buffer_, start_, p - 1 - start_);
                start_ = scan_ = p + 3;
                crlf_to_lf(converted_);
                return std::string_view(converted_);
            }
        }
    }
    scan_ = size;
    return std::nullopt;
}

std::string_view SseFrameCutter::remainder() const noexcept
{
    return std::string_view(buffer_).substr(start_);
}

std::vector<json::object> sse_text_messages(std::string_view text, const SseReplayFilter* filter,
                                            std::int64_t after_seq)
{
    std::vector<json::object> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = common::strip_view(text.substr(at, end - at));
        at = end + 1;
        if (!line.starts_with("data:"))
            continue;
        std::string_view payload = common::strip_view(line.substr(5));
        if (payload.empty())
            continue;
        // Only ahead of the frame's first kept message: the consumer's state
        // that the filter reads is then the one the message would meet.
        if (filter != nullptr && *filter && out.empty()) {
            if (auto replay = sse_replay_candidate(payload, after_seq); replay && (*filter)(*replay))
                continue;
        }
        json::value value;
        try {
            value = common::loads(payload);
        } catch (const common::JsonDecodeError&) {
            api_logger()->debug("sse bad json: {}", common::cp_truncate(payload, 200));
            continue;
        }
        if (value.is_object())
            out.push_back(std::move(value.as_object()));
    }
    return out;
}

std::optional<json::value> sse_apply_message(json::object msg, const std::string& task_id)
{
    // A member counts when present and not null, false, 0, "", [] or {}.
    auto set = [&msg](std::string_view name) -> const json::value* {
        const json::value* v = msg.if_contains(name);
        return v != nullptr && common::py_truthy(*v) ? v : nullptr;
    };
    if (set("done") != nullptr) {
        if (set("evicted") != nullptr)
            throw tunnel::TaskEvictedError(task_id);
        if (const json::value* error = set("error")) {
            // Only the message travels on; an object without one stands as
            // its own JSON text.
            std::string message;
            if (const auto* object = error->if_object()) {
                const json::value* inner = object->if_contains("message");
                message = inner != nullptr ? common::py_str(*inner) : common::dumps(*error);
            } else {
                message = common::py_str(*error);
            }
            throw tunnel::RouterControlError(json::object{{"message", message}});
        }
        const json::value* reason = set("reason");
        const json::value* last_seq = set("last_seq");
        const json::value* ttl = set("gate_ttl_seconds");
        throw SseDoneError(task_id, reason != nullptr ? common::py_str(*reason) : std::string("done"),
                           last_seq != nullptr ? common::py_int(*last_seq) : 0,
                           ttl != nullptr ? to_real(*ttl) : 0.0);
    }
    if (set("resync") != nullptr) {
        const json::value* seq = set("seq");
        throw SseResyncRequested(task_id, seq != nullptr ? common::py_int(*seq) : 0);
    }
    json::value* event = msg.if_contains("event");
    if (event == nullptr || event->is_null())
        return std::nullopt;
    return std::move(*event);
}

// --- Stream ----------------------------------------------------------------------------

struct UiEventStream::State {
    enum class Phase { Idle, Streaming, Ended };

    std::shared_ptr<common::HttpClient> http;
    common::HttpRequest request;
    std::string task_id;
    std::int64_t after_seq = 0;
    SseReplayFilter replay_filter;

    Phase phase = Phase::Idle;
    std::optional<common::HttpStream> response;
    SseFrameCutter cutter;
    // Items of the frame being handed on, then what ends the stream after
    // them; `body_ended` once no more bytes will be read.
    std::deque<json::value> ready;
    std::exception_ptr ending;
    bool body_ended = false;

    ~State() { finish(); }

    // Closes the response, then writes the closing line, once per started
    // stream.
    void finish() noexcept
    {
        if (phase == Phase::Ended)
            return;
        const bool started = phase == Phase::Streaming;
        phase = Phase::Ended;
        if (response) {
            response->close();
            response.reset();
        }
        ready.clear();
        ending = nullptr;
        if (started) {
            try {
                api_logger()->debug("sse stream closed task={} after_seq={}", task_id, after_seq);
            } catch (...) {
                // Logging never ends anything.
            }
        }
    }

    enum class Source { Frame, Remainder, RemainderAfterFailure };

    // Hands the messages of `text` on: items into `ready`, the first error a
    // message raises into `ending` (the messages after it are dropped). In
    // the remainder after a transport failure only the stream's own endings
    // count; any other error there is dropped.
    void take_messages(std::string_view text, Source source)
    {
        try {
            for (auto& msg : sse_text_messages(text, &replay_filter, after_seq)) {
                if (auto item = sse_apply_message(std::move(msg), task_id))
                    ready.push_back(std::move(*item));
            }
        } catch (const SseDoneError&) {
            ending = std::current_exception();
        } catch (const SseResyncRequested&) {
            ending = std::current_exception();
        } catch (const tunnel::TaskEvictedError&) {
            ending = std::current_exception();
        } catch (const tunnel::RouterControlError&) {
            ending = std::current_exception();
        } catch (...) {
            if (source != Source::RemainderAfterFailure)
                ending = std::current_exception();
        }
    }

    void take_frame(std::string_view frame)
    {
        if (!common::is_valid_utf8(frame)) {
            ending = std::make_exception_ptr(
                std::invalid_argument("sse frame of task " + task_id + " is not valid UTF-8"));
            return;
        }
        take_messages(frame, Source::Frame);
    }

    // The bytes left when the body ended or broke: decoded leniently, as one
    // last frame.
    void take_remainder(Source source)
    {
        std::string_view rest = cutter.remainder();
        if (common::all_c_space(rest))
            return;
        std::string text = common::decode_utf8_replace(rest);
        crlf_to_lf(text);
        take_messages(text, source);
    }

    void transport_failed(const common::HttpError& error)
    {
        body_ended = true;
        take_remainder(Source::RemainderAfterFailure);
        if (!ending)
            ending = std::make_exception_ptr(ApiStreamError(error.what(), error.kind(), std::current_exception()));
    }

    asio::awaitable<void> open()
    {
        common::HttpRequest req = request;
        std::optional<common::HttpStream> opened;
        try {
            opened.emplace(co_await http->stream(std::move(req)));
        } catch (const common::HttpError& e) {
            transport_failed(e);
            co_return;
        }
        const int status = opened->status();
        if (status >= 400) {
            opened->close();
            throw ApiError(status, "events stream failed");
        }
        response = std::move(opened);
    }

    asio::awaitable<void> read_more()
    {
        std::string_view piece;
        try {
            piece = co_await response->read();
        } catch (const common::HttpError& e) {
            transport_failed(e);
            co_return;
        }
        if (piece.empty()) {
            body_ended = true;
            take_remainder(Source::Remainder);
            co_return;
        }
        cutter.append(piece);
    }
};

UiEventStream::UiEventStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
UiEventStream::UiEventStream(UiEventStream&&) noexcept = default;
UiEventStream& UiEventStream::operator=(UiEventStream&&) noexcept = default;
UiEventStream::~UiEventStream() = default;

const std::string& UiEventStream::task_id() const noexcept { return state_->task_id; }
std::int64_t UiEventStream::after_seq() const noexcept { return state_->after_seq; }

void UiEventStream::set_replay_filter(SseReplayFilter filter) { state_->replay_filter = std::move(filter); }

void UiEventStream::close() noexcept
{
    if (state_)
        state_->finish();
}

asio::awaitable<std::optional<json::value>> UiEventStream::next()
{
    State& s = *state_;
    if (s.phase == State::Phase::Ended)
        co_return std::nullopt;
    try {
        if (s.phase == State::Phase::Idle) {
            s.phase = State::Phase::Streaming;
            co_await s.open();
        }
        // Bounded by the body: every round hands on an item, ends, takes a
        // frame out of the buffer or reads more bytes.
        for (;;) {
            if (!s.ready.empty()) {
                json::value item = std::move(s.ready.front());
                s.ready.pop_front();
                co_return item;
            }
            if (s.ending) {
                std::exception_ptr ending = s.ending;
                s.finish();
                std::rethrow_exception(ending);
            }
            if (s.body_ended) {
                s.finish();
                co_return std::nullopt;
            }
            // A view into the cutter, read before its next append.
            if (auto frame = s.cutter.next_frame_view()) {
                s.take_frame(*frame);
                continue;
            }
            co_await s.read_more();
        }
    } catch (...) {
        s.finish();
        throw;
    }
}

UiEventStream ApiClient::stream_ui_events(const std::string& task_id, std::int64_t after_seq)
{
    common::check_safe_id(task_id, "task id");
    auto state = std::make_unique<UiEventStream::State>();
    state->http = http_;
    state->request.method = "GET";
    state->request.url = base_url_ + "/api/v1/chat/tasks/" + task_id + "/events/stream";
    state->request.query = {{"after_seq", std::to_string(after_seq)}};
    state->request.headers = headers();
    state->request.timeouts = options_.stream_timeouts;
    state->task_id = task_id;
    state->after_seq = after_seq;
    return UiEventStream(std::move(state));
}

} // namespace quorv_ai_agent_vyn::control
