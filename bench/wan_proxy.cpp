// A link with delay for the benchmarks: a TCP proxy on loopback that holds every byte of
// each direction of each connection for a fixed one-way delay before passing it on, in
// stream order. A byte read at time t leaves at t + delay, however many requests or answers
// share the connection, so one long transfer pays the delay once and a request after an
// answer pays it twice, as on a real link (a delay per answer would charge every answer, and
// none of the bytes of a long upload). A new connection's handshake costs a round trip on a
// real link, but the local connect ends at once: so a client's first bytes leave no earlier
// than two delays after the accept, as if they had waited for the handshake. Bandwidth is not
// limited: up to --buffer bytes per direction wait in the proxy, which then stops reading and
// lets TCP hold back the sender.
//
//   wan_proxy --target PORT [--port 0] [--delay-us 0] [--buffer 67108864]
//       prints "wan_proxy listening port=P" once it accepts, then runs until killed
//   wan_proxy --echo [--port 0]
//       echoes every byte back (for --ping); prints "wan_proxy echo port=P"
//   wan_proxy --ping PORT [--count 200] [--bytes 1]
//       sends BYTES, waits for them to come back, COUNT times over one connection, and
//       prints the round trips in microseconds: "min= median= p90= max="
//
// Built by bench/wan.sh with g++ -O2 -pthread; one thread per direction (two with a delay)
// keeps the code plain, and the timer slack is set to 1 ns so sleeps end when asked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

constexpr size_t chunk_bytes = 256 * 1024;

int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

void sleep_until_ns(int64_t when) {
  timespec ts{};
  ts.tv_sec = when / 1000000000;
  ts.tv_nsec = when % 1000000000;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "wan_proxy: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int listen_on(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  if (listen(fd, 512) != 0) fail("listen");
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return fd;
}

int bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void no_delay(int fd) {
  // The proxy passes on what the sender already chose to send; holding it back for
  // Nagle's algorithm would add a delay of its own.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Asks the kernel to stamp arriving data, so that a byte's delay counts from its arrival
// and not from the moment the reading thread got to run.
void stamp_arrivals(int fd) {
  int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags);
}

// recv that also gives the arrival time of the data (monotonic clock), or the time of the
// call when the kernel gave none.
ssize_t receive(int fd, char* data, size_t size, int64_t& arrived_ns) {
  iovec iov{data, size};
  alignas(cmsghdr) char control[256];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(fd, &msg, 0);
  int64_t now = now_ns();
  arrived_ns = now;
  if (n <= 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPING) continue;
    timespec stamps[3];
    std::memcpy(stamps, CMSG_DATA(c), sizeof stamps);
    if (stamps[0].tv_sec == 0 && stamps[0].tv_nsec == 0) break;
    timespec real{};
    clock_gettime(CLOCK_REALTIME, &real);
    int64_t age = (int64_t{real.tv_sec} - stamps[0].tv_sec) * 1000000000 +
                  (real.tv_nsec - stamps[0].tv_nsec);
    // The stamps are in wall-clock time; only their age is used, and never a negative one.
    if (age > 0 && age < 1000000000) arrived_ns = now - age;
    break;
  }
  return n;
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Both sockets of one proxied connection; closed when the last direction is done.
struct Link {
  int client = -1;
  int server = -1;
  ~Link() {
    close(client);
    close(server);
  }
};

struct Chunk {
  int64_t due_ns = 0;
  std::vector<char> bytes;  // empty: the sender closed its side
};

// One direction of one connection: src -> dst, each byte held for delay_ns.
class Direction {
 public:
  // Bytes read before not_before_ns count as read then (the sender could not have sent
  // them earlier on a real link).
  Direction(std::shared_ptr<Link> link, int src, int dst, int64_t delay_ns, size_t buffer,
            int64_t not_before_ns)
      : link_(std::move(link)), src_(src), dst_(dst), delay_ns_(delay_ns), buffer_(buffer),
        not_before_ns_(not_before_ns) {}

  void run() {
    if (delay_ns_ == 0) {
      pass_through();
      return;
    }
    std::thread writer([this] { write_loop(); });
    read_loop();
    writer.join();
  }

 private:
  void pass_through() {
    std::vector<char> buf(chunk_bytes);
    for (;;) {
      ssize_t n = recv(src_, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !write_all(dst_, buf.data(), static_cast<size_t>(n))) break;
    }
    end();
  }

