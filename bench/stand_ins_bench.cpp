// The stand-in router's burst mode: 100k events streamed to one subscriber,
// against a baseline measured in the same run: the very bytes that stream
// carried (HTTP head and chunked body), written to a loopback socket directly
// by a plain thread. Both are read by the same blocking reader, to the end of
// the connection. The ratio says how far the stand-in stays from the socket,
// so that later benchmarks that use it measure the backend, not the stand-in.
//
// Usage: plimo_stand_ins_bench [events]   (default 100000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/json/object.hpp>

#include "stand_ins/stand_ins.hpp"

#include "timing.hpp"

namespace {

namespace json = boost::json;
namespace si = plimo::stand_ins;

using bench_timing::median_seconds;

int connect_to(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("connect failed");
    return fd;
}

// Everything the peer sends until it closes.
std::string read_to_end(int fd)
{
    std::string out;
    char buffer[64 * 1024];
    while (true) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

void send_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// One burst through the stand-in: subscribe, push `events` at once, end the
// stream; returns what the subscriber read.
std::string burst_once(si::StandIns& stand_ins, const std::string& task_id, std::int64_t events)
{
    stand_ins.put_task(json::object{{"task_id", task_id}});
    int fd = connect_to(stand_ins.router_port());
    send_all(fd, "GET /api/v1/chat/tasks/" + task_id + "/events/stream?after_seq=0 HTTP/1.1\r\nHost: bench\r\n\r\n");
    std::string got;
    std::thread reader([&] { got = read_to_end(fd); });
    stand_ins.push_burst(task_id, events);
    // Bounded: the subscription takes the ending once it has been made.
    for (int attempt = 0; attempt < 10000; ++attempt) {
        if (stand_ins.end_streams(task_id, json::object{{"done", true}}) > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reader.join();
    return got;
}

// The same bytes written straight to a loopback socket.
void direct_once(const std::string& bytes)
{
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("listen failed");
    std::thread writer([&] {
        int peer = ::accept(listener, nullptr, nullptr);
        if (peer >= 0) {
            send_all(peer, bytes);
            ::close(peer);
        }
    });
    int fd = connect_to(ntohs(addr.sin_port));
    std::string got = read_to_end(fd);
    writer.join();
    ::close(listener);
    if (got.size() != bytes.size()) throw std::runtime_error("direct read came short");
}

} // namespace

int main(int argc, char** argv)
{
    const std::int64_t events = argc > 1 ? std::atoll(argv[1]) : 100000;
    si::StandIns stand_ins;
    stand_ins.start();

    int round = 0;
    std::string bytes;
    const double stand_in_s = median_seconds(
        [&] {
            bytes = burst_once(stand_ins, "burst-" + std::to_string(++round), events);
        },
        3);
    const std::string last = "\"seq\":" + std::to_string(events) + "}}";
    if (bytes.find(last) == std::string::npos) {
        std::fprintf(stderr, "the stream did not carry all %lld events\n", static_cast<long long>(events));
        return 1;
    }
    const double direct_s = median_seconds([&] { direct_once(bytes); }, 3);
    stand_ins.stop();

    const double stand_in_rate = static_cast<double>(events) / stand_in_s;
    const double direct_rate = static_cast<double>(events) / direct_s;
    std::printf("burst of %lld events, %zu bytes on the wire\n", static_cast<long long>(events), bytes.size());
    std::printf("stand-in stream:      %12.0f events/s  (%.3f s)\n", stand_in_rate, stand_in_s);
    std::printf("direct socket write:  %12.0f events/s  (%.3f s)\n", direct_rate, direct_s);
    std::printf("ratio stand-in/direct: %.3f\n", stand_in_rate / direct_rate);
    return 0;
}
