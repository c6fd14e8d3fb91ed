// The listening side of kovad: bucket port, control port, connections, shutdown.
#include "service/server.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "service/codec.h"
#include "service/control.h"
#include "service/descriptors.h"
#include "service/durable.h"
#include "service/fault_rules.h"
#include "service/request_log.h"
#include "service/handler.h"
#include "service/request_reader.h"
#include "service/store.h"

namespace service {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One open connection. Its thread moves Deadline on as the request goes;
// the reaper closes it once that time has passed, which wakes the thread
// from whatever read or write holds it.
struct Connection {
  int Fd = -1;
  bool Counted = false;  // a bucket port connection, under the connection cap
  std::uint64_t Order = 0;
  std::int64_t Stall_ms = 0;
  std::atomic<std::int64_t> Deadline_ms{kNoDeadline};
  std::atomic<bool> Idle{true};  // waiting for a request, no byte of it received
  // When Idle last became true. A thread takes a request's first bytes off the
  // socket a moment before it clears Idle; a connection idle only that long may
  // be in that moment, so it is the last to give way.
  std::atomic<std::int64_t> Idle_since_ms{0};
  // When the first byte of a request whose header is not complete yet came;
  // kNoDeadline when no header is being received.
  std::atomic<std::int64_t> Head_since_ms{kNoDeadline};
  // Whether the request being served (when not Idle) is in the log yet.
  std::atomic<bool> Logged{false};
  bool Shut = false;             // under the connections lock
  std::uint64_t Requests = 0;

