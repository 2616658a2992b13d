// The dictation routes: a page opens a dictation, reads its event stream,
// asks it to start (which first fetches and loads the speech model when
// needed, with progress), posts 16 kHz float32 audio while the user speaks,
// receives partial transcripts a few times a second and ends with stop (the
// final transcript) or cancel.
//
//   POST /api/stt/start    {sid?, type?: "start", start?}  opens or restarts
//   POST /api/stt/audio    ?sid=  raw little-endian float32 samples
//   POST /api/stt/stop     ?sid= (else the body's sid)      the final text
//   POST /api/stt/cancel   ?sid= (else the body's sid)
//   GET  /api/stt/events   ?sid=  server-sent events, every one with id 0
//
// Everything runs on the application's event loop; decodes and the model's
// build run on the worker pool inside the speech service.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/web/http/app.hpp"

namespace quorv_ai_agent_vyn::stt {
class SttService;
}

namespace quorv_ai_agent_vyn::web {

class SttHub;

/// {"type": "download_progress", "percent": done × 100 / total cut to a whole
/// number (0 for total 0), "downloaded": done, "total": total}.
[[nodiscard]] boost::json::object stt_progress_event(std::int64_t done, std::int64_t total);

/// Adds the five dictation routes over `hub` and `service`. The application's
/// stop closes every dictation (SttHub::close_all).
void add_stt_routes(App& app, std::shared_ptr<SttHub> hub, std::shared_ptr<stt::SttService> service);

} // namespace quorv_ai_agent_vyn::web
