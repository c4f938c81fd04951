#pragma once
// The plugin protocol: HTTP/1.1 messages over local stream sockets, one request and one
// response per connection. The plugin is a server on the agent-to-plugin socket and a
// client on the plugin-to-agent socket; this module holds the message records, the wire
// writer and reader for both directions, and `sendRequest`, which every outgoing plugin
// request goes through.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/base/errors.h"
#include "common/base/record.h"
#include "common/pipes/pipes.h"

namespace zendrels::protocol {

// Header names of the protocol.
inline constexpr std::string_view kHeaderUserAgent = "User-Agent";
inline constexpr std::string_view kHeaderRequestID = "X-Request-Id";
inline constexpr std::string_view kHeaderBrokerPath = "Talvex-Plugin-Broker-Path";
inline constexpr std::string_view kHeaderResourcePath = "Talvex-Plugin-Resource-Path";
inline constexpr std::string_view kHeaderPersistData = "Talvex-Plugin-Persist-Data";
inline constexpr std::string_view kHeaderTaskBody = "Talvex-Plugin-Task-Body";
inline constexpr std::string_view kHeaderErrorCode = "Talvex-Plugin-Error-Code";
inline constexpr std::string_view kHeaderContentType = "Content-Type";
inline constexpr std::string_view kUserAgent = "longRunningPlugin";

// Read budgets the server and the event delivery apply to one whole message.
inline constexpr std::chrono::milliseconds kRequestReadTimeout{30'000};
inline constexpr std::chrono::milliseconds kResponseReadTimeout{60'000};
// Write budget of the server's answer: a peer that does not read it is given up.
inline constexpr std::chrono::milliseconds kResponseWriteTimeout{10'000};
// A negative budget never expires.
inline constexpr std::chrono::milliseconds kNoTimeout{-1};

using HeaderKey = std::string;
using ResponseStatus = int;
using Parameters = std::map<std::string, std::vector<std::string>>;

// Header names are stored and looked up exactly as given; only the reader turns received
// names into their canonical form ("x-request-id" -> "X-Request-Id").
class Headers : public std::map<HeaderKey, std::vector<std::string>> {
 public:
  using std::map<HeaderKey, std::vector<std::string>>::map;

  // First value under key; empty when the key is absent or has no values.
  std::string GetKeyValue(std::string_view key) const;
  // The stored list; empty when absent.
  std::vector<std::string> GetKeyValues(std::string_view key) const;
  // Replaces the entry with a one-element list.
  void SetKeyValue(std::string_view key, std::string value);
  // Replaces the entry with the list; an empty list leaves the key with no values.
  void SetKeyValues(std::string_view key, std::vector<std::string> values);
};

// The canonical form of a header name: each dash-separated word capitalised, the rest lower case;
// names holding bytes that are not valid in a header name come back unchanged.
std::string CanonicalHeaderKey(std::string_view name);

struct Response {
  ::zendrels::protocol::Headers Headers;
  std::optional<std::string> Body;
  ResponseStatus Status = 0;
  std::string TransactionID;
};

struct Route;

struct Request {
  // The request target: path, and "?" with the query when there is one.
  std::string Path;
  ::zendrels::protocol::Headers Headers;
  // Absent when the message has no body framing.
  std::optional<std::string> Body;
  Parameters Params;
  // The matched route; points into the route table of the server that received the
  // request, so it is valid only while that server lives.
  const ::zendrels::protocol::Route* Route = nullptr;
  std::map<std::string, std::string> PathParams;
  std::string TransactionID;
};

using HandleRoute = std::function<std::pair<Response, Err>(const Request&)>;

struct Route {
  std::string Path;
  HandleRoute Handle;
};

// Turns resp into an error response: status, "Talvex-Plugin-Error-Code" = the error's
// text, "Content-Type" = "text/plain", body = the error's detailed form followed, when
// there was a body, by that old body in Base64.
void SetError(Response& resp, int status, const Err& err);

// Standard Base64 (RFC 4648 alphabet, '=' padding, no line breaks).
std::string Base64Encode(std::string_view data);

// ---------------------------------------------------------------------------
// Byte streams

// One direction or both of a connection. Read returns 0 with no error at end of stream.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  virtual Err Write(std::string_view data) = 0;
};

// A socket connection as a Stream. The read budget covers a whole message: it starts with
// the first Read, every Read waits at most for what is left of it, and once it is spent
// reads fail with pipes::ErrTimeout(). The write budget bounds each Write the same way. Does
// not own the connection.
class ConnStream : public Stream {
 public:
  explicit ConnStream(pipes::Conn& conn, std::chrono::milliseconds readTimeout = kNoTimeout,
                      std::chrono::milliseconds writeTimeout = kNoTimeout);

  Result<std::size_t> Read(char* buf, std::size_t n) override;
  Err Write(std::string_view data) override;

 private:
  pipes::Conn& conn_;
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds writeTimeout_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// A stream over memory: reads hand out `input` (at most maxChunk bytes a call), writes
// collect in Output(). Once the input is used up, reads report end of stream or, when set,
// the read error.
class MemoryStream : public Stream {
 public:
  explicit MemoryStream(std::string input = {}, std::size_t maxChunk = SIZE_MAX);

  Result<std::size_t> Read(char* buf, std::size_t n) override;
  Err Write(std::string_view data) override;

  void SetReadError(Err err) { readErr_ = std::move(err); }
  void SetWriteError(Err err) { writeErr_ = std::move(err); }
  const std::string& Output() const { return output_; }

 private:
  std::string input_;
  std::size_t pos_ = 0;
  std::size_t maxChunk_;
  std::string output_;
  Err readErr_;
  Err writeErr_;
};

// ---------------------------------------------------------------------------
// Wire reader and writer

struct ReadLimits {
  // Largest accepted header block (start line and header lines), in bytes.
  std::uint32_t HeaderLimit = 1u << 20;
  // Largest accepted body, in bytes.
  std::uint64_t BodyLimit = std::uint64_t{16} << 20;
};

// The end-of-stream condition: the connection ended before the first byte of a request.
// Compare by identity, or with IsEOF.
const Err& ErrEOF();
bool IsEOF(const Err& err);

// Reads one HTTP/1.1 request. Path is the target as received, Headers carry canonical
// names, Body is absent when the request has neither "Content-Length" nor chunked coding,
// TransactionID stays empty. ErrEOF() when the stream ends before any byte arrived.
Result<Request> ReadRequest(Stream& in, const ReadLimits& limits = {});

// Reads one request in two steps, so that the receiver can decide from the head alone
// whether the body is wanted at all. Limits as for ReadRequest; the body limit applies
// only when the body is read.
class RequestReader {
 public:
  explicit RequestReader(Stream& in, ReadLimits limits = {});
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Path and Headers as ReadRequest gives them; Body stays absent. ErrEOF() when the
  // stream ends before any byte arrived.
  Result<Request> ReadHead();
  // After ReadHead: whether the request has body framing ("Content-Length" or chunked).
  bool HasBody() const;
  // After ReadHead: the whole body (empty without framing), handed over to the caller: a
  // second call returns the first call's error, or an error after a success.
  Result<std::string> ReadBody();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Reads one HTTP/1.1 response with its whole body (framed by "Content-Length", chunked
// coding or the end of the stream). TransactionID is the "X-Request-Id" value.
Result<Response> ReadResponse(Stream& in, const ReadLimits& limits = {});

// An outgoing request as it goes on the wire.
struct HTTPRequest {
  std::string Method;
  // The escaped request target: path beginning with "/", and "?" with the query if any.
  std::string Target;
  std::string Host;
  ::zendrels::protocol::Headers Headers;
  std::optional<std::string> Body;
};

// The escaped request-target form of a path: characters that may not stand in a path are
// percent-encoded (valid %XX escapes are kept), a fragment is dropped, the query is kept
// as given, and a path not beginning with "/" gets one.
std::string EscapeTarget(std::string_view path);

// Start line, "Host", "User-Agent", "Content-Length", then the other entries sorted by
// name, one line per value, an empty line and the body if any.
std::string SerializeRequest(const HTTPRequest& req);

// One header entry held by reference.
struct HeaderValue {
  std::string_view name;
  std::string_view value;
};

// Writes what SerializeRequest gives for req with `extra` set among its headers, byte for
// byte, without copying a large value of `extra`: it goes to `out` in a write of its own
// straight from the caller's text, so a request carrying a whole process table holds
// that table once.
Err WriteRequest(Stream& out, const HTTPRequest& req, const HeaderValue* extra = nullptr);
// Status line, "Connection: close", the entries plus "X-Request-Id" = TransactionID
// sorted by name, an empty line and the raw body bytes.
std::string SerializeResponse(const Response& resp);

// ---------------------------------------------------------------------------
// Client and server

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<Response> ReceiveResponse() = 0;
  virtual Err SendRequest(const Request& req) = 0;
};

// The client side of one connection; both streams usually are the same connection.
class clientHTTP : public Client {
 public:
  explicit clientHTTP(Stream& conn, ReadLimits limits = {});
  clientHTTP(Stream& reqStream, Stream& resStream, ReadLimits limits = {});

  Result<Response> ReceiveResponse() override;
  Err SendRequest(const Request& req) override;

 private:
  Stream* reqStream;
  Stream* resStream;
  ReadLimits limits_;
};

// A POST of req.Path with req's body and headers (names unchanged) and an empty host.
HTTPRequest CreateHTTPRequest(const Request& req);

class Server {
 public:
  virtual ~Server() = default;
  virtual Result<Request> ReceiveRequest() = 0;
  virtual Err SendResponse(const Response& resp) = 0;
  virtual void SetReqRespStream(Stream& reader, Stream& writer) = 0;
};

// The server side of one connection. It matches no routes: the request server compares
// the configured paths itself, so a received request's Route stays empty.
class serverHTTP : public Server {
 public:
  explicit serverHTTP(ReadLimits limits = {});
  serverHTTP(Stream& reader, Stream& writer, ReadLimits limits = {});

  Result<Request> ReceiveRequest() override;
  Err SendResponse(const Response& resp) override;
  void SetReqRespStream(Stream& reader, Stream& writer) override;

  // ReceiveRequest in two steps, for a receiver that decides from the head whether the
  // body is wanted: the request without its body, then the body (see RequestReader).
  Result<Request> ReceiveHead();
  Result<std::string> ReceiveBody();
  // Whether the request whose head was received has body framing.
  bool HeadHasBody() const { return reader_ && reader_->HasBody(); }

 private:
  Stream* reqStream = nullptr;
  Stream* resStream = nullptr;
  ReadLimits limits_;
  std::unique_ptr<RequestReader> reader_;
};

// Writes one plugin request on conn and reads its response. The headers: "User-Agent",
// "Talvex-Plugin-Broker-Path" (when not empty), one "Talvex-Plugin-Resource-Path" per
// resource path, "X-Request-Id", "Talvex-Plugin-Persist-Data" from the current
// configuration ("false" when there is none) and "Talvex-Plugin-Task-Body" (when not
// empty). Does not close the connection.
Result<Response> sendRequest(const std::string& target, const std::string& taskBody, Stream& conn,
                             const std::string& brokerPath,
                             const std::vector<std::string>& resourcePaths,
                             const std::string& txnID, const ReadLimits& limits = {});
// The same over a socket connection; readTimeout bounds reading the response.
Result<Response> sendRequest(const std::string& target, const std::string& taskBody,
                             pipes::Conn& conn, const std::string& brokerPath,
                             const std::vector<std::string>& resourcePaths,
                             const std::string& txnID,
                             std::chrono::milliseconds readTimeout = kNoTimeout);

}  // namespace zendrels::protocol

namespace zendrels {

template <>
struct Record<protocol::Route> {
  static constexpr std::string_view name = "Route";
  static constexpr auto fields = std::make_tuple(Field("Path", &protocol::Route::Path));
};

template <>
struct Record<protocol::Request> {
  static constexpr std::string_view name = "Request";
  using R = protocol::Request;
  static constexpr auto fields = std::make_tuple(
      Field("Path", &R::Path), Field("Headers", &R::Headers), Field("Body", &R::Body),
      Field("Params", &R::Params), Field("Route", &R::Route), Field("PathParams", &R::PathParams),
      Field("TransactionID", &R::TransactionID));
};

template <>
struct Record<protocol::Response> {
  static constexpr std::string_view name = "Response";
  using R = protocol::Response;
  static constexpr auto fields =
      std::make_tuple(Field("Headers", &R::Headers), Field("Body", &R::Body),
                      Field("Status", &R::Status), Field("TransactionID", &R::TransactionID));
};

}  // namespace zendrels