  void WaitAtMost(std::int64_t ms) { Deadline_ms = ms == kNoDeadline ? kNoDeadline : nowMs() + ms; }
  // Some bytes moved: the stall allowance starts again.
  void Moved() { WaitAtMost(Stall_ms); }
};

struct ServerState {
  Catalog Served;
  bool Control_on = false;
  FaultBook Faults;
  RequestLog Log;
  std::unique_ptr<ssl::context> Tls;
  std::atomic<bool> Stopping{false};
  // Live connections, so that a stop can wake every blocked read and the
  // reaper can close the ones past their deadline.
  std::mutex Connections_lock;
  std::condition_variable Connections_done;
  std::condition_variable Reaper_wake;
  std::map<int, Connection*> Connections;
  std::uint64_t Accepted = 0;
  int Bucket_listen_fd = -1;
  std::atomic<int> Admitting{0};  // accepted from the queue, not in Connections yet
};

constexpr std::size_t kFileChunkBytes = 256 * 1024;
constexpr std::size_t kBodyReadBytes = 1 << 20;
constexpr std::size_t kFirstReadBytes = 16 * 1024;
// sendfile() moves at most this much before the stall deadline is renewed.
constexpr std::uint64_t kSendfileStepBytes = 8ull << 20;

void shutConnection(Connection& connection) {
  ::shutdown(connection.Fd, SHUT_RDWR);
  connection.Shut = true;
}

// True when bytes from the peer wait on the socket: a connection that looks
// idle is in fact beginning a request its thread has not read yet.
bool bytesWaiting(int fd) {
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// At the cap a new connection takes the place of the one idle longest, or
// else of the one that has been sending its header longest: otherwise a peer
// that opens connections and drips their headers would hold every place until
// its header deadlines, and nobody else would get in. An ordinary header takes
// a round trip, so it is never the longest while anyone drips, and a new
// connection whose request is already on its way is not idle. A connection
// idle for less than kFreshIdleMs may be taking its request's first bytes
// right now: it gives way only when nobody else can. When no connection can,
// the new one is refused. Caller holds the connections lock.
constexpr std::int64_t kFreshIdleMs = 50;

bool makeRoom(ServerState& state) {
  std::size_t live = 0;
  for (const auto& [fd, connection] : state.Connections) {
    if (connection->Counted && !connection->Shut) {
      ++live;
    }
  }
  if (live < state.Served.Config.Max_connections) {
    return true;
  }
  Connection* oldest_idle = nullptr;
  Connection* oldest_fresh_idle = nullptr;
  Connection* slowest_head = nullptr;
  std::int64_t slowest_since = kNoDeadline;
  const std::int64_t fresh_after = nowMs() - kFreshIdleMs;
  for (const auto& [fd, connection] : state.Connections) {
    if (!connection->Counted || connection->Shut) {
      continue;
    }
    if (connection->Idle && !bytesWaiting(connection->Fd)) {
      Connection*& oldest = connection->Idle_since_ms.load() > fresh_after ? oldest_fresh_idle : oldest_idle;
      if (oldest == nullptr || connection->Order < oldest->Order) {
        oldest = connection;
      }
    }
    const std::int64_t since = connection->Head_since_ms.load();
    if (!connection->Idle && since < slowest_since) {
      slowest_head = connection;
      slowest_since = since;
    }
  }
  Connection* evicted = oldest_idle != nullptr ? oldest_idle : slowest_head;
  if (evicted == nullptr) {
    evicted = oldest_fresh_idle;
  }
  if (evicted == nullptr) {
    return false;
  }
  shutConnection(*evicted);
  return true;
}

// The connections waiting in the listening socket's accept queue (Linux reports it as
// tcpi_unacked of a listening socket); -1 when that cannot be read.
int acceptQueueLength(int listen_fd) {
  tcp_info info {};
  socklen_t size = sizeof(info);
  if (::getsockopt(listen_fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return -1;
  return static_cast<int>(info.tcpi_unacked);
}

// True when every request that reached the bucket port is in the log: none waits in the
// accept queue or is being admitted, and each open connection either waits between
// requests with nothing unread or serves a request already logged. A client that exited leaves requests in flight that the service reads
// only later; the tests wait for this before they clear the log between two runs. A
// thread takes a request's first bytes a moment before it clears Idle, so a caller asks
// twice, a little apart.
bool bucketPortQuiet(ServerState& state) {
  if (state.Admitting.load() > 0 || acceptQueueLength(state.Bucket_listen_fd) != 0) return false;
  std::lock_guard hold(state.Connections_lock);
  for (const auto& [fd, connection] : state.Connections) {
    if (!connection->Counted) continue;
    if (connection->Idle ? bytesWaiting(fd) : !connection->Logged.load()) return false;
  }
  return true;
}

enum class Admission { Admitted, Refused, Stopping };

Admission addConnection(ServerState& state, Connection& connection) {
  std::lock_guard hold(state.Connections_lock);
  if (state.Stopping) {
    return Admission::Stopping;
  }
  if (connection.Counted && !makeRoom(state)) {
    return Admission::Refused;
  }
  connection.Order = ++state.Accepted;
  state.Connections[connection.Fd] = &connection;
  return Admission::Admitted;
}

void dropConnection(ServerState& state, int fd) {
  std::lock_guard hold(state.Connections_lock);
  state.Connections.erase(fd);
  state.Connections_done.notify_all();
}

// Closes connections past their deadline, a few times a second.
void reapConnections(ServerState& state) {
  std::unique_lock hold(state.Connections_lock);
  while (!state.Stopping) {
    state.Reaper_wake.wait_for(hold, std::chrono::milliseconds(100));
    const std::int64_t now = nowMs();
    for (const auto& [fd, connection] : state.Connections) {
      if (!connection->Shut && connection->Deadline_ms.load() <= now) {
        shutConnection(*connection);
      }
    }
  }
}

// Over the cap with nobody idle: an immediate answer, so the client need not wait to learn it.
void refuseBusy(int fd) {
  static constexpr char kBusy[] =
      "HTTP/1.1 503 Service Unavailable\r\nServer: kovad\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 32\r\nConnection: close\r\n\r\nerror: too many open connections";
  [[maybe_unused]] const ssize_t sent = ::send(fd, kBusy, sizeof kBusy - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
}

// Closing with unread request bytes makes the kernel send a reset, which can
// destroy our answer before the client reads it (a 413 to a large upload).
// So stop sending, then read and drop what is still coming, for a while.
void lingeringClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  timeval timeout{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char sink[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) {
      break;
    }
  }
}

void sleepUnlessStopping(ServerState& state, std::int64_t ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (auto now = std::chrono::steady_clock::now(); !state.Stopping && now < until;
       now = std::chrono::steady_clock::now()) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(10)));
  }
}

template <class Stream>
void sendFileRange(Stream& stream, Connection& connection, int file_fd, std::int64_t offset, std::uint64_t count,
                   beast::error_code& ec) {
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    off_t at = offset;
    while (count > 0) {
      connection.Moved();
      const ssize_t n = ::sendfile(stream.native_handle(), file_fd, &at, std::min(count, kSendfileStepBytes));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        ec = n < 0 ? beast::error_code(errno, beast::system_category()) : asio::error::eof;
        return;
      }
      count -= static_cast<std::uint64_t>(n);
    }
  } else {
    std::vector<char> chunk(kFileChunkBytes);
    while (count > 0) {
      const ssize_t n = ::pread(file_fd, chunk.data(), std::min<std::uint64_t>(count, chunk.size()), offset);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        ec = n < 0 ? beast::error_code(errno, beast::system_category()) : asio::error::eof;
        return;
      }
      connection.Moved();
      asio::write(stream, asio::buffer(chunk.data(), static_cast<std::size_t>(n)), ec);
      if (ec) {
        return;
      }
      offset += n;
      count -= static_cast<std::uint64_t>(n);
    }
  }
}

