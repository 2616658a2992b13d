// Notice of the machine waking from sleep: logind announces
// PrepareForSleep(false) on the system bus when it has resumed.
#pragma once

#include <functional>
#include <memory>

namespace plimo::desktop {

/// Calls `on_resume` on the GTK main thread each time logind reports that
/// the machine has resumed. Without a system bus (a container, a test
/// without one) it never calls; only signals from the owner of
/// org.freedesktop.login1 count. Stops when destroyed.
class ResumeWatch {
public:
    explicit ResumeWatch(std::function<void()> on_resume);
    ~ResumeWatch();
    ResumeWatch(const ResumeWatch&) = delete;
    ResumeWatch& operator=(const ResumeWatch&) = delete;

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace plimo::desktop
