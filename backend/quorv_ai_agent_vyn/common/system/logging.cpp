/*
 * Holds the process-wide table of named loggers and decides their level, format and destination.
 * Each logger writes to one shared distributing sink that forwards to a single replaceable sink,
 * so output can be redirected without touching a logger. The configuring functions change the
 * registry under its mutex and then reapply format and levels to the loggers that exist, while
 * get_logger applies the same rules to a new one.
 */
#include "quorv_ai_agent_vyn/common/system/logging.hpp"

#include <mutex>
#include <unordered_map>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace quorv_ai_agent_vyn::common {

namespace {

// spdlog's own level names are lower case and say "warning" differently from
// the rest of the system's tooling; this flag prints the conventional names.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override
    {
        std::string_view name = level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }

    // spdlog copies a pattern formatter by cloning its custom flags; this one has no state, so a
    // new object is an equal copy.
    std::unique_ptr<custom_flag_formatter> clone() const override
    {
        return std::make_unique<LevelNameFlag>();
    }

private:
    static std::string_view level_name(spdlog::level::level_enum level)
    {
        // trace shares the name DEBUG. off and n_levels are not severities of a record and fall
        // through to NOTSET.
        switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        case spdlog::level::off:
        case spdlog::level::n_levels:
            break;
        }
        return "NOTSET";
    }
};

std::unique_ptr<spdlog::formatter> make_formatter()
{
    auto f = std::make_unique<spdlog::pattern_formatter>();
    // The flag has to be registered before set_pattern, which compiles the pattern at once and
    // looks up %* among the flags known by then.
    f->add_flag<LevelNameFlag>('*');
    f->set_pattern("%H:%M:%S %* %n %v");
    return f;
}

struct Registry {
    std::mutex mutex;
    // Every logger writes to `out` alone, for the process's whole life: a
    // logger's own sink list is read without a lock by whichever thread
    // logs, so it is never changed. Where the records go is `out`'s one
    // member, `sink`, which `out` swaps under its own lock.
    std::shared_ptr<spdlog::sinks::dist_sink_mt> out = std::make_shared<spdlog::sinks::dist_sink_mt>();
    spdlog::sink_ptr sink;
    spdlog::level::level_enum level = spdlog::level::info;
    bool bare = false;
    std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;

    // Full format at INFO is in force from the start, so a logger used before any configuring call
    // already works.
    Registry()
    {
        sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        sink->set_formatter(make_formatter());
        out->set_sinks({sink});
    }

    // Quiet loggers are only ever raised: at debug, http.client gets warn, while at err it stays
    // at err.
    spdlog::level::level_enum level_for(std::string_view name) const
    {
        for (std::string_view quiet : QUIET_LOGGERS) {
            if (name == quiet && level < spdlog::level::warn)
                return spdlog::level::warn;
        }
        return level;
    }

    void apply(spdlog::logger& logger) const
    {
        // Bare mode ignores both the configured level and the quiet list.
        logger.set_level(bare ? spdlog::level::warn : level_for(logger.name()));
    }

    void set_format()
    {
        // The format belongs to the sink, not to the loggers, so this must run again whenever bare
        // or sink changes.
        if (bare)
            sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
        else
            sink->set_formatter(make_formatter());
    }
};

Registry& registry()
{
    // A function-local static is built on first use, exactly once even with several threads, so
    // loggers may be fetched during static initialisation.
    static Registry r;
    return r;
}

} // namespace

std::shared_ptr<spdlog::logger> get_logger(std::string_view name)
{
    Registry& r = registry();
    // The lock spans lookup and insertion; otherwise two threads asking for a new name could each
    // make a logger.
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(std::string(name));
    if (it != r.loggers.end())
        return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(name), r.out);
    r.apply(*logger);
    r.loggers.emplace(std::string(name), logger);
    return logger;
}

void configure_logging(spdlog::level::level_enum level)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.level = level;
    r.bare = false;
    r.set_format();
    for (auto& [_, logger] : r.loggers)
        r.apply(*logger);
}

void configure_bare_logging()
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.bare = true;
    r.set_format();
    for (auto& [_, logger] : r.loggers)
        r.apply(*logger);
}

void set_log_sink_for_test(spdlog::sink_ptr sink)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // The formatter is set before the sink joins out, so no record passes through it in spdlog's
    // default layout. Level and bare mode carry over from the old sink.
    r.sink = std::move(sink);
    r.set_format();
    r.out->set_sinks({r.sink});
    for (auto& [_, logger] : r.loggers)
        r.apply(*logger);
}

} // namespace quorv_ai_agent_vyn::common
