// Dictation's costs against their baselines, in the same run:
// - the real-time factor of 20 s and 45 s decodes through SttSession (the
//   copy on the loop, the hop to a worker and back) against the engine's C
//   interface called directly on the same samples and recognizer, with the
//   tests' tone model and their larger one, where the engine's own time
//   dominates;
// - the first build with its probe child against building in this process;
// - a 225 MB model download from the stand-in model hub against curl of the
//   same file to the same disk, both synced to it.
// Prints one line per figure: candidate, baseline, ratio. The test
// command's smoke run (PLIMO_BENCH_SMOKE=1) takes each road once: one round
// of each pair, 2 s decodes, a 1 MB download.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/dictation/stt.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
namespace common = quorv_ai_agent_vyn::common;
namespace stt = quorv_ai_agent_vyn::stt;

namespace {

// These three paths come from macros the build has to define. Test data holds the audio clips and
// one directory of model files per variant.
const fs::path TEST_DATA = PLIMO_STT_TEST_DATA;
const fs::path BACKEND = PLIMO_STT_BACKEND;
const fs::path STAND_INS = PLIMO_STAND_INS;
constexpr int FULL_RUNS = 5;

// Rounds per candidate and baseline pair. The download does not use it and sets its own count.
int runs()
{
    return bench_timing::smoke_run() ? 1 : FULL_RUNS;
}

std::vector<int> decode_seconds()
{
    if (bench_timing::smoke_run())
        return {2};
    return {20, 45};
}

// Reads a raw clip by its bare name, so "tones" opens tones.f32. Binary mode keeps the bytes as
// they are for the conversion to floats.
std::vector<float> audio(const std::string& name)
{
    std::ifstream in(TEST_DATA / (name + ".f32"), std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), {});
    return stt::bytes_to_float32(raw);
}

// Repeats the pattern until it is long enough, then cuts the surplus: a pattern of 3 samples for a
// need of 8 grows to 9 and is cut to 8. The pattern must hold at least one sample, because the
// loop ends only when the output grows.
std::vector<float> seconds_of(const std::vector<float>& pattern, int seconds)
{
    std::vector<float> out;
    while (out.size() < static_cast<std::size_t>(seconds) * stt::SAMPLE_RATE)
        out.insert(out.end(), pattern.begin(), pattern.end());
    out.resize(static_cast<std::size_t>(seconds) * stt::SAMPLE_RATE);
    return out;
}

void install(const fs::path& cache, const std::string& variant)
{
    ::setenv("PLIMO_CACHE_DIR", cache.c_str(), 1);
    // The directory is emptied first so that no file of the previous variant stays behind, and
    // because copy_file without an overwrite option fails on an existing target.
    fs::remove_all(stt::model_dir());
    fs::create_directories(stt::model_dir());
    for (std::string_view name : stt::MODEL_FILES)
        fs::copy_file(TEST_DATA / variant / std::string(name), stt::model_dir() / std::string(name));
}

// The engine is looked up in a directory beside the backend program, and that same program serves
// as the probe child.
stt::SttSettings settings()
{
    stt::SttSettings s;
    s.engine_dir = BACKEND.parent_path() / "sherpa-onnx";
    s.probe_program = BACKEND;
    return s;
}

// The ratio is candidate over baseline, so 0.0300 against 0.0250 prints 1.200 and a value above 1
// means the candidate is slower.
void line(const std::string& what, double candidate, double baseline)
{
    std::printf("%-44s %10.4f %10.4f  ratio %.3f\n", what.c_str(), candidate, baseline, candidate / baseline);
}

void real_time_factors(const fs::path& cache, common::EventLoop& loop, common::WorkerPool& pool)
{
    const std::vector<float> tones = audio("tones");
    for (const std::string variant : {"tone", "large"}) {
        install(cache, variant);
        // Each variant gets its own service, made after install() has put that variant's files in
        // place. Both sides of the comparison then decode with this service's recognizer.
        auto service = std::make_shared<stt::SttService>(settings(), pool);
        common::run_blocking_on_loop(loop, [&] { return service->initialize(stt::Progress{}); });
        for (int seconds : decode_seconds()) {
            const std::vector<float> samples = seconds_of(tones, seconds);
            auto session = std::make_shared<stt::SttSession>(service);
            session->push(samples);
            const auto times = bench_timing::interleaved_median_seconds(
                {[&] {
                     // The whole round runs from the loop, so the timing covers the copy, the hop
                     // to the worker and the way back. Clearing first keeps each round at one
                     // clip, the same samples the baseline decodes.
                     common::run_blocking_on_loop(loop, [&] {
                         session->clear();
                         session->push(samples);
                         return session->final_text();
                     });
                 },
                 [&] { (void)service->recognizer()->decode(samples); }},
                runs());
            // Dividing by the clip's length gives the real-time factor: 2 s of work on a 20 s clip
            // is 0.1. Both sides are divided alike, so the ratio is unaffected.
            line("RTF " + variant + " " + std::to_string(seconds) + " s: session vs C API", times[0] / seconds,
                 times[1] / seconds);
        }
    }
}

