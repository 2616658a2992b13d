/*
 * Builds a chat session and hands most of its work to component objects. create() is the way in:
 * the private constructor checks and normalizes the options, then wires the components to one
 * another. Background work goes through start_task, which keeps the session alive while the work
 * runs. The meta store is given in the options or built by store() under a mutex. The remaining
 * methods pass their arguments on to the live run, the event watch or the history.
 */
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"

#include <stdexcept>
#include <utility>

#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

namespace quorv_ai_agent_vyn::control {

namespace fs = std::filesystem;

namespace chat_controller_detail {

spdlog::logger& log()
{
    // Looked up once, on the first call; the static keeps the handle, so the reference handed out
    // stays valid for later callers.
    static const auto logger = common::get_logger("quorv_ai_agent_vyn.control.chat_controller");
    return *logger;
}

} // namespace chat_controller_detail

namespace {

// Runs inside the constructor's initializer list, because pool_ is a reference and cannot be bound
// before the pointer is known to be set.
common::WorkerPool& pool_of(const ChatControllerOptions& options)
{
    if (!options.executor || !options.pool)
        throw std::invalid_argument("ChatController: an executor and a worker pool are required");
    return *options.pool;
}

// fs::absolute reads the current directory, so a relative root is pinned here and a later
// directory change does not move it.
std::optional<fs::path> resolved_root(const std::optional<fs::path>& root)
{
    if (!root)
        return std::nullopt;
    return mcp_os::resolve_nonstrict(fs::absolute(*root));
}

// Takes the session by value so that the coroutine frame owns it while the task runs; if the task
// throws, destroying the frame releases it instead of the reset below.
boost::asio::awaitable<void> holding(std::shared_ptr<ChatController> self, boost::asio::awaitable<void> task)
{
    co_await std::move(task);
    self.reset();
}

} // namespace

std::shared_ptr<ChatController> ChatController::create(ChatControllerOptions options)
{
    return std::shared_ptr<ChatController>(new ChatController(std::move(options)));
}

// Members are initialized in the order the class declares them, not in this list's order. history_
// comes after watch_, which matters because watch_.echo() is called for it here.
ChatController::ChatController(ChatControllerOptions options)
    : executor_(options.executor),
      pool_(pool_of(options)),
      clock_(options.clock ? *options.clock : common::system_clock()),
      router_url_(std::move(options.router_url)),
      shared_(std::move(options.shared)),
      root_(resolved_root(options.root)),
      meta_store_(std::move(options.meta_store)),
      workspace_registry_id_(common::strip(options.workspace_registry_id)),
      history_(*this, std::move(options.scan_record_dir), run_, live_, watch_, watch_.echo())
{
}

ChatController::~ChatController() = default;

// shared_from_this() needs an owning shared_ptr, so a call from the constructor would throw
// std::bad_weak_ptr.
common::TaskPtr ChatController::start_task(boost::asio::awaitable<void> task, std::string_view name)
{
    return common::BackgroundTask::start(executor_, holding(shared_from_this(), std::move(task)), name);
}

MetaStorePtr ChatController::built_store() const
{
    std::lock_guard lock(meta_store_mutex_);
    return meta_store_;
}

MetaStorePtr ChatController::store()
{
    // Held through the build, so two threads that both find the field empty cannot make two
    // stores.
    std::lock_guard lock(meta_store_mutex_);
    if (meta_store_)
        return meta_store_;
    // A failed build (no room for ".plimo", a file in the way) throws and
    // leaves the field empty, so the next call tries again.
    auto built = std::make_shared<LocalMetaStore>(root_ ? *root_ : workspace_root());
    meta_store_ = built;
    return meta_store_;
}

// What the hub and the web layer ask of the components, handed on.

boost::asio::awaitable<boost::json::object> ChatController::peek_run_bubble(std::string run_id)
{
    return live_.subagent_view().peek_run_bubble(std::move(run_id));
}

boost::asio::awaitable<void> ChatController::open_subagent_view(std::string child_run_id)
{
    return live_.subagent_view().open_subagent_view(std::move(child_run_id));
}

boost::asio::awaitable<void> ChatController::close_subagent_view(std::string child_run_id)
{
    return live_.subagent_view().close_subagent_view(std::move(child_run_id));
}

void ChatController::set_ui_event_application(UiEventApplication application)
{
    watch_.set_ui_event_application(std::move(application));
}

boost::asio::awaitable<void> ChatController::adopt_active_run(std::string task_id, bool allow_awaiting)
{
    return watch_.adopt_active_run(std::move(task_id), allow_awaiting);
}

boost::json::object ChatController::history_envelope(const Rows& items, std::string_view task_id, std::size_t limit,
                                                     bool replace_older)
{
    return history_.history_envelope(items, task_id, limit, replace_older);
}

boost::asio::awaitable<boost::json::object> ChatController::take_older_history(std::size_t limit)
{
    return history_.take_older_history(limit);
}

boost::asio::awaitable<boost::json::object> ChatController::get_thinking_full(std::string task_id, std::string run_id,
                                                                              std::int64_t block_index)
{
    return history_.get_thinking_full(std::move(task_id), std::move(run_id), block_index);
}

boost::asio::awaitable<boost::json::object> ChatController::get_tool_full(std::string task_id, std::string run_id,
                                                                          std::string tool_call_id)
{
    return history_.get_tool_full(std::move(task_id), std::move(run_id), std::move(tool_call_id));
}

} // namespace quorv_ai_agent_vyn::control