// Writes the head with the reply's full Content-Length, then at most
// cut_after body bytes (a fault rule cuts the answer short that way).
template <class Stream>
void writeReply(Stream& stream, Connection& connection, Reply& reply, bool head_request, unsigned version,
                bool keep_alive, std::optional<std::uint64_t> cut_after, beast::error_code& ec) {
  http::response<http::empty_body> head;
  head.version(version);
  head.result(reply.Status);
  head.set(http::field::server, "kovad");
  for (const auto& [name, value] : reply.Headers) {
    head.insert(name, value);
  }
  const std::uint64_t length = reply.File.valid() ? static_cast<std::uint64_t>(reply.File_length) : reply.Body.size();
  head.content_length(head_request ? 0 : length);
  head.keep_alive(keep_alive);
  http::response_serializer<http::empty_body> serializer{head};
  connection.Moved();
  http::write_header(stream, serializer, ec);
  if (ec || head_request) {
    return;
  }
  const std::uint64_t send = cut_after ? std::min(*cut_after, length) : length;
  if (reply.File.valid()) {
    sendFileRange(stream, connection, reply.File.get(), reply.File_offset, send, ec);
  } else if (send > 0) {
    asio::write(stream, asio::buffer(reply.Body.data(), send), ec);
  }
}

// Beast's own read asks the socket for no more than the buffer's free room
// (64 KiB at most), so a large upload took hundreds of thousands of small
// reads. Reading the body here in 1 MiB steps keeps the parser's framing
// (Content-Length or chunked) and its body limit.
template <class Stream>
void readBody(Stream& stream, Connection& connection, beast::flat_buffer& buffer, RequestReader& parser,
              beast::error_code& ec) {
  auto readMore = [&] {
    connection.Moved();
    buffer.commit(stream.read_some(buffer.prepare(kBodyReadBytes), ec));
  };
  while (!parser.is_done()) {
    if (buffer.size() == 0) {
      readMore();
      if (ec) {
        return;
      }
    }
    buffer.consume(parser.put(buffer.data(), ec));
    if (ec == http::error::need_more) {
      ec = {};
      readMore();
    }
    if (ec) {
      return;
    }
  }
}

bool isHttpParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

Reply tooLarge(const Settings& config) {
  return TextReply(413, "error: body larger than " + std::to_string(config.Max_body_bytes) + " bytes");
}

// The log entry of a request whose headers have been read; body facts
// follow once it is received.
LogEntry logEntryOf(const RequestReader& parser) {
  const auto& request = parser.Header;
  LogEntry entry;
  entry.Method = std::string(request.method_string());
  entry.Target = std::string(request.target());
  entry.Host = std::string(request[http::field::host]);
  entry.Headers = parser.Raw_headers;
  return entry;
}

