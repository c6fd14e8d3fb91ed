// Sending requests: URLs, the libcurl handle of each thread, and the bounded retry.
#include "request/request.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <curl/curl.h>

#include "gtype/decimal.h"
#include "request/bucket_name.h"
#include "request/digest.h"
#include "request/parse.h"
#include "request/retry_settings.h"
#include "request/round_trip.h"
#include "request/url.h"

namespace request {

namespace {

// Larger announced bodies grow as they arrive instead of being reserved up front.
constexpr std::size_t kMaxBodyReserve = 16 * gtype::BlockSize;

struct SlistFree {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

// Handles of threads that ended, with their open connections, the most recently used last.
// A thread that starts takes one up, so the five workers of each multipart upload (threads
// of that upload alone) go on over the connections the workers before them opened, whose
// congestion windows are already open, instead of opening new ones that start slow.
// Never destroyed: threads may still hand theirs back while the process ends.
struct IdleHandles {
  std::mutex mux;
  std::vector<CURL*> handles;
};
IdleHandles& idleHandles() {
  static IdleHandles* idle = new IdleHandles;
  return *idle;
}

// The name lookups of all handles, shared: a handle's own cache starts empty, so each new
// worker looked the service's name up again, on a resolver thread of its own, before its
// first connection. In a burst of new workers over a 2.4 ms round trip one in ten waited
// 0.4 ms or more for it, and some 4 ms; shared, the first lookup serves the rest.
struct SharedLookups {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};
SharedLookups& sharedLookups() {
  static SharedLookups* shared = [] {
    auto* s = new SharedLookups;
    s->share = curl_share_init();
    if (s->share != nullptr) {
      curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(s->share, CURLSHOPT_USERDATA, s);
      curl_share_setopt(s->share, CURLSHOPT_LOCKFUNC,
                        +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
                          static_cast<SharedLookups*>(user)->locks[data].lock();
                        });
      curl_share_setopt(s->share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
        static_cast<SharedLookups*>(user)->locks[data].unlock();
      });
    }
    return s;
  }();
  return *shared;
}

struct ThreadHandle {
  CURL* curl = nullptr;
  ThreadHandle() {
    IdleHandles& idle = idleHandles();
    {
      std::lock_guard<std::mutex> lock(idle.mux);
      if (!idle.handles.empty()) {
        curl = idle.handles.back();
        idle.handles.pop_back();
      }
    }
    if (curl == nullptr) {
      curl = curl_easy_init();
      // curl_easy_reset keeps the share.
      CURLSH* share = sharedLookups().share;
      if (curl != nullptr && share != nullptr) curl_easy_setopt(curl, CURLOPT_SHARE, share);
    }
  }
  ~ThreadHandle() {
    if (curl == nullptr) return;
    IdleHandles& idle = idleHandles();
    std::lock_guard<std::mutex> lock(idle.mux);
    idle.handles.push_back(curl);
  }
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
};

// One handle per thread while it lives: curl_easy_reset keeps its connection cache, so
// consecutive requests (and each upload worker's blocks) reuse one connection.
CURL* threadHandle() {
  thread_local ThreadHandle handle;
  return handle.curl;
}

thread_local RequestTiming last_timing;

// Set while the program starts, on the thread that runs main.
const std::thread::id main_thread = std::this_thread::get_id();

// The answers of every thread that measure the link; a lock per answer costs nothing
// beside the request it follows.
struct SharedRoundTrip {
  std::mutex mux;
  RoundTripLog log;
  // The shortest TCP handshake any request of the command made: the link's round trip
  // before a queue of this command filled.
  std::int64_t least_handshake_us = UnknownRoundTrip;
};

// Never destroyed: workers may still note an answer while the process ends.
SharedRoundTrip& sharedRoundTrip() {
  static SharedRoundTrip* shared = new SharedRoundTrip;
  return *shared;
}

// What one attempt's answer callbacks share: where the body goes, and the limit on what it
// may grow to under the status the answer came with.
struct AnswerSink {
  CURL* curl = nullptr;
  Response* resp = nullptr;
  const Request* req = nullptr;
  long status = 0;  // known once the answer's header block is complete, before any body byte
  bool expects_body = true;  // a HEAD answer announces a length but has no body

