// Test-only: the pages the live view is tried on (one that records the DOM
// events the input produces, one that keeps repainting) and the size a JPEG
// frame declares.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"

namespace quorv_ai_agent_vyn::mcp_os::browser::testing {

/// Every mouse, wheel, key and input event of the page as one text in
/// `window.rec`, oldest first; `window.rec = []` starts afresh. The text
/// area has the focus, so keys and inserted text land in it; the form's one
/// field (at 100,500) records its submission. The page also
/// stamps each event with performance.now() + performance.timeOrigin in
/// `window.stamps`.
inline constexpr std::string_view RECORDING_PAGE = R"(<!DOCTYPE html><html><head><title>rec</title>
<style>html,body{margin:0;height:100%}textarea{position:absolute;left:600px;top:500px;width:200px;height:80px}
#f{position:absolute;left:100px;top:500px}#fi{width:200px;height:30px}</style>
</head><body><textarea id="t" autofocus></textarea><form id="f"><input id="fi" name="q"></form><script>
window.rec = []; window.stamps = [];
const r = (s) => { window.rec.push(s); window.stamps.push(performance.timeOrigin + performance.now()); };
for (const t of ['mousedown', 'mouseup', 'click', 'auxclick', 'contextmenu'])
  addEventListener(t, e => { r(t + ':' + e.button + ':' + e.buttons + ':' + e.clientX + ',' + e.clientY + ':' + e.detail);
                            if (t === 'contextmenu') e.preventDefault(); });
addEventListener('mousemove', e => r('mousemove:' + e.buttons + ':' + e.clientX + ',' + e.clientY));
// Not passive: Chromium holds a passive listener's wheel for the next
// animation frame, which a still headless page may never draw.
addEventListener('wheel', e => r('wheel:' + e.deltaX + ',' + e.deltaY + ':' + e.clientX + ',' + e.clientY), {passive: false});
const mods = e => (e.altKey ? 'A' : '') + (e.ctrlKey ? 'C' : '') + (e.metaKey ? 'M' : '') + (e.shiftKey ? 'S' : '');
addEventListener('keydown', e => r('keydown:' + e.key + ':' + e.code + ':' + e.keyCode + ':' + mods(e)));
addEventListener('keyup', e => r('keyup:' + e.key + ':' + mods(e)));
const ta = document.getElementById('t');
const fi = document.getElementById('fi');
for (const field of [ta, fi]) field.addEventListener('input', e => r('input:' + e.inputType + ':' + field.value));
document.getElementById('f').addEventListener('submit', e => { e.preventDefault(); r('submit:' + fi.value); });
ta.focus();
</script></body></html>)";

/// Repaints on every animation frame, so the screencast never runs dry.
inline constexpr std::string_view ANIMATED_PAGE = R"(<!DOCTYPE html><html><head><title>anim</title>
<style>html,body{margin:0;height:100%;background:#fff}#b{position:absolute;width:120px;height:120px;background:#c33}</style>
</head><body><div id="b"></div><p>Animated page for the live view.</p><script>
const b = document.getElementById('b'); let n = 0;
function step() { n++; b.style.left = (n * 7 % 1200) + 'px'; b.style.top = (n * 3 % 700) + 'px';
  b.style.background = 'hsl(' + (n * 5 % 360) + ',70%,50%)'; requestAnimationFrame(step); }
requestAnimationFrame(step);
</script></body></html>)";

/// Width and height from the first start-of-frame segment of a base64
/// JPEG; none when there is none.
inline std::optional<std::pair<int, int>> jpeg_size(std::string_view frame_b64)
{
    std::string bytes;
    try {
        bytes = common::base64_decode(frame_b64);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    std::size_t i = 2;
    while (i + 9 < bytes.size()) {
        if (at(i) != 0xFF) return std::nullopt;
        const unsigned marker = at(i + 1);
        const std::size_t length = (static_cast<std::size_t>(at(i + 2)) << 8) | at(i + 3);
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            const int h = (at(i + 5) << 8) | at(i + 6);
            const int w = (at(i + 7) << 8) | at(i + 8);
            return std::pair{w, h};
        }
        i += 2 + length;
    }
    return std::nullopt;
}

} // namespace quorv_ai_agent_vyn::mcp_os::browser::testing