// Reads the body: into a temp file of the bucket when it is an object, into
// its upload's data file when it is a block, else only counted (and hashed when the log or a Content-MD5 needs it).
// Returns 0, or the status to answer before closing (413), or -1 to close.
template <class Stream>
int receiveBody(ServerState& state, Connection& connection, Stream& stream, beast::flat_buffer& buffer,
                RequestReader& parser, const Resolved& resolved, ReceivedBody& received) {
  const auto& request = parser.Header;
  if (KeepsBody(resolved, request.method(), request)) {
    PrepareBody(resolved, request, received);
    parser.Body_fd = received.File.fd();
    parser.Block = received.Block.get();
  }
  if (state.Control_on || request.count(http::field::content_md5) > 0) {
    parser.Digest.emplace();
  }
  if (!parser.is_done()) {
    beast::error_code ec;
    if (beast::iequals(request[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, request.version()};
      http::write(stream, go_on, ec);
    }
    parser.body_limit(state.Served.Config.Max_body_bytes);
    readBody(stream, connection, buffer, parser, ec);
    if (ec) {
      return ec == http::error::body_limit ? 413 : -1;
    }
  }
  received.Size = parser.Body_size;
  if (parser.Digest) {
    received.Md5 = parser.Digest->HexDigest();
  }
  return 0;
}

// The answer to a received request, with the fault rule that fired (if any)
// applied. Drop and delay are the caller's.
Reply replyTo(ServerState& state, const RequestReader& parser, const Resolved& resolved,
              ReceivedBody& received, const std::optional<FaultRule>& fault) {
  auto fires = [&](FaultAction action) { return fault && fault->Action == action; };
  const auto& request = parser.Header;
  if (fires(FaultAction::Status)) {
    Reply reply = TextReply(fault->Status, fault->Body);
    for (const auto& [name, value] : fault->Resp_headers) {
      std::erase_if(reply.Headers, [&](const auto& h) { return strcasecmp(h.first.c_str(), name.c_str()) == 0; });
      reply.Headers.emplace_back(name, value);
    }
    return reply;
  }
  if (parser.Write_errno != 0 || received.Lost) {
    return TextReply(500, ErrnoText(parser.Write_errno ? parser.Write_errno : EIO));
  }
  Reply reply = HandleRequest(state.Served, resolved, request.method(), request, received,
                              fires(FaultAction::Full200));
  // The folders the request changed reach stable storage before its answer.
  if (const int err = FlushFolders(); err != 0 && reply.Status == 200) {
    return TextReply(500, ErrnoText(err));
  }
  if (fires(FaultAction::Short) && reply.File.valid()) {
    reply.File_length = std::min<std::int64_t>(reply.File_length, fault->Bytes);
  }
  return reply;
}

// Waits for the first bytes of the next request. A connection between
// requests may stay idle for the idle timeout; once a request has begun
// its headers must be in within the header deadline. (The first request's
// deadline runs from the accept, set by the accepting loop.)
template <class Stream>
bool awaitRequest(ServerState& state, Connection& connection, Stream& stream, beast::flat_buffer& buffer) {
  const Settings& config = state.Served.Config;
  if (buffer.size() == 0) {
    connection.Idle_since_ms = nowMs();
    connection.Idle = true;
    if (connection.Requests > 0) {
      connection.WaitAtMost(config.Idle_timeout_s * 1000);
    }
    beast::error_code ec;
    buffer.commit(stream.read_some(buffer.prepare(kFirstReadBytes), ec));
    if (ec) {
      return false;
    }
  }
  connection.Head_since_ms = nowMs();
  connection.Logged = false;
  connection.Idle = false;
  if (connection.Requests++ > 0) {
    connection.WaitAtMost(config.Header_timeout_s * 1000);
  }
  return true;
}

// Reads the request's headers into parser; false when the connection is to
// be closed (after a 400 for a malformed head).
template <class Stream>
bool readRequestHead(Stream& stream, Connection& connection, beast::flat_buffer& buffer, RequestReader& parser) {
  parser.header_limit(64 * 1024);
  // Checked once the headers are known. (Not boost::none: this Boost
  // compares a Content-Length against an empty limit as exceeding it.)
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  beast::error_code ec;
  http::read_header(stream, buffer, parser, ec);
  std::string fault;
  if (ec && isHttpParseError(ec)) {
    fault = "error: malformed request: " + ec.message();
  } else if (!ec && parser.Header.count(http::field::host) > 1) {
    // Which of two hosts names the bucket is anybody's guess: no guessing.
    fault = "error: malformed request: more than one Host header";
  }
  if (!fault.empty()) {
    Reply reply = TextReply(400, fault);
    writeReply(stream, connection, reply, false, 11, false, std::nullopt, ec);
    return false;
  }
  return !ec;
}

// Logs the request and picks the fault rule it triggers, when the test control is on.
std::optional<FaultRule> noteRequest(ServerState& state, Connection& connection,
                                     const RequestReader& parser, const Resolved& resolved,
                                     const ReceivedBody& received, bool received_whole,
                                     std::optional<std::uint64_t>& ticket) {
  if (!state.Control_on) {
    return std::nullopt;
  }
  LogEntry entry = logEntryOf(parser);
  entry.Body_len = received.Size;
  entry.Body_md5 = received.Md5.value_or(Md5Hex(""));
  entry.Connection = connection.Order;
  RequestFacts facts{entry.Method, std::nullopt, entry.Headers};
  if (resolved.Where.Error.empty()) {
    facts.Server_path = JoinServerPath(resolved.Where.Segments);
  }
  ticket = state.Log.Append(std::move(entry));
  connection.Logged = true;
  return received_whole ? state.Faults.Take(facts) : std::nullopt;
}

// Answers one request on a bucket port connection. False when the
// connection is to be closed.
template <class Stream>
bool serveOneRequest(ServerState& state, Connection& connection, Stream& stream, beast::flat_buffer& buffer) {
  RequestReader parser;
  if (!awaitRequest(state, connection, stream, buffer) || !readRequestHead(stream, connection, buffer, parser)) {
    return false;
  }
  connection.Head_since_ms = kNoDeadline;
  const auto& request = parser.Header;
  const Resolved resolved = ResolveRequest(state.Served, request[http::field::host], request.target(),
                                           request[http::field::authorization]);
  std::optional<std::uint64_t> ticket;
  auto answer = [&](Reply& reply, bool keep_alive, std::optional<std::uint64_t> cut_after) {
    if (ticket) {
      state.Log.SetStatus(*ticket, reply.Status);
    }
    // Only this connection waits; no lock is held here.
    sleepUnlessStopping(state, state.Served.Config.Delay_ms);
    beast::error_code ec;
    writeReply(stream, connection, reply, request.method() == http::verb::head, request.version(), keep_alive,
               cut_after, ec);
    connection.Idle_since_ms = nowMs();
    connection.Idle = true;  // as soon as the client can see it: from now on it may make room
    return !ec && keep_alive;
  };
  ReceivedBody received;
  const auto declared = parser.content_length();
  const int received_status = declared && *declared > state.Served.Config.Max_body_bytes
                                  ? 413
                                  : receiveBody(state, connection, stream, buffer, parser, resolved, received);
  if (received_status < 0) {
    return false;
  }
  connection.WaitAtMost(kNoDeadline);  // the work itself takes what it takes
  const auto fault = noteRequest(state, connection, parser, resolved, received, received_status == 0, ticket);
  if (received_status == 413) {
    Reply reply = tooLarge(state.Served.Config);
    return answer(reply, false, std::nullopt);
  }
  if (fault && fault->Action == FaultAction::Drop) {
    return false;
  }
  if (fault && fault->Action == FaultAction::Delay) {
    sleepUnlessStopping(state, fault->Delay_ms);
  }
  Reply reply = replyTo(state, parser, resolved, received, fault);
  if (fault && fault->Action == FaultAction::Cut) {
    return answer(reply, false, static_cast<std::uint64_t>(fault->Bytes));
  }
  return answer(reply, parser.keep_alive(), std::nullopt);
}

void serveControl(ServerState& state, tcp::socket& socket) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    beast::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec) {
      return;
    }
    const auto& request = parser.get();
    const ControlReply reply = HandleControl(state.Faults, state.Log, [&state] { return bucketPortQuiet(state); },
                                             request.method(), request.target(), request.body());
    http::response<http::string_body> response{static_cast<http::status>(reply.Status), request.version()};
    response.set(http::field::server, "kovad");
    response.set(http::field::content_type, "application/json");
    response.body() = reply.Body;
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    http::write(socket, response, ec);
    if (ec || !request.keep_alive()) {
      return;
    }
  }
}