  std::size_t bodyLimit() const {
    return req->Data_status != 0 && status == req->Data_status ? req->Data_limit
                                                                : ErrorBodyLimit;
  }
};

// libcurl 7.88 hands over a value of only blanks ("Name: \r\n") as "\r"; a header that is
// present but empty must read as empty.
std::string_view trimBlank(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// libcurl parses the header lines; all we need from them while the answer arrives is, at
// the blank line that ends each header block (an interim 1xx answer has its own), the
// status and the announced length.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<AnswerSink*>(user);
  std::string_view line(data, size * count);
  if (line != "\r\n" && line != "\n") return size * count;
  curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &sink->status);
  curl_header* length = nullptr;
  if (!sink->expects_body ||
      curl_easy_header(sink->curl, "Content-Length", 0, CURLH_HEADER, -1, &length) != CURLHE_OK) {
    return size * count;
  }
  // Range reads arrive as BlockSize bodies: one allocation instead of a growth series, but
  // never more than the body may hold whatever length the server announces.
  const std::optional<std::size_t> bytes =
      gtype::ParseDecimal<std::size_t>(trimBlank(length->value));
  if (bytes) sink->resp->Body.reserve(std::min({*bytes, kMaxBodyReserve, sink->bodyLimit()}));
  return size * count;
}

// The final answer's headers in arrival order, copied out of the handle, which the next
// request on this thread reuses.
void copyHeaders(CURL* curl, Response& resp) {
  resp.Headers.clear();
  curl_header* prev = nullptr;
  while (curl_header* h = curl_easy_nextheader(curl, CURLH_HEADER, -1, prev)) {
    resp.Headers.emplace_back(h->name, trimBlank(h->value));
    prev = h;
  }
}

// Keeps the body up to its limit. One byte more ends the transfer at once: a server that
// sends more than was asked, or an error page without end, costs no more memory than the
// limit and no time reading the rest.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<AnswerSink*>(user);
  std::string& body = sink->resp->Body;
  const std::size_t bytes = size * count;
  const std::size_t room = sink->bodyLimit() - std::min(body.size(), sink->bodyLimit());
  if (bytes > room) {
    body.append(data, room);
    sink->resp->Body_cut = true;
    return 0;
  }
  body.append(data, bytes);
  return bytes;
}

