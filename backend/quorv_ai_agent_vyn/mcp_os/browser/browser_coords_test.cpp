/*
 * Table-driven checks of the viewport clamp and the canvas-to-viewport mapping. Rows share no
 * state, so their order does not matter. A mismatch does not stop the loop, and the streamed
 * inputs tell which row failed.
 */
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_coords.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace mb = quorv_ai_agent_vyn::mcp_os::browser;

namespace {

TEST(ClampViewport, HoldsEachSideWithinItsBounds)
{
    struct Case {
        double w, h;
        int max_w, max_h;
        std::pair<int, int> want;
    };
    // The last two rows guard the conversion to int: 2147483648 is one past its maximum and is
    // held there before the cut to 2400, while NaN counts as 0 and rises to 320.
    const Case cases[] = {
        {0, 0, 3840, 2400, {320, 240}},
        {-5, 100000, 3840, 2400, {320, 2400}},
        {5000, 3000, 3840, 2400, {3840, 2400}},
        {1280.9, 720.2, 3840, 2400, {1280, 720}},
        {319, 239, 3840, 2400, {320, 240}},
        // The minimum wins over a maximum below it.
        {1000, 1000, 100, 100, {320, 240}},
        {-2147483648.0, 2147483648.0, 3840, 2400, {320, 2400}},
        {std::nan(""), std::numeric_limits<double>::infinity(), 3840, 2400, {320, 2400}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mb::clamp_viewport(c.w, c.h, c.max_w, c.max_h), c.want) << c.w << "x" << c.h;
    // Without explicit maxima the default ones apply.
    EXPECT_EQ(mb::clamp_viewport(1600, 900), (std::pair{1600, 900}));
}

TEST(MapCanvasToViewport, UndoesTheContainDrawing)
{
    struct Case {
        double x, y, cw, ch, vw, vh;
        std::pair<int, int> want;
    };
    // With bands, an 800 by 600 canvas shows 1600 by 900 at scale min(0.5, 0.667) = 0.5, so y =
    // 300 gives (300 - 75) / 0.5 = 450.
    const Case cases[] = {
        // Same aspect ratio, scale 0.5, no bands.
        {400, 225, 800, 450, 1600, 900, {800, 450}},
        {1.25, 0, 800, 450, 1600, 900, {2, 0}}, // 2.5: the tie goes to 2
        {1.75, 0, 800, 450, 1600, 900, {4, 0}}, // 3.5: the tie goes to 4
        {800, 450, 800, 450, 1600, 900, {1599, 899}},
        {-20, -20, 800, 450, 1600, 900, {0, 0}},
        // Bands of 75 above and below.
        {400, 300, 800, 600, 1600, 900, {800, 450}},
        {400, 75, 800, 600, 1600, 900, {800, 0}},
        {400, 20, 800, 600, 1600, 900, {800, 0}},
        {400, 590, 800, 600, 1600, 900, {800, 899}},
        // Sides below 1 count as 1.
        {0.5, 0.5, 0, 0, 1600, 900, {800, 450}},
        {0.5, 0.5, -10, -10, 1600, 900, {800, 450}},
        {300, 200, 800, 600, 0, 0, {0, 0}},
        {1e300, -1e300, 800, 600, 1600, 900, {1599, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mb::map_canvas_to_viewport(c.x, c.y, c.cw, c.ch, c.vw, c.vh), c.want) << c.x << "," << c.y;
}

} // namespace