void serveBucketPort(ServerState& state, Connection& connection, tcp::socket& socket) {
  beast::flat_buffer buffer;
  if (!state.Tls) {
    while (serveOneRequest(state, connection, socket, buffer)) {
    }
    return;
  }
  ssl::stream<tcp::socket> stream(std::move(socket), *state.Tls);
  beast::error_code ec;
  stream.handshake(ssl::stream_base::server, ec);
  while (!ec && serveOneRequest(state, connection, stream, buffer)) {
  }
  if (!ec) {
    SSL_shutdown(stream.native_handle());  // send close_notify, do not wait for the peer's
  }
  socket = std::move(stream.next_layer());
}

void runConnection(ServerState& state, tcp::socket socket, std::unique_ptr<Connection> connection) {
  const int fd = socket.native_handle();
  try {
    if (connection->Counted) {
      serveBucketPort(state, *connection, socket);
    } else {
      serveControl(state, socket);
    }
  } catch (const std::exception&) {
    // A connection's failure ends that connection only.
  }
  lingeringClose(fd);
  dropConnection(state, fd);
  beast::error_code ignored;
  socket.close(ignored);
}

void acceptLoop(ServerState& state, tcp::acceptor& acceptor, bool control) {
  const Settings& config = state.Served.Config;
  for (;;) {
    tcp::socket socket(acceptor.get_executor());
    beast::error_code ec;
    acceptor.accept(socket, ec);
    ++state.Admitting;
    struct Admitted {
      std::atomic<int>& Count;
      ~Admitted() { --Count; }
    } admitted{state.Admitting};
    if (state.Stopping) {
      return;
    }
    if (ec) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // out of descriptors, say
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto connection = std::make_unique<Connection>();
    connection->Fd = socket.native_handle();
    connection->Counted = !control;
    connection->Stall_ms = control ? kNoDeadline : config.Idle_timeout_s * 1000;
    connection->Idle_since_ms = nowMs();
    connection->WaitAtMost(control ? kNoDeadline : config.Header_timeout_s * 1000);
    const Admission admission = addConnection(state, *connection);
    if (admission == Admission::Stopping) {
      return;
    }
    if (admission == Admission::Refused) {
      refuseBusy(connection->Fd);
      continue;
    }
    const int fd = connection->Fd;
    try {
      std::thread(runConnection, std::ref(state), std::move(socket), std::move(connection)).detach();
    } catch (const std::system_error&) {
      // No thread to be had: this connection is refused, the next may fare better.
      dropConnection(state, fd);
    }
  }
}

