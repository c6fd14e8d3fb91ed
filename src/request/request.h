// The storage service client: URLs, sending with retry, and the nine requests.
//
// Two failure styles are fixed per request by the protocol, and a third carries the first
// across threads:
//   end the process (print the message, gtype::PrintAndExit): getUrl (unknown cluster),
//     HeadFile, ListDir, UploadFile, CreateBigFile, CompletePutBigFile;
//   return an ObxError whose text the caller prints: PutBigFileBlock, GetFile, DeleteFile,
//     MkdirFile (and newRequest, ClientDo and decodeListing return their reason as text);
//   return an Ending, how a request of the first style would end the process, worked out
//     without printing on any thread and applied by the main thread at the request's turn
//     (applyEnding): headFileAnswer, uploadFileAnswer, completePutBigFileAnswer. HeadFile,
//     UploadFile and CompletePutBigFile are these followed by applyEnding, so both ways
//     print the same bytes.
// Requests of the second and third style run on upload workers and on the jobs started
// ahead (obxdb/pipeline.h), so they never end the process themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gtype/gtype.h"

namespace request {

// An error value: Failed false stands for success; Text never ends in a line feed.
struct ObxError {
  bool Failed = false;
  std::string Text;
  bool operator==(const ObxError&) const = default;
};

inline ObxError errorOf(std::string text) { return ObxError{true, std::move(text)}; }

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Most bytes kept of an answer body that is not the data a request asked for (an error
// page, the body of a PUT's answer): enough for any message, and nothing a hostile server
// can grow.
inline constexpr std::size_t ErrorBodyLimit = 65536;

// A request ready to send. Header names are given as the protocol names them and go out
// in canonical form; Body is sent with a Content-Length when Has_body is set (PUT and POST
// always send one, 0 when empty).
struct Request {
  std::string Method;
  std::string Url;
  HeaderList Headers;
  std::string_view Body;
  bool Has_body = false;
  long Receive_buffer_bytes = 0;  // libcurl's receive buffer; 0 keeps its default
  // The status whose body is the data asked for (206 for a range read, 200 for a listing
  // page), and the most bytes of it kept; 0 = no answer carries data. Every other body
  // keeps at most ErrorBodyLimit bytes.
  long Data_status = 0;
  std::size_t Data_limit = 0;
};

struct Response {
  long StatusCode = 0;
  HeaderList Headers;
  std::string Body;
  // The body went on past its limit: Body holds the bytes up to the limit and the
  // transfer was ended there.
  bool Body_cut = false;
};

// Exactly one of Resp and Err is set.
struct DoResult {
  std::optional<Response> Resp;
  std::string Err;
};

// The service host, host[:port]: the environment variable OBXTOOL_SERVICE_HOST when set
// and not empty, else the build setting of the same name.
std::string serviceHost();

// At start: ends the process with one "Error: OBXTOOL_SERVICE_HOST ..." line and status 2
// when the variable is set to something other than host[:port], before it could fail later
// as an error that does not name it.
void CheckServiceHostOrExit();

// Builds the URL of a server path; management URL when is_manger. Ends the process with
// "Error: Cluster: %s\n" when the cluster is not supported. Main thread only: the requests
// that run on other threads build their URL with serviceUrl (after clusterEnding where
// their answer can carry an ending).
std::string getUrl(const std::string& path, bool is_manger);

// getUrl's URL without its cluster check; never ends the process. The settings checks end
// the process for any cluster but KOVA-MY before a command runs, and GlobalUserInfo is
// read-only from then on, so a request of a running command finds the cluster supported.
std::string serviceUrl(const std::string& path, bool is_manger);

// A new request with the Basic authentication header of the bucket already set. Returns
// the reason when the URL cannot be sent as it is (the "http new requset error" cases).
std::optional<std::string> newRequest(const std::string& method, const std::string& url,
                                      Request& req);

// newRequest for the requests that end the process: prints "http new requset error:%s\n"
// and ends the process when the URL cannot be sent.
Request newRequestOrExit(const std::string& method, const std::string& url);

// ClientDo for the requests that end the process: prints "http client do error:%s\n" and
// ends the process when no answer came.
Response sendOrExit(const Request& req);

// Sends the request with the bounded retry of the protocol: at most five attempts
// (OBXTOOL_RETRIES may set another number, OBXTOOL_RETRY_WAIT_MS a pause between them), and
// a 500 answer is sent again only on the first two attempts when its body holds
// "Internal Server Error" after its first byte.
DoResult ClientDo(const Request& req);

// How long the last attempt this thread sent waited for the first byte of its answer, and
// how long it took in all, in microseconds; zeros before any answer.
struct RequestTiming {
  std::int64_t First_byte_us = 0;
  std::int64_t Total_us = 0;
};
RequestTiming lastRequestTiming();

// The link's round trip as the latest HEAD answers show it, on any thread
// (request/round_trip.h); INT64_MAX before the first such answer.
std::int64_t linkRoundTripUs();

// First value of a response header, name matched without regard to case; "" when absent.
std::string headerValue(const Response& resp, std::string_view name);

// HEAD of a server path: 1 and the facts when it exists, 0 and an empty record on 404.
// Every other outcome prints its message and ends the process.
int HeadFile(const std::string& path, gtype::ObxFileInfo& info);

// How a request that ends the process on failure would end it, worked out without printing
// or ending anything, so a request sent ahead from a worker thread is answered at its turn.
struct Ending {
  bool Ends = false;  // false: the request went through
  std::string Text;   // printed as raw bytes before the process ends
  int Status = 0;     // exit status
};

// Prints the text and ends the process when the ending says so; returns otherwise.
void applyEnding(const Ending& ending);

// How getUrl ends the process for the cluster of the settings ("Error: Cluster: %s\n",
// status 2); nullopt for the supported one.
std::optional<Ending> clusterEnding();

// HeadFile's answer without its effects: Found and Info as HeadFile returns them, or the
// message and status with which HeadFile would end the process.
struct HeadAnswer {
  int Found = 0;
  gtype::ObxFileInfo Info;
  Ending Failure;
};

// Sends the HEAD of a server path; safe on any thread.
HeadAnswer headFileAnswer(const std::string& path);

// Applies an answer as HeadFile would: ends the process on a failure, else fills info.
int takeHeadAnswer(const HeadAnswer& answer, gtype::ObxFileInfo& info);

// One page of a server folder listing; iter empty for the first page. 0 and an empty page
// on 404; every other failure prints its message and ends the process.
int ListDir(const std::string& path, const std::string& iter, gtype::ObxlistInfo& info);

// ListDir's answer without its effects: Found and Page as ListDir gives them, or the
// message and status with which it would end the process. Safe on any thread.
struct ListAnswer {
  int Found = 0;
  gtype::ObxlistInfo Page;
  Ending Failure;
};
ListAnswer listDirAnswer(const std::string& path, const std::string& iter);

// Applies an answer as ListDir would: ends the process on a failure, else hands over the
// page. ListDir is listDirAnswer followed by this, so both ways print the same bytes.
int takeListAnswer(ListAnswer& answer, gtype::ObxlistInfo& info);

// Decodes a listing body; on failure returns the decoder's error text.
std::optional<std::string> decodeListing(std::string_view body, gtype::ObxlistInfo& info);

// Whole-file upload; returns only after a 200 answer, otherwise prints and ends the process.
void UploadFile(const std::string& path, std::string_view body, std::int64_t size,
                std::int64_t mtime);

// UploadFile without its effects: how it would end the process, or no ending after a 200
// answer. Safe on any thread.
Ending uploadFileAnswer(const std::string& path, std::string_view body, std::int64_t mtime);

// Announces a multipart upload of size bytes; prints and ends the process on failure.
void CreateBigFile(const std::string& path, std::int64_t size, std::int64_t mtime);

// CreateBigFile without its effects: how it would end the process, or no ending after a
// 200 answer. Safe on any thread.
Ending createBigFileAnswer(const std::string& path, std::int64_t size, std::int64_t mtime);

// Sends block index of a multipart upload. Safe to call from several threads at once.
ObxError PutBigFileBlock(const std::string& path, std::string_view body, std::int64_t size,
                         std::int64_t index);

// Completes a multipart upload; prints and ends the process on failure.
void CompletePutBigFile(const std::string& path);

// The service's own answer to a multipart stage that failed; StatusCode 0 and no body when
// the request never got one (it could not be built or sent).
struct ServiceAnswer {
  long StatusCode = 0;
  std::string Body;
};

// PutBigFileBlock's error together with the answer behind it, so the caller can tell a
// void upload (the service wants it initiated again) from a failure worth resuming.
struct BlockAnswer {
  ObxError Error;
  ServiceAnswer Answer;
};
BlockAnswer putBigFileBlockAnswer(const std::string& path, std::string_view body,
                                  std::int64_t size, std::int64_t index);

// CompletePutBigFile without its effects: how it would end the process (no ending after a
// 200 or a tolerated answer) and the answer behind that. Main thread.
struct CompleteAnswer {
  Ending Failure;
  ServiceAnswer Answer;
};
CompleteAnswer completePutBigFileAnswer(const std::string& path);

// Reads size bytes from offset (size >= 1) of a file of file_size bytes as the HEAD gave
// it (-1 when not known); the body of the 206 answer, or an error. An answer longer than
// size bytes, or whose Content-Range names another start, a range past the one asked, another
// total or a shorter range than the body holds, is an error; a shorter range that comes
// with exactly its bytes is a short answer.
ObxError GetFile(const std::string& path, std::int64_t offset, std::int64_t size,
                 std::int64_t file_size, std::string& bytes);

// The error text of a 206 answer whose Content-Range (content_range, not empty) does not
// name the range asked or a shorter one from its start, of a file of file_size bytes (-1 =
// not known), or names a shorter range than the body_bytes of the answer hold; nullopt when
// the answer can be taken.
std::optional<std::string> checkContentRange(std::string_view content_range,
                                             std::int64_t offset, std::int64_t size,
                                             std::int64_t file_size, std::int64_t body_bytes);

// Deletes one server path; a 404 counts as deleted.
ObxError DeleteFile(const std::string& path);

// Creates one server folder; only a 200 answer is success.
ObxError MkdirFile(const std::string& path);

}  // namespace request
