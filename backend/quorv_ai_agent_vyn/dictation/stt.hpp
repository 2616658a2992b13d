// Local speech-to-text: the speech model's files and their one-time
// download, the recognizer service over the sherpa-onnx offline recognizer,
// and the sample buffer of one dictation.
//
// The model is not shipped: it is fetched once into the cache directory and
// used offline from then on. The engine is loaded at the first build from the
// folder `sherpa-onnx/` beside the program; before the backend builds the
// recognizer itself, a probe child (this program with a hidden command)
// builds it from the same files and decodes a second of silence, because the
// engine ends its process on some damaged model and token files.
//
// Threads: ensure_model, SttService and SttSession run on the event loop;
// builds, decodes and file writes go to the worker pool they were given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"

namespace quorv_ai_agent_vyn::common {
class WorkerPool;
}

namespace quorv_ai_agent_vyn::stt {

namespace asio = boost::asio;

/// Rate of the float32 mono audio the recognizer decodes.
inline constexpr int SAMPLE_RATE = 16000;
/// Feature dimension handed to the recognizer.
inline constexpr int FEATURE_DIM = 64;
/// The model's files, in download order.
inline constexpr std::array<std::string_view, 2> MODEL_FILES = {"model.int8.onnx", "tokens.txt"};
/// The model directory below the cache directory.
inline constexpr std::string_view MODEL_DIR_NAME = "stt/gigaam-multilingual-ctc";
/// The hub folder serving the model's published sherpa-onnx export.
inline constexpr std::string_view DEFAULT_MODEL_REPO_URL =
    "https://huggingface.co/plimo-models/gigaam-multilingual-ctc-sherpa-onnx-int8/resolve/main";
/// The version whose C interface stt_engine_api.hpp declares.
inline constexpr std::string_view ENGINE_VERSION = "1.13.8";
/// The engine's library, in the engine folder.
inline constexpr std::string_view ENGINE_LIBRARY = "libsherpa-onnx-c-api.so";
/// The hidden command of vyn-backend that runs the build probe.
inline constexpr std::string_view PROBE_COMMAND = "__stt-probe";

/// Environment settings, read once at start (read_settings).
inline constexpr std::string_view NUM_THREADS_ENV = "STT_NUM_THREADS";
inline constexpr std::string_view PARTIAL_INTERVAL_ENV = "STT_PARTIAL_INTERVAL";
inline constexpr std::string_view PARTIAL_WINDOW_ENV = "STT_PARTIAL_WINDOW";
inline constexpr std::string_view FINAL_WINDOW_ENV = "STT_FINAL_WINDOW";
/// Replaces DEFAULT_MODEL_REPO_URL (https, or http to a loopback host).
inline constexpr std::string_view MODEL_REPO_URL_ENV = "PLIMO_STT_MODEL_REPO_URL";
/// Replaces the engine folder beside the program.
inline constexpr std::string_view ENGINE_DIR_ENV = "PLIMO_SHERPA_ONNX_DIR";

/// Raised when sherpa-onnx or a model file is missing.
class SttUnavailableError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A speech setting of the environment that does not parse: the backend
/// refuses to start.
class SttSettingsError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// The speech settings of one application.
struct SttSettings {
    std::int64_t num_threads = 4;
    /// Pause between two partial decodes of a running dictation, seconds.
    double partial_interval = 0.35;
    /// Span of the most recent audio a partial decode covers, seconds.
    double partial_window_seconds = 20.0;
    /// The most audio a dictation keeps, seconds.
    double final_window_seconds = 45.0;
    /// Base address of the model files, without a trailing slash.
    std::string model_repo_url = std::string(DEFAULT_MODEL_REPO_URL);
    /// Folder of libsherpa-onnx-c-api.so (with libonnxruntime.so beside it).
    /// Empty: "sherpa-onnx" beside the running program.
    std::filesystem::path engine_dir;
    /// The program whose hidden command runs the build probe. Empty: the
    /// running program.
    std::filesystem::path probe_program;
    /// Longest run of the build probe, seconds.
    double probe_timeout_seconds = 300.0;
    /// A PEM file of extra trusted certificates for the download (tests).
    std::string extra_ca_file;
};

/// The settings from the environment: STT_NUM_THREADS (a whole number),
/// STT_PARTIAL_INTERVAL, STT_PARTIAL_WINDOW, STT_FINAL_WINDOW (decimal
/// numbers; unset or empty gives the default), PLIMO_STT_MODEL_REPO_URL and
/// PLIMO_SHERPA_ONNX_DIR. Throws SttSettingsError for a value that does not
/// parse, a thread count below 1, a window or pause that is not a finite
/// positive number (zero for the pause), and a model address a download could
/// be tampered with on the way (common::url_may_carry_secret fails).
[[nodiscard]] SttSettings read_settings();

/// int(seconds × SAMPLE_RATE).
[[nodiscard]] std::size_t window_samples(double seconds) noexcept;

// ---- model files ----------------------------------------------------------

struct ModelPaths {
    std::filesystem::path model;
    std::filesystem::path tokens;
};

/// cache_dir() / "stt/gigaam-multilingual-ctc", afresh on every call.
[[nodiscard]] std::filesystem::path model_dir();
[[nodiscard]] ModelPaths model_paths();
/// Both model files are regular files (a link counts when it leads to one).
[[nodiscard]] bool is_model_present();
/// "~225 MB (model.int8.onnx)".
[[nodiscard]] std::string model_download_size_hint();

/// Told after each written chunk of the file now downloading: its bytes
/// written so far and its announced length (0 when none was announced).
/// Ordinary errors it throws are ignored; a cancellation is not.
using Progress = std::function<asio::awaitable<void>(std::int64_t done, std::int64_t total)>;

/// Where and how the model files are fetched.
struct ModelSource {
    std::string repo_url = std::string(DEFAULT_MODEL_REPO_URL);
    std::string extra_ca_file;
};

/// Chunks of the download are written (and reported) once this many bytes
/// have arrived, and at the end.
inline constexpr std::size_t DOWNLOAD_CHUNK_BYTES = std::size_t{64} << 10;

/// Makes both model files present: returns at once when they are; else,
/// under the process-wide download lock, fetches each missing file into a
/// hidden temporary file beside it, syncs it, renames it to its name and
/// syncs the folder. The temporary file is removed on every way out,
/// cancellation included. A failure leaves the files finished before it.
asio::awaitable<void> ensure_model(ModelSource source, common::WorkerPool& pool, Progress progress);

// ---- recognizer -------------------------------------------------------------

class Recognizer;

/// The recognizer of one application: built once, on first demand, on the
/// worker pool (after the probe child passed), then shared by every decode.
/// Loop-only, except what runs on the pool.
class SttService {
public:
    SttService(SttSettings settings, common::WorkerPool& pool);
    ~SttService();
    SttService(const SttService&) = delete;
    SttService& operator=(const SttService&) = delete;