// libcurl silently sends a request a second time when a reused connection closes before
// any answer byte. That would make one attempt two requests on the wire, so every send
// after the first within one attempt is refused and the attempt fails instead.
int allowFirstSendOnly(void* user, char*, char*, int, int) {
  int* sends = static_cast<int*>(user);
  ++*sends;
  return *sends > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

// The header lines of a request: ours in canonical form, libcurl's unwanted defaults off.
SlistPtr buildHeaders(const Request& req) {
  curl_slist* list = nullptr;
  bool has_content_type = false;
  for (const auto& [name, value] : req.Headers) {
    std::string key = canonicalHeaderKey(name);
    has_content_type = has_content_type || asciiEqualFold(key, "content-type");
    // "Name;" is libcurl's way to send a header that is present with an empty value.
    std::string line = value.empty() ? key + ";" : key + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  list = curl_slist_append(list, "Accept:");
  list = curl_slist_append(list, "Expect:");
  if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
  return SlistPtr(list);
}

void setMethod(CURL* curl, const Request& req) {
  if (req.Method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    return;
  }
  if (req.Method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (req.Has_body || req.Method == "PUT" || req.Method == "POST") {
    // The body is sent from the caller's memory with a Content-Length; every attempt sends
    // it again from its first byte.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(req.Body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.Body.empty() ? "" : req.Body.data());
  }
  if (req.Method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
}

// The CA bundle -s trusts: OBXTOOL_CA_BUNDLE from the environment when set and not empty
// (a private CA, such as kovad's own, without a rebuild), else the build setting; empty
// means the system's trusted roots. Read once, before any worker asks.
const char* caBundle() {
  static const std::string bundle = [] {
    const char* from_env = std::getenv("OBXTOOL_CA_BUNDLE");
    return std::string(from_env != nullptr && from_env[0] != '\0' ? from_env : OBXTOOL_CA_BUNDLE);
  }();
  return bundle.c_str();
}

// Why the CA bundle cannot be read, when it is there but no regular file: TLS would open
// a fifo nobody writes and wait for ever. A bundle that is not there at all is left to
// the TLS layer, whose error names it.
const std::optional<std::string>& caBundleProblem() {
  static const std::optional<std::string> problem = []() -> std::optional<std::string> {
    struct stat st {};
    const char* bundle = caBundle();
    if (bundle[0] == '\0' || ::stat(bundle, &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
    return std::string("the CA bundle ") + bundle + " is not a regular file";
  }();
  return problem;
}

// The shortest handshake the command's connections took so far; UnknownRoundTrip before
// the first.
std::int64_t leastHandshakeUs() {
  SharedRoundTrip& shared = sharedRoundTrip();
  std::lock_guard<std::mutex> lock(shared.mux);
  return shared.least_handshake_us;
}

// A handshake that is lost (a SYN or its answer dropped by a full queue or a lossy link)
// waits a second for the kernel's retransmission, and the request behind it with it: over a
// 2.4 ms round trip, the 25 small reads of a mixed tree that opened connections while its
// large files filled the link each waited 1.0 s so. Within the attempt's connect timeout, a
// connection not made within ReconnectHandshakes of the shortest handshake the command's
// connections took (at least ReconnectAfterMs) is given up and made again on a fresh
// socket, each time allowed twice as long. Nothing of the request went out, so it is still
// one attempt. The shortest handshake, not a HEAD's wait: that holds a second round trip
// on a new connection, and HEADs queued behind large answers once waited 220 ms over that
// 2.4 ms link. Over a 40 ms round trip under load handshakes took up to 120 ms.
constexpr std::int64_t ReconnectHandshakes = 5;
constexpr long ReconnectAfterMs = 100;

CURLcode performConnectingAgain(CURL* curl, const int& sends) {
  const long budget_ms = connectTimeoutS() * 1000;
  const std::int64_t round_trip_us = leastHandshakeUs();
  if (round_trip_us == UnknownRoundTrip) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, budget_ms);
    return curl_easy_perform(curl);
  }
  long allowed_ms = static_cast<long>(std::clamp<std::int64_t>(
      round_trip_us * ReconnectHandshakes / 1000, ReconnectAfterMs, budget_ms));
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    const long left_ms = std::max<long>(budget_ms - static_cast<long>(spent.count()), 1);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(allowed_ms, left_ms));
    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OPERATION_TIMEDOUT || sends != 0 || allowed_ms >= left_ms) return code;
    allowed_ms *= 2;
  }
}

// One attempt; returns the HTTP layer's error text, or nullopt with resp filled.
std::optional<std::string> sendOnce(const Request& req, const curl_slist* headers,
                                    Response& resp) {
  CURL* curl = threadHandle();
  if (curl == nullptr) return std::string("cannot create an HTTP handle");
  if (req.Url.rfind("https:", 0) == 0 && caBundleProblem()) {
    return req.Method + " \"" + req.Url + "\": " + *caBundleProblem();
  }
  curl_easy_reset(curl);
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, req.Url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  // The server path must reach the service exactly as given: no dot-segment squashing.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // No byte moving in either direction for the stall period counts as a broken connection.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stallTimeoutS());
  if (const char* bundle = caBundle(); bundle[0] != '\0') {
    curl_easy_setopt(curl, CURLOPT_CAINFO, bundle);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (req.Receive_buffer_bytes > 0) {
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, req.Receive_buffer_bytes);
  }
  AnswerSink sink{curl, &resp, &req, 0, req.Method != "HEAD"};
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
  int sends = 0;
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, allowFirstSendOnly);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &sends);
  setMethod(curl, req);

  CURLcode code = performConnectingAgain(curl, sends);
  // Ending an overlong body is ours, not a failure of the HTTP layer: the answer stands,
  // with the bytes kept, and is not sent again.
  if (code == CURLE_WRITE_ERROR && resp.Body_cut) code = CURLE_OK;
  if (code == CURLE_ABORTED_BY_CALLBACK && sends > 1) {
    code = CURLE_GOT_NOTHING;
    error_buffer[0] = '\0';
  }
  if (code != CURLE_OK) {
    std::string text = req.Method + " \"" + req.Url + "\": " + curl_easy_strerror(code);
    if (error_buffer[0] != '\0') text += std::string(" (") + error_buffer + ")";
    return text;
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resp.StatusCode);
  curl_off_t first_byte_us = 0;
  curl_off_t total_us = 0;
  curl_easy_getinfo(curl, CURLINFO_STARTTRANSFER_TIME_T, &first_byte_us);
  curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &total_us);
  last_timing = RequestTiming{first_byte_us, total_us};
  long connects = 0;
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
  curl_off_t looked_up_us = 0;
  curl_off_t connected_us = 0;
  if (connects > 0) {
    curl_easy_getinfo(curl, CURLINFO_NAMELOOKUP_TIME_T, &looked_up_us);
    curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected_us);
  }
  if (connects > 0 || measuresLink(req.Method, req.Has_body)) {
    SharedRoundTrip& shared = sharedRoundTrip();
    std::lock_guard<std::mutex> lock(shared.mux);
    if (measuresLink(req.Method, req.Has_body)) noteFirstByte(shared.log, first_byte_us);
    if (connects > 0 && connected_us > looked_up_us) {
      shared.least_handshake_us = std::min<std::int64_t>(shared.least_handshake_us,
                                                         connected_us - looked_up_us);
    }
  }
  copyHeaders(curl, resp);
  return std::nullopt;
}

// Header values come partly from the service (the listing iterator); a line break in one
// would smuggle a header of its own into the request.
std::optional<std::string> refusedHeader(const Request& req) {
  for (const auto& [name, value] : req.Headers) {
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return req.Method + " \"" + req.Url + "\": invalid value for header " +
             canonicalHeaderKey(name);
    }
  }
  return std::nullopt;
}