  void read_loop() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return queued_ < buffer_ || broken_; });
        if (broken_) break;
      }
      scratch_.resize(chunk_bytes);
      int64_t arrived_ns = 0;
      ssize_t n = receive(src_, scratch_.data(), scratch_.size(), arrived_ns);
      if (n < 0 && errno == EINTR) continue;
      Chunk chunk;
      chunk.due_ns = std::max(arrived_ns, not_before_ns_) + delay_ns_;
      size_t got = n > 0 ? static_cast<size_t>(n) : 0;
      // A small read gets a buffer of its size, so many of them cannot hold many times the
      // bytes they carry; a large one keeps the read buffer.
      if (got > chunk_bytes / 2) {
        scratch_.resize(got);
        chunk.bytes = std::move(scratch_);
        scratch_ = {};
      } else {
        chunk.bytes.assign(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(got));
      }
      {
        std::lock_guard lock(mutex_);
        queued_ += chunk.bytes.size();
        queue_.push_back(std::move(chunk));
      }
      ready_.notify_one();
      if (n <= 0) break;
    }
  }

  void write_loop() {
    for (;;) {
      Chunk chunk;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        chunk = std::move(queue_.front());
        queue_.pop_front();
      }
      sleep_until_ns(chunk.due_ns);
      bool ok = !chunk.bytes.empty() && write_all(dst_, chunk.bytes.data(), chunk.bytes.size());
      {
        std::lock_guard lock(mutex_);
        queued_ -= chunk.bytes.size();
        if (!ok && !chunk.bytes.empty()) broken_ = true;
      }
      room_.notify_one();
      if (!ok) break;
    }
    end();
  }

  // The sender closed (or a side failed): pass the end on after the delay and stop reading.
  void end() {
    shutdown(dst_, SHUT_WR);
    shutdown(src_, SHUT_RD);
  }

  std::shared_ptr<Link> link_;
  int src_;
  int dst_;
  int64_t delay_ns_;
  size_t buffer_;
  int64_t not_before_ns_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<Chunk> queue_;
  std::vector<char> scratch_;
  size_t queued_ = 0;
  bool broken_ = false;
};

int run_proxy(int port, int target, int64_t delay_ns, size_t buffer) {
  int listener = listen_on(port);
  std::printf("wan_proxy listening port=%d\n", bound_port(listener));
  std::fflush(stdout);
  for (;;) {
    int client = accept(listener, nullptr, nullptr);
    int64_t handshake_done = now_ns() + 2 * delay_ns;
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      fail("accept");
    }
    int server = connect_to(target);
    if (server < 0) {
      close(client);
      continue;
    }
    no_delay(client);
    no_delay(server);
    if (delay_ns > 0) {
      stamp_arrivals(client);
      stamp_arrivals(server);
    }
    auto link = std::make_shared<Link>();
    link->client = client;
    link->server = server;
    for (auto [src, dst, not_before] :
         {std::tuple{client, server, handshake_done}, std::tuple{server, client, int64_t{0}}}) {
      std::thread([link, src, dst, delay_ns, buffer, not_before] {
        Direction(link, src, dst, delay_ns, buffer, not_before).run();
      }).detach();
    }
  }
}

int run_echo(int port) {
  int listener = listen_on(port);
  std::printf("wan_proxy echo port=%d\n", bound_port(listener));
  std::fflush(stdout);
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    no_delay(fd);
    std::thread([fd] {
      std::vector<char> buf(chunk_bytes);
      for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0 || !write_all(fd, buf.data(), static_cast<size_t>(n))) break;
      }
      close(fd);
    }).detach();
  }
}

int run_ping(int port, int count, size_t bytes) {
  int fd = connect_to(port);
  if (fd < 0) fail("connect");
  no_delay(fd);
  std::vector<char> out(bytes, 'p');
  std::vector<char> in(bytes);
  std::vector<int64_t> trips;
  // The first exchange also waits for the emulated handshake; it is not counted.
  for (int i = -1; i < count; ++i) {
    int64_t start = now_ns();
    if (!write_all(fd, out.data(), out.size())) fail("send");
    size_t got = 0;
    while (got < bytes) {
      ssize_t n = recv(fd, in.data() + got, bytes - got, 0);
      if (n <= 0) fail("recv");
      got += static_cast<size_t>(n);
    }
    if (i >= 0) trips.push_back((now_ns() - start) / 1000);
  }
  std::sort(trips.begin(), trips.end());
  auto at = [&](double q) { return trips[static_cast<size_t>(q * static_cast<double>(trips.size() - 1))]; };
  std::printf("min=%lld median=%lld p90=%lld max=%lld\n", static_cast<long long>(at(0)),
              static_cast<long long>(at(0.5)), static_cast<long long>(at(0.9)),
              static_cast<long long>(at(1)));
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Sleeps of a few hundred microseconds must end on time; the default slack is 50 us.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  int port = 0;
  int target = 0;
  int ping = 0;
  int count = 200;
  size_t bytes = 1;
  bool echo = false;
  int64_t delay_us = 0;
  size_t buffer = 64u << 20;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> long long {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "wan_proxy: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return std::atoll(argv[++i]);
    };
    if (arg == "--port") port = static_cast<int>(value());
    else if (arg == "--target") target = static_cast<int>(value());
    else if (arg == "--delay-us") delay_us = value();
    else if (arg == "--buffer") buffer = static_cast<size_t>(value());
    else if (arg == "--echo") echo = true;
    else if (arg == "--ping") ping = static_cast<int>(value());
    else if (arg == "--count") count = static_cast<int>(value());
    else if (arg == "--bytes") bytes = static_cast<size_t>(value());
    else {
      std::fprintf(stderr, "wan_proxy: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (echo) return run_echo(port);
  if (ping > 0) return run_ping(ping, std::max(count, 1), std::max<size_t>(bytes, 1));
  if (target <= 0 || delay_us < 0 || buffer == 0) {
    std::fprintf(stderr, "usage: wan_proxy --target PORT [--port P] [--delay-us N] [--buffer BYTES]\n");
    return 2;
  }
  return run_proxy(port, target, delay_us * 1000, buffer);
}
