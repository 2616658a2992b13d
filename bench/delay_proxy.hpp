// Bench support: a TCP proxy on 127.0.0.1 that forwards every connection to
// a loopback port and holds each direction's bytes for half the round-trip
// time set (set_rtt, changeable while connections are up), as a link with
// that latency and no bandwidth limit would. Order is kept per direction.
//
// Each connection takes four threads (a reader and a writer a direction);
// they end when either side closes, and the destructor shuts every socket
// down and joins them all.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bench_proxy {

// Accepts loopback connections on one thread, opens a matching connection to the target for each,
// and relays bytes both ways through two timed queues. A reader stamps what it receives with a due
// time and queues it; the writer of that direction sleeps until then and sends it on. Each queue
// is shared by just that pair, under its own mutex. Links stay in the list until the destructor,
// which stops the acceptor first and then wakes and joins the relay threads.
class DelayProxy {
public:
    explicit DelayProxy(int target_port) : target_port_(target_port)
    {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (listen_fd_ < 0) throw std::runtime_error("proxy: socket failed");
        const int on = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in addr is still zero, so the kernel picks a free one, which is read back below
        // for port().
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
            throw std::runtime_error("proxy: bind failed");
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, once the socket listens and port_ is set, since the thread uses the object
        // at once.
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    ~DelayProxy()
    {
        // Set before the shutdown that wakes accept, so the acceptor finds the flag and returns
        // instead of retrying.
        stopping_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        // After this join no new link can appear, so the loops below see them all.
        acceptor_.join();
        ::close(listen_fd_);
        std::lock_guard lock(links_mutex_);
        // Shutdown wakes threads blocked in recv or send while the descriptors stay valid; they
        // are closed only after the joins, so no thread can use a number that has been reused.
        for (auto& link : links_) {
            ::shutdown(link->client, SHUT_RDWR);
            ::shutdown(link->server, SHUT_RDWR);
            for (auto& dir : link->dirs) {
                // Setting closed under the mutex keeps a writer from missing the wake-up between
                // testing its condition and going to sleep.
                std::lock_guard qlock(dir.mutex);
                dir.closed = true;
                dir.cv.notify_all();
            }
        }
        for (auto& link : links_) {
            // A writer may still be sleeping on a queued chunk, so a join can last about half the
            // round trip.
            for (auto& t : link->threads) t.join();
            ::close(link->client);
            ::close(link->server);
        }
    }

    [[nodiscard]] int port() const noexcept { return port_; }
    // Half of a millisecond count in microseconds is the count times 500: 40 ms gives 20000.
    // Chunks already queued keep their due time.
    void set_rtt(std::chrono::milliseconds rtt) { half_rtt_us_ = rtt.count() * 500; }

private:
    using clock = std::chrono::steady_clock;
    struct Chunk {
        clock::time_point due;
        std::string bytes; // empty: the source closed
    };
    struct Direction {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<Chunk> queue;
        bool closed = false;
    };
    // dirs[0] carries client to server, dirs[1] server to client. The mutexes inside make a Link
    // immovable, so it is held through a pointer.
    struct Link {
        int client = -1;
        int server = -1;
        Direction dirs[2];
        std::vector<std::thread> threads;
    };

    void accept_loop()
    {
        while (!stopping_) {
            const int client = ::accept(listen_fd_, nullptr, nullptr);
            if (client < 0) {
                if (stopping_) return;
                // A failed accept while running, such as a connection aborted early, is just tried
                // again.
                continue;
            }
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<std::uint16_t>(target_port_));
            // If the target cannot be reached, the client is closed and the proxy goes on
            // accepting.
            if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(client);
                if (server >= 0) ::close(server);
                continue;
            }
            // Without TCP_NODELAY the kernel could hold back small writes and add delay beyond the
            // one set.
            const int on = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::lock_guard lock(links_mutex_);
            auto& link = links_.emplace_back(std::make_unique<Link>());
            link->client = client;
            link->server = server;
            // The threads keep this plain pointer; it stays valid because the Link is on the heap
            // and is freed only after they are joined.
            Link* raw = link.get();
            link->threads.emplace_back([this, raw] { read_side(raw->client, raw->dirs[0]); });
            link->threads.emplace_back([raw] { write_side(raw->dirs[0], raw->server); });
            link->threads.emplace_back([this, raw] { read_side(raw->server, raw->dirs[1]); });
            link->threads.emplace_back([raw] { write_side(raw->dirs[1], raw->client); });
        }
    }

    void read_side(int from, Direction& dir)
    {
        std::string buf(65536, '\0');
        for (;;) {
            const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            // Stamped on arrival, so chunks overlap in flight: with a 40 ms round trip, bytes read
            // at 100 and 105 ms are due at 120 and 125 ms.
            const auto due = clock::now() + std::chrono::microseconds(half_rtt_us_.load());
            std::lock_guard lock(dir.mutex);
            // End of stream and receive errors both become an empty chunk, so the close is delayed
            // like data and stays behind the bytes before it.
            dir.queue.push_back(Chunk{due, n > 0 ? buf.substr(0, static_cast<std::size_t>(n)) : std::string()});
            dir.cv.notify_all();
            if (n <= 0) return;
        }
    }

    static void write_side(Direction& dir, int to)
    {
        for (;;) {
            Chunk chunk;
            {
                std::unique_lock lock(dir.mutex);
                dir.cv.wait(lock, [&] { return dir.closed || !dir.queue.empty(); });
                // Empty here means closed was set; chunks still queued at closing are taken first.
                if (dir.queue.empty()) return;
                chunk = std::move(dir.queue.front());
                dir.queue.pop_front();
            }
            // The lock is already released, so the reader can go on queuing during the sleep.
            std::this_thread::sleep_until(chunk.due);
            // Only the sending half is shut, so the opposite direction can still deliver its
            // reply.
            if (chunk.bytes.empty()) {
                ::shutdown(to, SHUT_WR);
                return;
            }
            std::string_view rest = chunk.bytes;
            while (!rest.empty()) {
                // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
                // SIGPIPE that would end the process. A send may take only part, so the rest is
                // retried.
                const ssize_t n = ::send(to, rest.data(), rest.size(), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
        }
    }

    int target_port_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    // Atomic because set_rtt may run while readers load it.
    std::atomic<std::int64_t> half_rtt_us_{0};
    std::thread acceptor_;
    std::mutex links_mutex_;
    std::list<std::unique_ptr<Link>> links_;
};

} // namespace bench_proxy