// The path part of a URL built by getUrl: everything after the authority.
std::string_view urlPath(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::size_t slash = url.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string_view{} : url.substr(slash);
}

bool hasDotSegment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string serviceHost() {
  // Reaching a service on another host or port should not need a rebuild.
  const char* from_env = std::getenv("OBXTOOL_SERVICE_HOST");
  if (from_env != nullptr && from_env[0] != '\0') return from_env;
  return OBXTOOL_SERVICE_HOST;
}

std::optional<Ending> clusterEnding() {
  const std::string& cluster = gtype::GlobalUserInfo.Cluster;
  if (cluster == "KOVA-MY") return std::nullopt;
  return Ending{true, "Error: Cluster: " + cluster + "\n", gtype::ExitUsage};
}

void CheckServiceHostOrExit() {
  const char* from_env = std::getenv("OBXTOOL_SERVICE_HOST");
  if (from_env != nullptr && from_env[0] != '\0' && !isServiceHost(from_env)) {
    gtype::PrintAndExit(gtype::ExitUsage,
                        "Error: OBXTOOL_SERVICE_HOST \"%s\" is not host[:port], for example "
                        "kova.localhost:8480.\n",
                        from_env);
  }
}

std::string getUrl(const std::string& path, bool is_manger) {
  if (std::optional<Ending> ending = clusterEnding()) applyEnding(*ending);
  return serviceUrl(path, is_manger);
}

std::string serviceUrl(const std::string& path, bool is_manger) {
  const gtype::UserInfo& info = gtype::GlobalUserInfo;
  std::string scheme = info.Ssl ? "https://" : "http://";
  // A path without its leading "/" would run into the bucket name or the host.
  std::string encoded = percentEncodePath(path);
  if (encoded.empty() || encoded[0] != '/') encoded.insert(0, "/");
  const std::string host = serviceHost();
  if (is_manger) return scheme + host + "/" + info.User + encoded;
  return scheme + info.User + "." + host + encoded;
}

std::optional<std::string> newRequest(const std::string& method, const std::string& url,
                                      Request& req) {
  req = Request{};
  std::string_view path = urlPath(url);
  if (path.empty()) return "parse \"" + url + "\": missing path";
  // "." and ".." would let the service resolve the path outside the server path given,
  // or into another bucket on the management URL.
  if (hasDotSegment(path)) return "parse \"" + url + "\": dot segment in path";
  req.Method = method;
  req.Url = url;
  const gtype::UserInfo& info = gtype::GlobalUserInfo;
  req.Headers.emplace_back("authorization", "Basic " + base64Encode(info.User + ":" + info.Passwd));
  return std::nullopt;
}

DoResult ClientDo(const Request& req) {
  // Lines printed so far show while the answer is awaited; in between, output is written
  // in large pieces rather than a system call per line. Only the main thread prints, and a
  // worker taking the lock of standard output for each request would only contend for it
  // (a tenth of a 300-file download's time on loopback went to waking such waiters).
  if (std::this_thread::get_id() == main_thread) std::fflush(stdout);
  if (auto refused = refusedHeader(req)) return DoResult{std::nullopt, *refused};
  SlistPtr headers = buildHeaders(req);
  std::string last_error;
  const int attempts = retryAttempts();
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // A service restarting needs a moment; Ctrl-C ends the process during the pause.
    if (const std::int64_t pause_ms = retryPauseMs(retryWaitMs(), attempt); pause_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    Response resp;
    if (auto error = sendOnce(req, headers.get(), resp)) {
      last_error = std::move(*error);
      continue;
    }
    if (!shouldRetryAttempt(resp.StatusCode, attempt, attempts, resp.Body)) {
      return DoResult{std::move(resp), {}};
    }
  }
  return DoResult{std::nullopt, last_error};
}

RequestTiming lastRequestTiming() { return last_timing; }

std::int64_t linkRoundTripUs() {
  SharedRoundTrip& shared = sharedRoundTrip();
  std::lock_guard<std::mutex> lock(shared.mux);
  return recentRoundTripUs(shared.log);
}

Request newRequestOrExit(const std::string& method, const std::string& url) {
  Request req;
  if (std::optional<std::string> error = newRequest(method, url, req)) {
    gtype::PrintAndExit(gtype::ExitFailure, "http new requset error:%s\n", error->c_str());
  }
  return req;
}

Response sendOrExit(const Request& req) {
  DoResult result = ClientDo(req);
  if (!result.Resp) {
    gtype::PrintAndExit(gtype::ExitFailure, "http client do error:%s\n", result.Err.c_str());
  }
  return std::move(*result.Resp);
}

std::string headerValue(const Response& resp, std::string_view name) {
  for (const auto& [key, value] : resp.Headers) {
    if (asciiEqualFold(key, name)) return value;
  }
  return {};
}

}  // namespace request
