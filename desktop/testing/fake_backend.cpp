// A stand-in for vyn-backend in the launch tests. It records how it was
// started and then behaves as FAKE_BACKEND_MODE says:
//   close    listen on the --port, accept and close each connection (the
//            first request's head goes to "<record>.request")
//   silent   listen, accept and never answer
//   exit     end at once, with FAKE_BACKEND_EXIT_STATUS (else 0)
//   foreign  fork a helper that listens on the port instead (the helper
//            counts the connections it accepts), and do not listen itself
//   trap     as close, and on SIGTERM write "<record>.term" and end; a
//            helper in its group ignores SIGTERM and only sleeps
// FAKE_BACKEND_RECORD names the record file ("arg=", "env=", "stdin=",
// "pid=", "helper=" lines). FAKE_BACKEND_LOG_LINES=N writes N lines ending
// in CR LF to stdout and one line to stderr. FAKE_BACKEND_IGNORE_TERM=1
// ignores SIGTERM. Every process of it ends by itself after two minutes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr unsigned LIFETIME_SECONDS = 120;
constexpr int MAX_CONNECTIONS = 10'000;

std::string record_path;
std::string term_marker;

std::string env_or(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

void append_file(const std::string& path, const std::string& text)
{
    if (path.empty())
        return;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (::write(fd, text.data(), text.size()) < 0)
        std::perror("fake backend: write");
    ::close(fd);
}

bool stdin_is_null()
{
    struct stat in {}, null {};
    return ::fstat(0, &in) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(in.st_mode)
        && in.st_rdev == null.st_rdev;
}

int port_argument(int argc, char** argv)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--port") == 0)
            return std::atoi(argv[i + 1]);
    return -1;
}

int listen_on(int port)
{
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock, 16) != 0) {
        std::perror("fake backend: listen");
        std::exit(3);
    }
    return sock;
}

// The request's head as it arrived (up to its blank line, at most 1 KiB,
// waiting at most a second).
std::string read_head(int conn)
{
    timeval tv{1, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string head;
    char chunk[256];
    while (head.size() < 1024 && head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        head.append(chunk, static_cast<std::size_t>(n));
    }
    return head;
}

void serve(int sock, bool answer_close, const std::string& accept_log)
{
    std::vector<int> held;
    for (int i = 0; i < MAX_CONNECTIONS; ++i) {
        int conn = ::accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0)
            continue;
        append_file(accept_log, "accepted\n");
        if (!answer_close) {
            held.push_back(conn);
            continue;
        }
        if (i == 0)
            append_file(record_path + ".request", read_head(conn));
        ::close(conn);
    }
}

void on_term(int)
{
    int fd = ::open(term_marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    ::_exit(0);
}

} // namespace

int main(int argc, char** argv)
{
    ::alarm(LIFETIME_SECONDS);
    record_path = env_or("FAKE_BACKEND_RECORD", "");
    term_marker = record_path + ".term";
    const std::string mode = env_or("FAKE_BACKEND_MODE", "close");
    const bool ignore_term = env_or("FAKE_BACKEND_IGNORE_TERM", "") == "1";
    if (ignore_term)
        std::signal(SIGTERM, SIG_IGN);

    std::string record;
    for (int i = 0; i < argc; ++i)
        record += "arg=" + std::string(argv[i]) + "\n";
    for (char** e = environ; *e != nullptr; ++e)
        record += "env=" + std::string(*e) + "\n";
    record += std::string("stdin=") + (stdin_is_null() ? "null" : "other") + "\n";
    record += "pid=" + std::to_string(::getpid()) + "\n";

    const int lines = std::atoi(env_or("FAKE_BACKEND_LOG_LINES", "0").c_str());
    for (int i = 1; i <= lines; ++i)
        std::printf("log line %d\r\n", i);
    std::fflush(stdout);
    if (lines > 0)
        std::fprintf(stderr, "an error line\n");
    std::fflush(nullptr);

    const int port = port_argument(argc, argv);
    if (mode == "exit") {
        append_file(record_path, record);
        return std::atoi(env_or("FAKE_BACKEND_EXIT_STATUS", "0").c_str());
    }
    if (mode == "foreign" || mode == "trap") {
        pid_t helper = ::fork();
        if (helper == 0) {
            ::alarm(LIFETIME_SECONDS);
            if (mode == "trap") {
                std::signal(SIGTERM, SIG_IGN);
                for (int i = 0; i < static_cast<int>(LIFETIME_SECONDS); ++i)
                    ::sleep(1);
                ::_exit(0);
            }
            serve(listen_on(port), true, record_path + ".accepts");
            ::_exit(0);
        }
        record += "helper=" + std::to_string(helper) + "\n";
    }
    if (mode == "trap" && !ignore_term)
        std::signal(SIGTERM, on_term);
    append_file(record_path, record);
    if (mode == "foreign") {
        for (int i = 0; i < static_cast<int>(LIFETIME_SECONDS); ++i)
            ::sleep(1);
        return 0;
    }
    serve(listen_on(port), mode != "silent", "");
    return 0;
}
