/*
 * Turns recorded audio samples into text with the sherpa-onnx library, which is loaded at run
 * time, and fetches the model files it needs on first use. SttSession keeps the newest samples in
 * a ring and hands copies to SttService, which makes sure that model and recognizer exist before
 * it queues the decode on the worker pool. Building goes in a fixed order: download, load the
 * library, try the model in a child process, then build it in this process. Coroutines coordinate
 * the steps, while disk writes, the build and decoding run as pool jobs. Download and build each
 * sit behind an async mutex with a second check after the lock, so concurrent callers share one
 * result.
 */
#include "quorv_ai_agent_vyn/dictation/stt.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>
#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/net/http_client.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/system/shared_library.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/common/net/url_check.hpp"
#include "quorv_ai_agent_vyn/paths/paths.hpp"
#include "quorv_ai_agent_vyn/dictation/stt_engine_api.hpp"

namespace quorv_ai_agent_vyn::stt {

namespace fs = std::filesystem;
namespace api = engine_api;

namespace {

const std::shared_ptr<spdlog::logger>& stt_log()
{
    static const auto logger = common::get_logger("quorv_ai_agent_vyn.stt");
    return logger;
}

// Unset and empty variables both come back as an empty string, so callers treat them alike. The
// name is copied into a std::string because getenv needs a terminating zero, which a string_view
// doesn't promise.
std::string env_text(std::string_view name)
{
    const char* v = std::getenv(std::string(name).c_str());
    return v == nullptr ? std::string() : std::string(v);
}

// An unset or empty variable gives the fallback unchecked. Text that can't be parsed, infinities,
// NaN and negative numbers raise SttSettingsError with the variable's name and value; zero passes
// just where zero_allowed is set, as it is for the partial interval but not for the two window
// lengths.
double env_number(std::string_view name, double fallback, bool zero_allowed)
{
    const std::string raw = env_text(name);
    if (raw.empty()) return fallback;
    double value = 0;
    try {
        value = common::py_float(boost::json::value(raw));
    } catch (const std::exception& e) {
        throw SttSettingsError(std::string(name) + "=" + common::py_repr(raw) + ": " + e.what());
    }
    if (!std::isfinite(value) || value < 0 || (value == 0 && !zero_allowed))
        throw SttSettingsError(std::string(name) + "=" + common::py_repr(raw) + ": must be a finite positive number");
    return value;
}

// The error_code overload turns a failed lookup into false instead of an exception, so an
// unreadable path counts as absent.
bool regular_file(const fs::path& p)
{
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Reads the Linux link to the current executable. Failure gives an empty path rather than an
// exception.
fs::path running_program()
{
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self;
}

// ---- download ---------------------------------------------------------------

std::string random_suffix()
{
    static constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::string out;
    for (int i = 0; i < 8; ++i) out += ALPHABET[device() % ALPHABET.size()];
    return out;
}

// The hidden file one download writes into; removed when the guard ends
// unless it was renamed to its final name first.
struct TemporaryFile {
    // An empty path disarms the guard; ensure_model clears it once the rename is done.
    fs::path path;
    ~TemporaryFile()
    {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// Creates and closes an empty file, which reserves the name; download_file opens it again later.
// The file sits in the destination's own directory so that the later rename stays on one
// filesystem and replaces the name in a single step.
fs::path create_temporary(const fs::path& dir, std::string_view name)
{
    for (int attempt = 0;; ++attempt) {
        fs::path tmp = dir / ("." + std::string(name) + "." + random_suffix());
        // O_EXCL makes an existing name fail with EEXIST instead of reusing that file, and mode
        // 0600 keeps the partial download private to its owner.
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            ::close(fd);
            return tmp;
        }
        // Only a name collision is worth another suffix; other errors, such as a full disk, are
        // thrown at once. Attempts count from 0, so the eighteenth collision (attempt 17) ends the
        // loop.
        if (errno != EEXIST || attempt > 16)
            throw fs::filesystem_error("create temporary file", tmp, std::error_code(errno, std::generic_category()));
    }
}

// A rename lives in the directory's data, so syncing the file alone doesn't make its new name
// durable. ensure_model calls this right after each rename.
void sync_directory(const fs::path& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw fs::filesystem_error("open directory", dir, std::error_code(errno, std::generic_category()));
    const int rc = ::fsync(fd);
    // Kept before close, which may overwrite errno.
    const int saved = errno;
    ::close(fd);
    if (rc != 0) throw fs::filesystem_error("sync directory", dir, std::error_code(saved, std::generic_category()));
}

// Closes the descriptor with its last owner. The pool jobs of one download share it through a
// shared_ptr, so the descriptor stays open as long as a job still holds it.
struct OpenFile {
    int fd = -1;
    ~OpenFile()
    {
        if (fd >= 0) ::close(fd);
    }
};

// Yields 0 for a missing, blank, malformed or negative header, so listeners must read a total of 0
// as unknown rather than as an empty file.
std::int64_t content_length(const common::HttpHeaders& headers)
{
    const std::optional<std::string> raw = headers.get("content-length");
    if (!raw || common::strip(*raw).empty()) return 0;
    try {
        return std::max<std::int64_t>(0, common::py_int_from_str(*raw));
    } catch (const std::exception&) {
        return 0;
    }
}

// Does nothing without a listener. The callback is awaited, so a slow listener delays the next
// read of the download.
asio::awaitable<void> report(const Progress& progress, std::int64_t done, std::int64_t total)
{
    if (!progress) co_return;
    std::exception_ptr failure = co_await common::caught(progress(done, total));
    // An ordinary failure of the listener never stops the download; its
    // cancellation (caught lets that through) does.
    if (failure) stt_log()->debug("stt download progress callback failed: {}", common::error_text(failure));
}

// Streams url into dest, which must already exist because the open has no O_CREAT. source and
// progress are references, which holds because ensure_model awaits this coroutine while both live
// in its own frame. Progress counts bytes of this one file and starts again from 0 for the next.
asio::awaitable<void> download_file(std::string url, fs::path dest, const ModelSource& source,
                                    common::WorkerPool& pool, const Progress& progress)
{
    using namespace std::chrono_literals;
    common::HttpClientOptions options;
    options.timeouts = common::HttpTimeouts{.connect = 15s, .write = 600s, .read = 600s, .pool = 600s};
    options.tls.extra_ca_file = source.extra_ca_file;
    common::HttpClient client(co_await asio::this_coro::executor, std::move(options));
    common::HttpStream stream = co_await client.stream(common::HttpRequest{.url = url});
    if (stream.status() < 200 || stream.status() > 299) {
        common::HttpResponse head{.status = stream.status(), .reason = stream.reason(), .headers = stream.headers(),
                                  .body = {}, .url = stream.url()};
        head.raise_for_status();
    }
    const std::int64_t total = content_length(stream.headers());
    std::int64_t done = 0;
    auto file = std::make_shared<OpenFile>();
    auto open_dest = [dest, file] {
        file->fd = ::open(dest.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
        if (file->fd < 0)
            throw fs::filesystem_error("open for writing", dest, std::error_code(errno, std::generic_category()));
    };
    co_await common::run_on_pool(pool, std::move(open_dest));
    std::string chunk;
    // Twice the threshold leaves room for the piece that crosses it: a buffer just below
    // DOWNLOAD_CHUNK_BYTES can take another piece of up to that size without reallocating.
    chunk.reserve(DOWNLOAD_CHUNK_BYTES * 2);
    // Writes go to the pool: a slow disk must not stall the loop that serves
    // every tab.
    auto flush = [&]() -> asio::awaitable<void> {
        if (chunk.empty()) co_return;
        // The pending bytes move into a buffer that the job co-owns, so the write doesn't depend
        // on chunk, which is empty again for the next pieces.
        auto data = std::make_shared<std::string>(std::exchange(chunk, {}));
        chunk.reserve(DOWNLOAD_CHUNK_BYTES * 2);
        auto write = [file, data, dest] { common::write_all_fd(file->fd, *data, dest); };
        co_await common::run_on_pool(pool, std::move(write));
        // Counted after the write has succeeded, so reported progress means bytes handed to the
        // file, not bytes received.
        done += static_cast<std::int64_t>(data->size());
        co_await report(progress, done, total);
    };
    for (;;) {
        std::string_view piece = co_await stream.read();
        if (piece.empty()) break;
        chunk.append(piece);
        if (chunk.size() >= DOWNLOAD_CHUNK_BYTES) co_await flush();
    }
    // Writes the remainder below the threshold; with nothing left, flush returns without a write
    // or a report.
    co_await flush();
    // Synced before its rename: a power cut must never leave an empty or
    // partial file under the final name, which would count as present.
    auto finish = [file, dest] {
        // If the sync fails, the descriptor stays in file and OpenFile closes it. On success the
        // exchange leaves -1 behind, so it isn't closed a second time.
        if (::fsync(file->fd) != 0)
            throw fs::filesystem_error("sync", dest, std::error_code(errno, std::generic_category()));
        ::close(std::exchange(file->fd, -1));
    };
    co_await common::run_on_pool(pool, std::move(finish));
    stream.close();
    client.close();
}

// One lock for the whole process, because every service writes to the same model directory.
common::AsyncMutex& download_lock()
{
    static common::AsyncMutex lock;
    return lock;
}

bool all_present(const ModelPaths& paths)
{
    return regular_file(paths.model) && regular_file(paths.tokens);
}

} // namespace

// Starts from the defaults in SttSettings and overrides just the values whose variables are set. A
// bad value throws instead of falling back, so a typing mistake surfaces at once.
SttSettings read_settings()
{
    SttSettings s;
    if (const std::string raw = env_text(NUM_THREADS_ENV); !raw.empty()) {
        try {
            s.num_threads = common::py_int_from_str(raw);
        } catch (const std::exception& e) {
            throw SttSettingsError(std::string(NUM_THREADS_ENV) + "=" + common::py_repr(raw) + ": " + e.what());
        }
        if (s.num_threads < 1 || s.num_threads > 1024)
            throw SttSettingsError(std::string(NUM_THREADS_ENV) + "=" + common::py_repr(raw) +
                                   ": must be a whole number from 1 to 1024");
    }
    s.partial_interval = env_number(PARTIAL_INTERVAL_ENV, s.partial_interval, true);
    s.partial_window_seconds = env_number(PARTIAL_WINDOW_ENV, s.partial_window_seconds, false);
    s.final_window_seconds = env_number(FINAL_WINDOW_ENV, s.final_window_seconds, false);
    // Stripped before the test, so a value of blanks counts as unset.
    if (const std::string raw = common::strip(env_text(MODEL_REPO_URL_ENV)); !raw.empty()) {
        // The model is loaded into native code and has no checksum: only a
        // channel nobody can tamper with on the way may carry it.
        if (!common::url_may_carry_secret(raw))
            throw SttSettingsError(std::string(MODEL_REPO_URL_ENV) + "=" + common::py_repr(raw) +
                                   ": must be an https address (or http to this machine)");
        // ensure_model puts its own slash before each file name. A value ending in "/repo//" is
        // cut to "/repo" and then joined as "/repo/" plus the name, without doubled slashes.
        std::string_view url = raw;
        while (!url.empty() && url.back() == '/') url.remove_suffix(1);
        s.model_repo_url = std::string(url);
    }
    if (const std::string raw = env_text(ENGINE_DIR_ENV); !raw.empty()) s.engine_dir = raw;
    return s;
}

// Converts a duration to a sample count and drops the fraction: 1.5 s gives one and a half times
// SAMPLE_RATE. A positive duration shorter than one sample therefore gives 0, which makes a
// session keep no audio.
std::size_t window_samples(double seconds) noexcept
{
    const double n = seconds * SAMPLE_RATE;
    // Written as a negated comparison so that NaN, which fails every ordering test, also ends up
    // at 0.
    if (!(n > 0)) return 0;
    // Converting a double that doesn't fit the integer type is undefined behaviour, so huge
    // windows are capped before the cast.
    if (n > 1e12) return static_cast<std::size_t>(1e12);
    return static_cast<std::size_t>(n);
}

fs::path model_dir()
{
    return paths::cache_dir() / fs::path(std::string(MODEL_DIR_NAME));
}

ModelPaths model_paths()
{
    const fs::path dir = model_dir();
    return ModelPaths{.model = dir / std::string(MODEL_FILES[0]), .tokens = dir / std::string(MODEL_FILES[1])};
}

bool is_model_present()
{
    return all_present(model_paths());
}

std::string model_download_size_hint()
{
    return "~225 MB (model.int8.onnx)";
}

// Returns at once when both files are there. Otherwise each missing file goes through create,
// download, sync, rename and directory sync before the next begins. An exception leaves files
// already installed in place, and a later call goes on from there.
asio::awaitable<void> ensure_model(ModelSource source, common::WorkerPool& pool, Progress progress)
{
    const ModelPaths paths = model_paths();
    if (all_present(paths)) co_return;
    common::AsyncMutex::Guard guard = co_await download_lock().lock();
    // Another caller may have finished the download while this one waited for the lock.
    if (all_present(paths)) co_return;
    const fs::path dir = paths.model.parent_path();
    auto make_dir = [dir] { paths::create_private_directories(dir); };
    co_await common::run_on_pool(pool, std::move(make_dir));
    stt_log()->info("downloading STT model -> {} ({})", dir.string(), model_download_size_hint());
    for (std::string_view name : MODEL_FILES) {
        const fs::path dest = dir / std::string(name);
        // Keeps a file that an earlier, interrupted run completed, so just the missing one is
        // fetched.
        if (regular_file(dest)) continue;
        auto create = [dir, name] { return create_temporary(dir, name); };
        TemporaryFile tmp{co_await common::run_on_pool(pool, std::move(create))};
        co_await download_file(source.repo_url + "/" + std::string(name), tmp.path, source, pool, progress);
        auto install = [from = tmp.path, dest, dir] {
            fs::rename(from, dest);
            sync_directory(dir);
        };
        co_await common::run_on_pool(pool, std::move(install));
        // The temporary name no longer exists after the rename, so the guard has nothing left to
        // remove.
        tmp.path.clear();
    }
    stt_log()->info("STT model ready");
}

// ---- engine -----------------------------------------------------------------

struct Recognizer::Engine {
    // Loading problems are stored in failure instead of thrown. The version function is called
    // just when lib reports no failure, since its pointer could otherwise be null. A version other
    // than ENGINE_VERSION also counts as failure, because the structs in engine_api have to match
    // the library's memory layout exactly.
    explicit Engine(const fs::path& library) : lib(library.c_str())
    {
        lib.resolve("SherpaOnnxGetVersionStr", version);
        lib.resolve("SherpaOnnxCreateOfflineRecognizer", create);
        lib.resolve("SherpaOnnxDestroyOfflineRecognizer", destroy);
        lib.resolve("SherpaOnnxCreateOfflineStream", create_stream);
        lib.resolve("SherpaOnnxDestroyOfflineStream", destroy_stream);
        lib.resolve("SherpaOnnxAcceptWaveformOffline", accept_waveform);
        lib.resolve("SherpaOnnxDecodeOfflineStream", decode_stream);
        lib.resolve("SherpaOnnxGetOfflineStreamResult", result);
        lib.resolve("SherpaOnnxDestroyOfflineRecognizerResult", destroy_result);
        failure = lib.failure();
        if (failure.empty()) {
            const char* v = version();
            const std::string_view got = v == nullptr ? std::string_view() : std::string_view(v);
            if (got != ENGINE_VERSION)
                failure = library.string() + " is version " + std::string(got) + ", not " + std::string(ENGINE_VERSION);
        }
    }

    common::SharedLibrary lib;
    // Empty means the engine can be used; the function pointers must not be called otherwise.
    std::string failure;
    // decltype takes each pointer type from the declaration without evaluating it, so the types
    // follow engine_api and these lines create no link-time dependency on the library.
    decltype(&api::SherpaOnnxGetVersionStr) version = nullptr;
    decltype(&api::SherpaOnnxCreateOfflineRecognizer) create = nullptr;
    decltype(&api::SherpaOnnxDestroyOfflineRecognizer) destroy = nullptr;
    decltype(&api::SherpaOnnxCreateOfflineStream) create_stream = nullptr;
    decltype(&api::SherpaOnnxDestroyOfflineStream) destroy_stream = nullptr;
    decltype(&api::SherpaOnnxAcceptWaveformOffline) accept_waveform = nullptr;
    decltype(&api::SherpaOnnxDecodeOfflineStream) decode_stream = nullptr;
    decltype(&api::SherpaOnnxGetOfflineStreamResult) result = nullptr;
    decltype(&api::SherpaOnnxDestroyOfflineRecognizerResult) destroy_result = nullptr;
};

namespace {

// One load per library path for the life of the process (a library is never
// unloaded: recognizers and their threads may still use it).
const Recognizer::Engine& load_engine(const fs::path& engine_dir)
{
    static std::mutex mutex;
    static std::map<fs::path, std::unique_ptr<Recognizer::Engine>> engines;
    const fs::path library = engine_dir / std::string(ENGINE_LIBRARY);
    std::lock_guard lock(mutex);
    // Creates an empty slot on first use. An Engine that failed to load is stored too, so later
    // calls see the same failure without another attempt. The mutex is held during loading, which
    // keeps two threads from loading one path twice.
    auto& slot = engines[library];
    if (!slot) slot = std::make_unique<Recognizer::Engine>(library);
    return *slot;
}

// Gate for building: the exact cause goes to the debug log, while the caller gets a general
// message. engine_failure returns the stored cause instead, without throwing.
const Recognizer::Engine& usable_engine(const fs::path& engine_dir)
{
    const Recognizer::Engine& engine = load_engine(engine_dir);
    if (!engine.failure.empty()) {
        stt_log()->debug("sherpa-onnx unavailable: {}", engine.failure);
        throw SttUnavailableError("sherpa-onnx is not available in this build");
    }
    return engine;
}

} // namespace

Recognizer::~Recognizer()
{
    if (handle_ != nullptr) engine_.destroy(static_cast<const api::SherpaOnnxOfflineRecognizer*>(handle_));
}

// Each call uses a stream of its own on the shared recognizer and destroys it on the way out, also
// when an exception passes. The order is fixed: feed the samples, decode, then fetch the result.
std::string Recognizer::decode(std::span<const float> samples) const
{
    const auto* recognizer = static_cast<const api::SherpaOnnxOfflineRecognizer*>(handle_);
    const api::SherpaOnnxOfflineStream* stream = engine_.create_stream(recognizer);
    if (stream == nullptr) throw std::runtime_error("sherpa-onnx could not create a stream");
    struct StreamGuard {
        const Engine& engine;
        const api::SherpaOnnxOfflineStream* stream;
        ~StreamGuard() { engine.destroy_stream(stream); }
    } stream_guard{engine_, stream};
    // The engine takes the length as a signed 32-bit number, so longer input is cut to 2147483647
    // samples instead of wrapping to a negative count.
    const std::size_t n = std::min<std::size_t>(samples.size(), 0x7fffffff);
    engine_.accept_waveform(stream, SAMPLE_RATE, samples.data(), static_cast<std::int32_t>(n));
    engine_.decode_stream(recognizer, stream);
    const api::SherpaOnnxOfflineRecognizerResult* result = engine_.result(stream);
    std::string text;
    if (result != nullptr) {
        // The text is copied because the result's memory goes away in the next step. A null result
        // or null text gives an empty string.
        if (result->text != nullptr) text = result->text;
        engine_.destroy_result(result);
    }
    return common::strip(text);
}

std::string engine_failure(const fs::path& engine_dir)
{
    return load_engine(engine_dir).failure;
}

// An explicit setting wins; otherwise the engine is looked for in a sherpa-onnx directory beside
// the running program.
fs::path engine_dir_of(const SttSettings& settings)
{
    if (!settings.engine_dir.empty()) return settings.engine_dir;
    return running_program().parent_path() / "sherpa-onnx";
}

// Builds in the calling process, where a damaged model may end that process. The service therefore
// runs probe_build first, and the probe child calls this function itself.
std::shared_ptr<const Recognizer> build_recognizer_here(const fs::path& engine_dir, const ModelPaths& paths,
                                                        std::int64_t num_threads)
{
    const Recognizer::Engine& engine = usable_engine(engine_dir);
    if (!all_present(paths)) throw SttUnavailableError("STT model files missing");
    // The config holds bare pointers into these strings, so they must stay alive and unchanged
    // until create returns.
    const std::string model = paths.model.string();
    const std::string tokens = paths.tokens.string();
    api::SherpaOnnxOfflineRecognizerConfig config;
    // Every field not set below must read as zero or null, since the C struct has no defaults of
    // its own.
    std::memset(&config, 0, sizeof config);
    config.feat_config.sample_rate = SAMPLE_RATE;
    config.feat_config.feature_dim = FEATURE_DIM;
    config.model_config.nemo_ctc.model = model.c_str();
    config.model_config.tokens = tokens.c_str();
    config.model_config.num_threads = static_cast<std::int32_t>(num_threads);
    config.model_config.provider = "cpu";
    config.model_config.debug = 0;
    config.decoding_method = "greedy_search";
    const api::SherpaOnnxOfflineRecognizer* handle = engine.create(&config);
    if (handle == nullptr) throw std::runtime_error("sherpa-onnx could not build the recognizer from " + model);
    return std::make_shared<const Recognizer>(engine, handle);
}

// The child's side of probe_build. The four arguments must keep the order in which probe_build
// lists them after PROBE_COMMAND. Success prints "ok" and returns 0; an exception puts its message
// on stderr, where the parent looks first for the reason, and returns 1.
int run_probe(const std::vector<std::string>& args)
{
    try {
        if (args.size() != 4) throw std::invalid_argument("usage: " + std::string(PROBE_COMMAND) +
                                                          " ENGINE_DIR MODEL TOKENS THREADS");
        const auto recognizer = build_recognizer_here(
            args[0], ModelPaths{.model = args[1], .tokens = args[2]}, common::py_int_from_str(args[3]));
        // One second of zeros, so the check covers a full decode as well as loading.
        const std::vector<float> silence(SAMPLE_RATE, 0.0f);
        (void)recognizer->decode(silence);
        std::cout << "ok" << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    }
}

namespace {

// The child's last line of its own: a sanitizer runtime's lines ("==PID==")
// that a checking build appends at exit are passed over.
std::string last_line(std::string_view text)
{
    // With "load failed", then "==12==ERROR" and a blank line, the blank goes first, the "==" line
    // is skipped and "load failed" is returned. Text without a usable line gives an empty string.
    std::string_view rest = common::rstrip_view(text);
    while (!rest.empty()) {
        const std::size_t cut = rest.find_last_of('\n');
        const std::string line = common::strip(cut == std::string_view::npos ? rest : rest.substr(cut + 1));
        if (!line.empty() && !line.starts_with("==")) return line;
        if (cut == std::string_view::npos) break;
        rest = common::rstrip_view(rest.substr(0, cut));
    }
    return {};
}

// Builds the recognizer in a child first: the engine ends its process on
// some damaged model and token files, and a present model is never replaced,
// so a failure here must cost a child, not the backend.
void probe_build(const SttSettings& settings, const fs::path& engine_dir, const ModelPaths& paths)
{
    fs::path program = settings.probe_program.empty() ? running_program() : settings.probe_program;
    common::SpawnOptions options;
    options.argv = {program.string(),       std::string(PROBE_COMMAND), engine_dir.string(),
                    paths.model.string(),   paths.tokens.string(),      std::to_string(settings.num_threads)};
    common::RunLimits limits;
    limits.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(settings.probe_timeout_seconds * 1000));
    limits.max_output_bytes = 64 * 1024;
    const common::RunResult r = common::run(options, limits);
    // A zero status alone isn't enough: the "ok" shows that the child really ran the probe command
    // to its end.
    if (r.returncode == 0 && !r.timed_out && r.out.find("ok") != std::string::npos) return;
    std::string why = last_line(r.err);
    if (why.empty()) why = last_line(r.out);
    // A timeout replaces whatever the child printed, since that output doesn't explain why it was
    // stopped.
    if (r.timed_out) why = "the check took longer than " + common::py_float_repr(settings.probe_timeout_seconds) + " s";
    if (why.empty()) {
        // A negative return code stands for a signal, so -6 is reported as signal 6.
        why = r.returncode < 0 ? "the check was ended by signal " + std::to_string(-r.returncode)
                               : "the check ended with status " + std::to_string(r.returncode);
    }
    throw std::runtime_error("STT model could not be loaded: " + why);
}

} // namespace

// ---- service ----------------------------------------------------------------

SttService::SttService(SttSettings settings, common::WorkerPool& pool) : settings_(std::move(settings)), pool_(pool) {}

SttService::~SttService() = default;

// Can be called repeatedly. The model check runs even when a recognizer exists, so files removed
// in the meantime are fetched again. If the build throws, recognizer_ stays empty and the next
// call tries again.
asio::awaitable<void> SttService::initialize(Progress progress)
{
    co_await ensure_model(ModelSource{.repo_url = settings_.model_repo_url, .extra_ca_file = settings_.extra_ca_file},
                          pool_, std::move(progress));
    if (recognizer_) co_return;
    common::AsyncMutex::Guard guard = co_await build_lock_.lock();
    if (recognizer_) co_return;
    // The job copies the settings so that it doesn't read the service from a pool thread. The
    // engine is checked before the probe, which spares starting a child when the library can't be
    // used anyway.
    auto build = [settings = settings_] {
        const fs::path engine_dir = engine_dir_of(settings);
        (void)usable_engine(engine_dir);
        const ModelPaths paths = model_paths();
        if (!all_present(paths)) throw SttUnavailableError("STT model files missing");
        probe_build(settings, engine_dir, paths);
        return build_recognizer_here(engine_dir, paths, settings.num_threads);
    };
    recognizer_ = co_await common::run_on_pool(pool_, std::move(build));
    ++builds_;
}

asio::awaitable<std::string> SttService::decode(std::vector<float> samples)
{
    // The first decode may have to wait for download and build; it passes an empty Progress, so
    // that download isn't reported.
    if (!recognizer_) co_await initialize(Progress{});
    ++decodes_;
    // The job holds its own reference to the recognizer and owns the samples, so both last until
    // decoding ends.
    auto job = [recognizer = recognizer_, samples = std::move(samples)] {
        return recognizer ? recognizer->decode(samples) : std::string();
    };
    co_return co_await common::run_on_pool(pool_, std::move(job));
}

// ---- session ----------------------------------------------------------------

SttSession::SttSession(std::shared_ptr<SttService> service)
    : service_(std::move(service)),
      bound_(window_samples(service_->settings().final_window_seconds)),
      partial_window_(window_samples(service_->settings().partial_window_seconds))
{
}

// Keeps the newest bound_ samples. Until the ring is full, head_ stays 0 and samples are appended;
// after that each new one replaces the oldest. With a bound of 4, pushing 1 to 5 leaves 5, 2, 3, 4
// and head_ at 1. Input after final_text is dropped until clear is called.
void SttSession::push(std::span<const float> samples)
{
    if (finalized_ || bound_ == 0) return;
    if (samples.size() >= bound_) {
        // Only the newest bound's worth can stay.
        samples = samples.subspan(samples.size() - bound_);
        ring_.assign(samples.begin(), samples.end());
        head_ = 0;
        size_ = bound_;
        return;
    }
    for (float v : samples) {
        if (ring_.size() < bound_) {
            ring_.push_back(v);
            ++size_;
        } else {
            ring_[head_] = v;
            head_ = (head_ + 1) % bound_;
        }
    }
}

// Makes the session ready for a new recording, including one already finalized, and asks for the
// ring's memory to be released.
void SttSession::clear() noexcept
{
    ring_.clear();
    ring_.shrink_to_fit();
    head_ = 0;
    size_ = 0;
    finalized_ = false;
}

// Copies the newest n samples, oldest first, and fewer if fewer are held. For the ring 5, 2, 3, 4
// with head_ 1 and n 2, start is (1 + 4 - 2) % 4 = 3, which yields 4 and then 5. The max with 1
// avoids a division by zero on an empty ring.
std::vector<float> SttSession::tail(std::size_t n) const
{
    n = std::min(n, size_);
    std::vector<float> out;
    out.reserve(n);
    // The ring is linear until it is full; then the oldest sample is at head_.
    const std::size_t start = (head_ + size_ - n) % std::max<std::size_t>(ring_.size(), 1);
    for (std::size_t i = 0; i < n; ++i) out.push_back(ring_[(start + i) % ring_.size()]);
    return out;
}

// No audio gives nullopt, which differs from an empty string, the answer when the engine heard no
// words. The ring is left as it is, so the same samples can be decoded again.
asio::awaitable<std::optional<std::string>> SttSession::partial_text()
{
    if (size_ == 0) co_return std::nullopt;
    // Copied here, on the loop, before any later push can change the ring.
    std::vector<float> window = tail(partial_window_);
    std::string text = co_await service_->decode(std::move(window));
    co_return text;
}

asio::awaitable<std::string> SttSession::final_text()
{
    // Set before the decode is awaited, so samples pushed while it runs can't enter the finished
    // recording.
    finalized_ = true;
    if (size_ == 0) co_return std::string();
    std::vector<float> all = tail(size_);
    co_return co_await service_->decode(std::move(all));
}

// Whole groups of four bytes become floats and a remainder is dropped: 10 bytes give 2 values.
// memcpy is used because the bytes may not be aligned for float.
std::vector<float> bytes_to_float32(std::string_view raw)
{
    const std::size_t n = raw.size() / 4;
    std::vector<float> out(n);
    static_assert(sizeof(float) == 4);
    // The wire order is little-endian, this machine's own.
    if (n != 0) std::memcpy(out.data(), raw.data(), n * 4);
    return out;
}

} // namespace quorv_ai_agent_vyn::stt
