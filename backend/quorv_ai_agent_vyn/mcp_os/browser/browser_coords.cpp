#include "quorv_ai_agent_vyn/mcp_os/browser/browser_coords.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorv_ai_agent_vyn::mcp_os::browser {

namespace {

// Toward zero, within int (NaN as 0).
long long whole(double v) noexcept
{
    if (std::isnan(v))
        return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<int>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<int>::max());
    return static_cast<long long>(std::trunc(std::clamp(v, lo, hi)));
}

int bounded_side(double value, int max, int min) noexcept
{
    return static_cast<int>(std::max<long long>(std::min<long long>(whole(value), max), min));
}

// Held to [0, last], then the nearest whole number with ties to even (the
// default rounding mode, which std::round does not follow).
int pixel_on_axis(double v, double last) noexcept
{
    if (std::isnan(v))
        v = 0.0;
    return static_cast<int>(std::nearbyint(std::clamp(v, 0.0, last)));
}

} // namespace

std::pair<int, int> clamp_viewport(double width, double height, int max_w, int max_h) noexcept
{
    return {bounded_side(width, max_w, VIEWPORT_MIN_W), bounded_side(height, max_h, VIEWPORT_MIN_H)};
}

std::pair<int, int> map_canvas_to_viewport(double client_x, double client_y, double canvas_css_w, double canvas_css_h,
                                           double viewport_w, double viewport_h) noexcept
{
    const double cw = std::isnan(canvas_css_w) ? 1.0 : std::max(canvas_css_w, 1.0);
    const double ch = std::isnan(canvas_css_h) ? 1.0 : std::max(canvas_css_h, 1.0);
    const double vw = static_cast<double>(std::max<long long>(whole(viewport_w), 1));
    const double vh = static_cast<double>(std::max<long long>(whole(viewport_h), 1));
    const double s = std::min(cw / vw, ch / vh);
    // Half the space the picture leaves free lies on each side.
    const double off_x = (cw - vw * s) / 2.0;
    const double off_y = (ch - vh * s) / 2.0;
    return {pixel_on_axis((client_x - off_x) / s, vw - 1), pixel_on_axis((client_y - off_y) / s, vh - 1)};
}

} // namespace quorv_ai_agent_vyn::mcp_os::browser
