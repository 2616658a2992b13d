// Declarations of the toolkit's classes that headers name without using.
#pragma once

namespace quorv_ai_agent_vyn::common {
class CredentialStore;
class EventLoop;
class WorkerPool;
} // namespace quorv_ai_agent_vyn::common
