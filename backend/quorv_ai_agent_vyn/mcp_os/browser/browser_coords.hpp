// The live view's geometry: the bounds of a page viewport, and the viewport
// pixel under a point of the canvas on which the page draws a frame scaled
// to fit ("contain": aspect kept, centred, equal bands on two sides).
// Pure functions; callable from any thread.
#pragma once

#include <utility>

namespace quorv_ai_agent_vyn::mcp_os::browser {

inline constexpr int VIEWPORT_MIN_W = 320;
inline constexpr int VIEWPORT_MIN_H = 240;
inline constexpr int VIEWPORT_MAX_W = 3840;
inline constexpr int VIEWPORT_MAX_H = 2400;

/// Each side cut toward zero, held below its maximum, then raised to its
/// minimum (320 by 240), which wins over a maximum below it. Values beyond
/// the range of int are held at its ends first.
[[nodiscard]] std::pair<int, int> clamp_viewport(double width, double height, int max_w = VIEWPORT_MAX_W,
                                                 int max_h = VIEWPORT_MAX_H) noexcept;

/// The viewport pixel under the canvas point (`client_x`, `client_y`),
/// measured from the canvas's top-left corner: the drawing undone, the
/// result held inside the viewport, ties going to the even pixel. Canvas and
/// viewport sides below 1 count as 1; a point in a band or outside the
/// canvas lands on the viewport's edge.
[[nodiscard]] std::pair<int, int> map_canvas_to_viewport(double client_x, double client_y, double canvas_css_w,
                                                         double canvas_css_h, double viewport_w,
                                                         double viewport_h) noexcept;

} // namespace quorv_ai_agent_vyn::mcp_os::browser