bool listenOn(tcp::acceptor& acceptor, const std::string& address, int port, std::string& error) {
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address(address, ec), static_cast<unsigned short>(port));
  if (!ec) acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message();
  }
  return !ec;
}

// The buckets are their owner's alone, whatever their passwords say to others:
// a data folder found open to other users is worth a word at start.
void warnIfShared(const std::string& data_dir) {
  struct stat st {};
  if (stat(data_dir.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    std::fprintf(stderr,
                 "kovad: warning: data folder %s can be read by other users of this machine (mode %04o); "
                 "chmod 700 it to keep the buckets to kovad's user\n",
                 data_dir.c_str(), static_cast<unsigned>(st.st_mode & 07777));
  }
}

std::string openBuckets(const Settings& settings, Catalog& catalog) {
  warnIfShared(settings.Data_dir);
  std::error_code fs_error;
  std::filesystem::create_directories(settings.Data_dir, fs_error);
  const UniqueFd root(open(settings.Data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    return "cannot open data directory " + settings.Data_dir + ": " + std::strerror(errno);
  }
  catalog.Config = settings;
  for (const auto& account : settings.Buckets) {
    std::string error;
    auto bucket = OpenBucket(root.get(), account, catalog.Listings, error);
    if (!bucket) {
      return error;
    }
    catalog.Buckets[account.Name] = std::move(bucket);
  }
  return {};
}

// Stops accepting, wakes every connection and waits for them to finish.
// False when some did not finish in time.
bool stopServing(ServerState& state, std::vector<tcp::acceptor*> acceptors, std::vector<std::thread>& loops) {
  {
    std::lock_guard hold(state.Connections_lock);
    state.Stopping = true;
  }
  for (auto* acceptor : acceptors) {
    ::shutdown(acceptor->native_handle(), SHUT_RDWR);  // wakes the blocked accept()
  }
  for (auto& loop : loops) {
    loop.join();
  }
  state.Reaper_wake.notify_all();
  std::unique_lock hold(state.Connections_lock);
  for (const auto& [fd, connection] : state.Connections) {
    ::shutdown(fd, SHUT_RDWR);
  }
  return state.Connections_done.wait_for(hold, std::chrono::seconds(10),
                                         [&] { return state.Connections.empty(); });
}

std::string loadTls(const Settings& settings, std::unique_ptr<ssl::context>& tls) {
  try {
    tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    tls->use_certificate_chain_file(settings.Tls_cert);
    tls->use_private_key_file(settings.Tls_key, ssl::context::pem);
  } catch (const std::exception& e) {
    return "cannot load TLS certificate " + settings.Tls_cert + " / key " + settings.Tls_key + ": " + e.what();
  }
  return {};
}

// A connection may hold a few descriptors (its socket, a file it sends or
// receives, an upload's files): the cap stays where they can all be had,
// so that idle connections can never take the last descriptor.
void fitToDescriptors(Settings& config) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return;
  }
  const auto fitting = static_cast<std::size_t>(limit.rlim_cur > 64 ? (limit.rlim_cur - 32) / 4 : 8);
  config.Max_connections = std::min(config.Max_connections, fitting);
}

}  // namespace

