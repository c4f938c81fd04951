#include "host/protocol/protocol.h"

#include <algorithm>
#include <cstring>

#include "common/base/format.h"
#include "model/config/config.h"

namespace zendrels::protocol {

// ---------------------------------------------------------------------------
// Headers

std::string Headers::GetKeyValue(std::string_view key) const {
  // The map compares std::string keys only, so the view is copied for the lookup. Unlike
  // operator[], find adds no empty entry for an absent key.
  auto it = find(std::string(key));
  if (it == end() || it->second.empty()) return {};
  return it->second.front();
}

std::vector<std::string> Headers::GetKeyValues(std::string_view key) const {
  auto it = find(std::string(key));
  if (it == end()) return {};
  return it->second;
}

void Headers::SetKeyValue(std::string_view key, std::string value) {
  (*this)[std::string(key)] = std::vector<std::string>{std::move(value)};
}

void Headers::SetKeyValues(std::string_view key, std::vector<std::string> values) {
  (*this)[std::string(key)] = std::move(values);
}

// ---------------------------------------------------------------------------
// Error responses

std::string Base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts keep bytes above 0x7f from sign-extending over their neighbours. "Man" becomes
    // 0x4d616e, whose six-bit pieces 19, 22, 5 and 46 give "TWFu".
    const unsigned v = static_cast<unsigned char>(data[i]) << 16 |
                       static_cast<unsigned char>(data[i + 1]) << 8 |
                       static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    // One or two bytes are left; they take the top of the 24 bits, with zeros below. "M" becomes
    // "TQ==" and "Ma" becomes "TWE=".
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

void SetError(Response& resp, int status, const Err& err) {
  resp.Status = status;
  resp.Headers.SetKeyValue(kHeaderErrorCode, ErrorText(err));
  resp.Headers.SetKeyValue(kHeaderContentType, "text/plain");
  // Built apart from resp.Body, because the old body is still needed below and is replaced only at
  // the end.
  std::string body = Sprintf("%+v", err);
  if (resp.Body) {
    // The old body may be binary; Base64 keeps the text response readable.
    body += "\nContent (Base64 Encoded):\n";
    body += Base64Encode(*resp.Body);
  }
  resp.Body = std::move(body);
}

// ---------------------------------------------------------------------------
// Streams

ConnStream::ConnStream(pipes::Conn& conn, std::chrono::milliseconds readTimeout,
                       std::chrono::milliseconds writeTimeout)
    : conn_(conn), timeout_(readTimeout), writeTimeout_(writeTimeout) {}

Result<std::size_t> ConnStream::Read(char* buf, std::size_t n) {
  std::chrono::milliseconds wait = kNoTimeout;
  if (timeout_.count() >= 0) {
    const auto now = std::chrono::steady_clock::now();
    if (!deadline_) deadline_ = now + timeout_;
    const auto left = *deadline_ - now;
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return pipes::ErrTimeout();
    }
    wait = std::chrono::ceil<std::chrono::milliseconds>(left);
  }
  return conn_.Read(buf, n, wait);
}

Err ConnStream::Write(std::string_view data) {
  return conn_.WriteAll(data, writeTimeout_);
}

// A chunk size of 0 is raised to 1; otherwise Read would return 0 with input left, which means end
// of stream.
MemoryStream::MemoryStream(std::string input, std::size_t maxChunk)
    : input_(std::move(input)), maxChunk_(std::max<std::size_t>(maxChunk, 1)) {}

Result<std::size_t> MemoryStream::Read(char* buf, std::size_t n) {
  // A read error that was set is held back until the input has been handed out, so a message can
  // break off midway.
  if (pos_ >= input_.size()) {
    if (readErr_) return readErr_;
    return std::size_t{0};
  }
  const std::size_t count = std::min({n, maxChunk_, input_.size() - pos_});
  std::memcpy(buf, input_.data() + pos_, count);
  pos_ += count;
  return count;
}

