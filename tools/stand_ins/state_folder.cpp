#include "stand_ins/state_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "quorv_ai_agent_vyn/common/system/files.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"

namespace plimo::stand_ins {

namespace common = quorv_ai_agent_vyn::common;
namespace fs = std::filesystem;
namespace json = boost::json;

std::shared_ptr<spdlog::logger> state_log()
{
    static auto logger = common::get_logger("plimo.stand_ins.state");
    return logger;
}

namespace {

// Creates `dir` when missing; either way leaves it 0700.
void private_folder(const fs::path& dir)
{
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw StateError("state folder " + dir.string() + ": " + ec.message());
    if (!fs::is_directory(dir, ec)) throw StateError("state folder " + dir.string() + ": not a folder");
    if (::chmod(dir.c_str(), 0700) != 0)
        throw StateError("state folder " + dir.string() + ": " + std::generic_category().message(errno));
}

} // namespace

StateFolder::StateFolder(fs::path dir) : dir_(std::move(dir))
{
    if (dir_.empty()) throw StateError("state folder: no path given");
    private_folder(dir_);
    // The lock is the kernel's, on the folder itself: it goes with the
    // process however that ends, and leaves no file behind.
    held_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (held_ < 0)
        throw StateError("state folder " + dir_.string() + ": " + std::generic_category().message(errno));
    if (::flock(held_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(held_);
        held_ = -1;
        if (error == EWOULDBLOCK)
            throw StateInUse("state folder " + dir_.string() +
                             " is in use by another plimo-stand-ins; stop it first (or give another --state-dir)");
        throw StateError("state folder " + dir_.string() + ": " + std::generic_category().message(error));
    }
    make_folders();
}

StateFolder::~StateFolder()
{
    if (held_ >= 0) ::close(held_);
}

void StateFolder::make_folders()
{
    private_folder(dir_);
    private_folder(dir_ / fs::path(STATE_ROUTER_HISTORY).parent_path());
    private_folder(dir_ / STATE_ROUTER_HISTORY);
}

std::optional<json::object> StateFolder::read(std::string_view name)
{
    common::JsonFile file;
    try {
        file = common::read_json_file(dir_ / name);
    } catch (const std::exception& e) {
        throw StateError(std::string("state file ") + (dir_ / name).string() + ": " + e.what());
    }
    if (file.status == common::JsonFile::Status::Missing) return std::nullopt;
    if (file.status == common::JsonFile::Status::Corrupt)
        throw StateError("state file " + (dir_ / name).string() + " is damaged: " + file.error);
    if (!file.value.is_object())
        throw StateError("state file " + (dir_ / name).string() + " is damaged: not a JSON object");
    return std::move(file.value.as_object());
}

std::vector<json::object> StateFolder::read_all(std::string_view name)
{
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir_ / name, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".json") files.push_back(it->path().filename());
    }
    if (ec) throw StateError("state folder " + (dir_ / name).string() + ": " + ec.message());
    std::sort(files.begin(), files.end());
    std::vector<json::object> out;
    for (const auto& file : files) {
        if (auto doc = read((fs::path(name) / file).string())) out.push_back(std::move(*doc));
    }
    return out;
}

void StateFolder::write(const fs::path& name, const json::value& value)
{
    common::atomic_write(dir_ / name, common::dumps(value),
                         common::AtomicWriteOptions{.keep_mode = common::KeepMode::No, .new_file_mode = 0600});
}

void StateFolder::set_aside(std::string_view name, std::string_view why)
{
    const fs::path from = dir_ / name;
    const fs::path to = dir_ / (std::string(name) + ".damaged");
    std::error_code ec;
    fs::remove_all(to, ec);
    fs::rename(from, to, ec);
    if (ec) {
        state_log()->warn("{}; could not move it aside ({}), starting without it", why, ec.message());
    } else {
        state_log()->warn("{}; moved to {}, starting without it", why, to.string());
    }
    make_folders();
}

std::string StateFolder::file_name_for(std::string_view id)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (char c : id) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '_') {
            out += c;
        } else {
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 0xF];
        }
    }
    return out + ".json";
}

} // namespace plimo::stand_ins
