// Declarations of the UI channel's classes that its headers name without
// using.
#pragma once

namespace quorv_ai_agent_vyn::web {
class BrowserRelay;
class SseClient;
class UiHub;
class UiSink;
struct WrittenMessage;
} // namespace quorv_ai_agent_vyn::web