Err MemoryStream::Write(std::string_view data) {
  if (writeErr_) return writeErr_;
  output_.append(data);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Client

clientHTTP::clientHTTP(Stream& conn, ReadLimits limits)
    : reqStream(&conn), resStream(&conn), limits_(limits) {}

clientHTTP::clientHTTP(Stream& reqStream, Stream& resStream, ReadLimits limits)
    : reqStream(&reqStream), resStream(&resStream), limits_(limits) {}

HTTPRequest CreateHTTPRequest(const Request& req) {
  HTTPRequest out;
  out.Method = "POST";
  // Only the target is escaped here; header values are tidied later, when the request is
  // serialized.
  out.Target = EscapeTarget(req.Path);
  out.Host = "";
  out.Headers = req.Headers;
  out.Body = req.Body;
  return out;
}

Err clientHTTP::SendRequest(const Request& req) {
  return reqStream->Write(SerializeRequest(CreateHTTPRequest(req)));
}

Result<Response> clientHTTP::ReceiveResponse() {
  return ReadResponse(*resStream, limits_);
}

// ---------------------------------------------------------------------------
// Server

serverHTTP::serverHTTP(ReadLimits limits) : limits_(limits) {}

serverHTTP::serverHTTP(Stream& reader, Stream& writer, ReadLimits limits)
    : reqStream(&reader), resStream(&writer), limits_(limits) {}

void serverHTTP::SetReqRespStream(Stream& reader, Stream& writer) {
  reqStream = &reader;
  resStream = &writer;
}

Result<Request> serverHTTP::ReceiveRequest() {
  if (reqStream == nullptr) return Err(MakeError("protocol: no request stream set"));
  return ReadRequest(*reqStream, limits_);
}

Result<Request> serverHTTP::ReceiveHead() {
  if (reqStream == nullptr) return Err(MakeError("protocol: no request stream set"));
  // Each head gets a new reader. It holds the parser's state and any body bytes that arrived along
  // with the head, so ReceiveBody has to go on with this same object.
  reader_ = std::make_unique<RequestReader>(*reqStream, limits_);
  return reader_->ReadHead();
}

Result<std::string> serverHTTP::ReceiveBody() {
  if (!reader_) return Err(MakeError("protocol: request body read before its head"));
  return reader_->ReadBody();
}

Err serverHTTP::SendResponse(const Response& resp) {
  if (resStream == nullptr) return MakeError("protocol: no response stream set");
  return resStream->Write(SerializeResponse(resp));
}

// ---------------------------------------------------------------------------
// Outgoing plugin requests

Result<Response> sendRequest(const std::string& target, const std::string& taskBody, Stream& conn,
                             const std::string& brokerPath,
                             const std::vector<std::string>& resourcePaths,
                             const std::string& txnID, const ReadLimits& limits) {
  Request req;
  req.Path = target;
  req.Headers.SetKeyValue(kHeaderUserAgent, std::string(kUserAgent));
  if (!brokerPath.empty()) req.Headers.SetKeyValue(kHeaderBrokerPath, brokerPath);
  req.Headers.SetKeyValues(kHeaderResourcePath, resourcePaths);
  req.Headers.SetKeyValue(kHeaderRequestID, txnID);
  const auto cfg = config::Holder().Get();
  req.Headers.SetKeyValue(kHeaderPersistData,
                          cfg && cfg->EnablePluginDataPersist ? "true" : "false");
  // The body is written from the caller's text, never copied into the headers.
  const HeaderValue body{kHeaderTaskBody, taskBody};
  if (Err err = WriteRequest(conn, CreateHTTPRequest(req), taskBody.empty() ? nullptr : &body))
    return err;
  return ReadResponse(conn, limits);
}

Result<Response> sendRequest(const std::string& target, const std::string& taskBody,
                             pipes::Conn& conn, const std::string& brokerPath,
                             const std::vector<std::string>& resourcePaths,
                             const std::string& txnID, std::chrono::milliseconds readTimeout) {
  // Lives for this one exchange. Its read deadline starts with the first read of the response, so
  // time spent writing the request does not count; the write itself has no time limit. The default
  // ReadLimits apply to the response.
  ConnStream stream(conn, readTimeout);
  return sendRequest(target, taskBody, stream, brokerPath, resourcePaths, txnID);
}

}  // namespace zendrels::protocol