    const SttSettings& settings() const noexcept { return settings_; }
    /// The recognizer has been built.
    bool is_ready() const noexcept { return recognizer_ != nullptr; }
    /// ensure_model (always, outside the build lock), then, unless built, one
    /// build for every concurrent caller. Throws SttUnavailableError ("sherpa-
    /// onnx is not available in this build", "STT model files missing"),
    /// std::runtime_error ("STT model could not be loaded: ...") or what the
    /// download threw.
    asio::awaitable<void> initialize(Progress progress);
    /// The trimmed text of `samples` (16 kHz mono); initializes first when
    /// not built.
    asio::awaitable<std::string> decode(std::vector<float> samples);
    /// Recognizers built by this service (0 or 1).
    int builds() const noexcept { return builds_; }
    /// Decodes started so far.
    std::size_t decodes() const noexcept { return decodes_; }
    /// The built recognizer (null before), for measurements.
    const std::shared_ptr<const Recognizer>& recognizer() const noexcept { return recognizer_; }

private:
    SttSettings settings_;
    common::WorkerPool& pool_;
    std::shared_ptr<const Recognizer> recognizer_;
    common::AsyncMutex build_lock_;
    int builds_ = 0;
    std::size_t decodes_ = 0;
};

/// One built engine recognizer. Thread-safe: decodes may run concurrently,
/// each on a stream of its own.
class Recognizer {
public:
    struct Engine;
    Recognizer(const Engine& engine, const void* handle) noexcept : engine_(engine), handle_(handle) {}
    ~Recognizer();
    Recognizer(const Recognizer&) = delete;
    Recognizer& operator=(const Recognizer&) = delete;

    /// One blocking whole-waveform decode; the trimmed text.
    std::string decode(std::span<const float> samples) const;

private:
    const Engine& engine_;
    const void* handle_;
};

/// Builds a recognizer in this process, blocking: loads the engine from
/// `engine_dir` (SttUnavailableError "sherpa-onnx is not available in this
/// build"), checks the model files (SttUnavailableError "STT model files
/// missing") and creates the recognizer (std::runtime_error when the engine
/// refuses). No probe.
std::shared_ptr<const Recognizer> build_recognizer_here(const std::filesystem::path& engine_dir,
                                                        const ModelPaths& paths, std::int64_t num_threads);

/// Why the engine in `engine_dir` cannot be used ("" when it can): the library
/// missing, a function missing, another version.
std::string engine_failure(const std::filesystem::path& engine_dir);

/// The engine folder in force for `settings`.
std::filesystem::path engine_dir_of(const SttSettings& settings);

/// The hidden probe command: `args` are what follows PROBE_COMMAND
/// (engine folder, model, tokens, threads). Builds, decodes one second of
/// silence, writes "ok" and returns 0; writes the failure to stderr and
/// returns 1. The engine may end the process itself.
int run_probe(const std::vector<std::string>& args);

// ---- one dictation ----------------------------------------------------------

/// The audio of one dictation: the most recent samples up to the buffer
/// bound, in a ring of that size, and its partial and final decodes.
/// Loop-only.
class SttSession {
public:
    explicit SttSession(std::shared_ptr<SttService> service);

    /// Appends unless final; keeps the most recent buffer-bound samples.
    void push(std::span<const float> samples);
    /// Empties the buffer and makes the session accept samples again.
    void clear() noexcept;
    /// The last partial-window samples decoded; nullopt when empty.
    asio::awaitable<std::optional<std::string>> partial_text();
    /// Marks final, then decodes every kept sample; "" when empty.
    asio::awaitable<std::string> final_text();

    bool finalized() const noexcept { return finalized_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t bound() const noexcept { return bound_; }
    /// The last `n` kept samples (all when fewer), oldest first.
    std::vector<float> tail(std::size_t n) const;

private:
    std::shared_ptr<SttService> service_;
    std::size_t bound_;
    std::size_t partial_window_;
    // Grows up to the bound, then wraps: a dictation that never speaks long
    // holds little.
    std::vector<float> ring_;
    // Index of the oldest kept sample, and how many are kept.
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    bool finalized_ = false;
};

/// The first 4 × floor(n / 4) bytes as little-endian float32 values.
[[nodiscard]] std::vector<float> bytes_to_float32(std::string_view raw);

} // namespace quorv_ai_agent_vyn::stt
