// A 1 MB answer streamed in 20-byte pieces through the bubble model
// (append_text_segment, which every text delta of a live run goes through),
// against appending the same pieces to a string in the same run. Prints the
// time per piece over the first and the last tenth of the stream (flat when
// the join looks only at the piece and the end of the text) and the total
// beside the baseline, and two appends per piece (the model's floor) beside
// the same baseline.
//
// Usage: vyn_bubble_stream_bench [answer bytes]   (default 1000000)
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "quorv_ai_agent_vyn/control/bubbles/bubble_builder.hpp"

#include "timing.hpp"

namespace {

namespace ctl = quorv_ai_agent_vyn::control;

constexpr std::size_t PIECE = 20;
// Each pass takes milliseconds: enough passes that the median stands still
// on a busy machine.
constexpr int RUNS = 21;

/// Pieces of answer text: words, sentences and paragraph breaks.
std::vector<std::string> pieces(std::size_t total)
{
    static const char* words[] = {"the ", "answer ", "streams ", "in ", "small ", "pieces ", "über ", "файл. ",
                                  "\n\n", "code ", "and ", "text "};
    std::string text;
    for (std::size_t i = 0; text.size() < total; ++i)
        text += words[(i * 7 + i / 13) % 12];
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size(); at += PIECE)
        out.push_back(text.substr(at, PIECE));
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    // Large buffers from the heap and kept there between runs: the repeated
    // runs then reuse memory already paged in, so the figures show the join,
    // not the first touch of fresh pages (which costs the baseline the same).
    ::mallopt(M_MMAP_THRESHOLD, 256 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 512 << 20);
    const std::size_t total = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 1000000;
    const std::vector<std::string> stream = pieces(total);
    const std::size_t tenth = stream.size() / 10;
    using clock = std::chrono::steady_clock;

    // One pass over the stream through `add`: the time per piece over the
    // first and the last tenth, and the whole.
    struct Pass {
        double first = 0;
        double last = 0;
    };
    auto timed = [&](Pass& pass, const std::function<void(const std::string&)>& add) {
        const auto t0 = clock::now();
        auto t_first = t0;
        auto t_last = t0;
        for (std::size_t i = 0; i < stream.size(); ++i) {
            if (i == tenth)
                t_first = clock::now();
            if (i == stream.size() - tenth)
                t_last = clock::now();
            add(stream[i]);
        }
        const auto t_end = clock::now();
        pass.first = std::chrono::duration<double>(t_first - t0).count() / static_cast<double>(tenth);
        pass.last = std::chrono::duration<double>(t_end - t_last).count() / static_cast<double>(tenth);
    };
    // The three take turns, one pass of each per round (their figures are
    // fractions of a millisecond, so a change in the machine's load between
    // blocks of runs would move the ratios).
    Pass model;
    Pass plain;  // a growing string pays for fresh pages too: no cost of the join
    Pass twice;
    const std::vector<double> medians = bench_timing::interleaved_median_seconds(
        {
            [&] {
                ctl::AiBubbleState state;
                timed(model, [&](const std::string& piece) { ctl::append_text_segment(state, piece); });
                if (state.content.size() < total / 2)
                    std::printf("unexpected: %zu bytes joined\n", state.content.size());
            },
            [&] {
                std::string text;
                timed(plain, [&](const std::string& piece) { text += piece; });
                if (text.size() < total)
                    std::printf("unexpected\n");
            },
            // For reference: the model keeps each piece twice (the open
            // segment and the whole answer), so two appends per piece are
            // its floor.
            [&] {
                std::string text;
                std::string segment;
                timed(twice, [&](const std::string& piece) {
                    segment += piece;
                    text += piece;
                });
                if (text.size() + segment.size() < total)
                    std::printf("unexpected\n");
            },
        },
        RUNS);
    const double ours = medians[0];
    const double base = medians[1];
    const double base2 = medians[2];
    std::printf("answer %zu bytes in %zu pieces of %zu bytes\n", total, stream.size(), PIECE);
    std::printf("  per piece, first tenth  %9.1f ns   last tenth %9.1f ns   ratio %6.2f\n", model.first * 1e9,
                model.last * 1e9, model.last / model.first);
    std::printf("  string appends, first   %9.1f ns   last tenth %9.1f ns   ratio %6.2f\n", plain.first * 1e9,
                plain.last * 1e9, plain.last / plain.first);
    std::printf("  whole stream            %9.3f ms   string appends %9.3f ms   ratio %6.2f\n", ours * 1e3,
                base * 1e3, ours / base);
    std::printf("  two appends per piece   %9.3f ms   string appends %9.3f ms   ratio %6.2f\n", base2 * 1e3,
                base * 1e3, base2 / base);
    return 0;
}