void first_build(const fs::path& cache, common::EventLoop& loop, common::WorkerPool& pool)
{
    install(cache, "large");
    const auto times = bench_timing::interleaved_median_seconds(
        {[&] {
             // A new service in every round, so that each one has a recognizer to build instead of
             // finding the last round's.
             auto service = std::make_shared<stt::SttService>(settings(), pool);
             common::run_blocking_on_loop(loop, [&] { return service->initialize(stt::Progress{}); });
         },
         [&] { (void)stt::build_recognizer_here(settings().engine_dir, stt::model_paths(), 4); }},
        runs());
    line("first build (large): with probe vs in process", times[0], times[1]);
}

// plimo-stand-ins serving `dir`; its hub address.
struct HubProgram {
    common::Process process;
    std::string url;

    explicit HubProgram(const fs::path& dir)
        : process(common::Process::spawn({.argv = {STAND_INS.string(), "--hub-dir", dir.string()},
                                          .err = common::Stdio::Inherit}))
    {
        std::string out;
        // The output can arrive in pieces, so it is collected and searched as a whole. The loop
        // gives up after 200 reads, 30 s without output, or the end of the pipe.
        for (int i = 0; i < 200 && out.find("ready\n") == std::string::npos; ++i) {
            pollfd p{.fd = process.stdout_fd(), .events = POLLIN, .revents = 0};
            if (::poll(&p, 1, 30000) <= 0) break;
            char chunk[512];
            const ssize_t n = ::read(process.stdout_fd(), chunk, sizeof chunk);
            if (n <= 0) break;
            out.append(chunk, static_cast<std::size_t>(n));
        }
        const std::size_t at = out.find("hub=");
        if (at == std::string::npos) throw std::runtime_error("plimo-stand-ins did not start: " + out);
        // Takes the text between "hub=" and the end of its line. With "hub=abc" at position 0 the
        // newline is at 7, so the length is 7 - 0 - 4 = 3 and the result is "abc".
        url = out.substr(at + 4, out.find('\n', at) - at - 4);
    }
    ~HubProgram()
    {
        // The signal goes to the child's whole process group, and the wait for its end is limited
        // to 10 s.
        process.kill_group(SIGTERM);
        (void)process.wait_for(std::chrono::seconds(10));
    }
};

void download(const fs::path& scratch, common::EventLoop& loop, common::WorkerPool& pool)
{
    const int model_mb = bench_timing::smoke_run() ? 1 : 225;
    const fs::path served = scratch / "hub";
    fs::create_directories(served);
    {
        // The inner block closes the model file, and so flushes it, before the hub program starts
        // serving the directory.
        std::ofstream model(served / "model.int8.onnx", std::ios::binary);
        std::string block(1 << 20, '\0');
        // The bytes run 7, 138, 13 and so on, modulo 256. As 131 is odd, each stretch of 256 bytes
        // holds every value once, so the file is not one long run of zeros.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
        for (int mb = 0; mb < model_mb; ++mb) model.write(block.data(), static_cast<std::streamsize>(block.size()));
        std::ofstream(served / "tokens.txt") << "a 0\n<blk> 1\n";
    }
    HubProgram hub(served);
    const fs::path cache = scratch / "cache";
    ::setenv("PLIMO_CACHE_DIR", cache.c_str(), 1);
    const auto times = bench_timing::interleaved_median_seconds(
        {[&] {
             // Without this the second round would find the first round's model in the cache. The
             // removal is inside the timed part, as the baseline's own removal is.
             fs::remove_all(cache);
             common::run_blocking_on_loop(loop, [&] {
                 return stt::ensure_model(stt::ModelSource{.repo_url = hub.url}, pool, stt::Progress{});
             });
         },
         [&] {
             fs::remove_all(scratch / "curl.bin");
             common::SpawnOptions o{.argv = {"curl", "-s", "-o", (scratch / "curl.bin").string(),
                                             hub.url + "/model.int8.onnx"}};
             (void)common::run(o, {.timeout = std::chrono::minutes(5)});
             // ensure_model syncs what it wrote; so does the baseline.
             common::SpawnOptions sync{.argv = {"sync", (scratch / "curl.bin").string()}};
             (void)common::run(sync, {.timeout = std::chrono::minutes(5)});
         }},
        bench_timing::smoke_run() ? 1 : 3);
    line(std::to_string(model_mb) + " MB download: ensure_model vs curl", times[0], times[1]);
}

} // namespace

int main()
{
    // mkdtemp writes the final name over the X characters, so this has to be a writable array, and
    // the path is taken from it only after the call.
    char pattern[] = "/tmp/plimo-stt-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path scratch = pattern;
    common::EventLoop loop;
    loop.start();
    common::WorkerPool pool(4);
    real_time_factors(scratch / "models", loop, pool);
    first_build(scratch / "models", loop, pool);
    download(scratch, loop, pool);
    // The loop's thread is joined while the pool still exists, and the scratch directory goes
    // last, when no work on the loop can still use it.
    loop.stop();
    loop.join();
    fs::remove_all(scratch);
    return 0;
}