int RunService(const Settings& settings) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Blocked before any thread starts, so every thread inherits the mask and
  // only sigwait below sees the signals.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  ServerState state;
  state.Control_on = settings.Control_port >= 0;
  std::string error = openBuckets(settings, state.Served);
  if (error.empty() && !settings.Tls_cert.empty()) {
    error = loadTls(settings, state.Tls);
  }
  // Before any connection thread: raised, the limit holds the connection cap at the usual
  // soft limit of 1024 too (it would otherwise bring 512 connections down to 248).
  PrepareDescriptors(static_cast<rlim_t>(state.Served.Config.Max_connections) * 4 + 64);
  fitToDescriptors(state.Served.Config);
  asio::io_context io;
  tcp::acceptor bucket_acceptor(io);
  tcp::acceptor control_acceptor(io);
  if (error.empty()) {
    listenOn(bucket_acceptor, settings.Bind, settings.Port, error);
  }
  if (error.empty() && state.Control_on) {
    // Loopback only, whatever --bind says: the control port has no credentials.
    listenOn(control_acceptor, "127.0.0.1", settings.Control_port, error);
  }
  if (!error.empty()) {
    std::fprintf(stderr, "kovad: %s\n", error.c_str());
    return 1;
  }
  const int control_port = state.Control_on ? control_acceptor.local_endpoint().port() : 0;
  std::printf("kovad listening port=%d control_port=%d\n", bucket_acceptor.local_endpoint().port(), control_port);
  std::fflush(stdout);

  std::vector<std::thread> loops;
  loops.emplace_back(reapConnections, std::ref(state));
  state.Bucket_listen_fd = bucket_acceptor.native_handle();
  std::vector<tcp::acceptor*> acceptors{&bucket_acceptor};
  loops.emplace_back(acceptLoop, std::ref(state), std::ref(bucket_acceptor), false);
  if (state.Control_on) {
    acceptors.push_back(&control_acceptor);
    loops.emplace_back(acceptLoop, std::ref(state), std::ref(control_acceptor), true);
  }
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  if (!stopServing(state, acceptors, loops)) {
    // A connection is stuck in a long transfer: objects are only ever
    // renamed into place, so ending now leaves nothing half written.
    std::fflush(stdout);
    _exit(0);
  }
  return 0;
}

}  // namespace service
