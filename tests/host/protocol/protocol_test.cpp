#include "host/protocol/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/exception.h"
#include "common/base/format.h"
#include "common/json/json.h"
#include "model/config/config.h"
#include "model/performance/performance_process.h"

namespace zendrels::protocol {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A canned agent answer, so sendRequest has something to read after writing.
constexpr char kOkResponse[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// Puts a configuration with the given persist flag into the holder for one test.
class ScopedPersist {
 public:
  // Swaps in a fresh Config with this one flag set, so the other fields hold their defaults for as
  // long as the object lives.
  explicit ScopedPersist(bool persist) {
    auto cfg = std::make_shared<config::Config>();
    cfg->EnablePluginDataPersist = persist;
    config::Holder().ReplaceConfig(cfg);
  }
  // Empties the holder instead of putting the earlier configuration back. Two of these must
  // therefore not overlap: the first to go would take the configuration from the other.
  ~ScopedPersist() { config::Holder().ReplaceConfig(nullptr); }
};

// The container itself compares names byte by byte; turning names into their canonical form is the
// job of the readers, as ReadRequest's table shows with "host" and "a".
TEST(HeadersTest, KeysAreExactAndEmptyListsStay) {
  Headers h;
  h.SetKeyValue("x-a", "1");
  h.SetKeyValues("X-List", {"a", "b"});
  // A name with an empty list is still an entry. GetKeyValue gives "" for it, the same as for a
  // name that is not there, so contains is the way to tell the two apart.
  h.SetKeyValues("X-Empty", {});

  EXPECT_EQ(h.GetKeyValue("x-a"), "1");
  EXPECT_EQ(h.GetKeyValue("X-A"), "");  // no case folding
  EXPECT_EQ(h.GetKeyValue("X-List"), "a");
  EXPECT_EQ(h.GetKeyValues("X-List"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.GetKeyValue("X-Empty"), "");
  EXPECT_TRUE(h.contains("X-Empty"));
  EXPECT_TRUE(h.GetKeyValues("missing").empty());
  // Replaces the whole list: after {"a", "b"} only "c" is left, not {"c", "b"}.
  h.SetKeyValue("X-List", "c");
  EXPECT_EQ(h.GetKeyValues("X-List"), (std::vector<std::string>{"c"}));
}

// The first letter and the letter after a hyphen go up, the others go down, and an empty piece, as
// in "a--b", does no harm. A space is not allowed in a header name, so that input comes back as it
// was.
TEST(CanonicalHeaderKeyTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x-request-id", "X-Request-Id"},
      {"CONTENT-TYPE", "Content-Type"},
      {"talvex-plugin-task-body", "Talvex-Plugin-Task-Body"},
      {"a--b", "A--B"},
      {"bad name", "bad name"},  // not a token: left alone
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

// ---------------------------------------------------------------------------
// Writing

struct RequestCase {
  std::string name;
  std::string target, taskBody, brokerPath;
  std::vector<std::string> resources;
  std::string txn;
  // An absent value is not the same setup as false, though both must end in a persist header of
  // "false".
  std::optional<bool> persist;  // holder empty when absent
  std::string want;
};

// The task body travels as a header and the HTTP body stays empty, hence Content-Length: 0. Empty
// task body, broker path and resource list leave their headers out, while the persist flag and
// X-Request-Id are written even without a value. After the three fixed lines the headers come
// sorted by name. In the last case the inner line break becomes a space and the outer blanks go,
// since a raw line break would end the header early.
TEST(SendRequestTest, WireBytes) {
  const std::vector<RequestCase> cases = {
      {"full",
       "/zendrels/event",
       R"({"a":1})",
       "/assets",
       {"/p/one", "/p/two"},
       "0f8fad5b-d9cb-469f-a165-70867728950e",
       true,
       "POST /zendrels/event HTTP/1.1\r\n"
       "Host: \r\n"
       "User-Agent: longRunningPlugin\r\n"
       "Content-Length: 0\r\n"
       "Talvex-Plugin-Broker-Path: /assets\r\n"
       "Talvex-Plugin-Persist-Data: true\r\n"
       "Talvex-Plugin-Resource-Path: /p/one\r\n"
       "Talvex-Plugin-Resource-Path: /p/two\r\n"
       "Talvex-Plugin-Task-Body: {\"a\":1}\r\n"
       "X-Request-Id: 0f8fad5b-d9cb-469f-a165-70867728950e\r\n"
       "\r\n"},
      {"bare, no configuration",
       "/data",
       "",
       "",
       {},
       "",
       std::nullopt,
       "POST /data HTTP/1.1\r\n"
       "Host: \r\n"
       "User-Agent: longRunningPlugin\r\n"
       "Content-Length: 0\r\n"
       "Talvex-Plugin-Persist-Data: false\r\n"
       "X-Request-Id: \r\n"
       "\r\n"},
      {"line breaks in values, query and escaping",
       "/a b?x=1",
       "  line one\nline two\r\n",
       "/errors",
       {},
       "t",
       false,
       "POST /a%20b?x=1 HTTP/1.1\r\n"
       "Host: \r\n"
       "User-Agent: longRunningPlugin\r\n"
       "Content-Length: 0\r\n"
       "Talvex-Plugin-Broker-Path: /errors\r\n"
       "Talvex-Plugin-Persist-Data: false\r\n"
       "Talvex-Plugin-Task-Body: line one line two\r\n"
       "X-Request-Id: t\r\n"
       "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one round of the loop, so the holder is empty again before the next case. Without
    // that, "bare, no configuration" would still see the true set by "full".
    std::optional<ScopedPersist> persist;
    if (c.persist) persist.emplace(*c.persist);
    // Input and output are kept apart: Output holds just the request, although sendRequest has
    // also read the canned answer by then.
    MemoryStream conn(kOkResponse);
    auto got = sendRequest(c.target, c.taskBody, conn, c.brokerPath, c.resources, c.txn);
    ASSERT_TRUE(got.ok()) << ErrorText(got.err);
    EXPECT_EQ(got.value.Status, 200);
    EXPECT_EQ(conn.Output(), c.want);
  }
}

// The stream still holds a good answer, so a sender that carried on after the failed write would
// come back with status 200 and no error.
TEST(SendRequestTest, WriteFailureIsReturnedAndNothingRead) {
  MemoryStream conn(kOkResponse);
  const Err broken = MakeError("write: broken pipe");
  conn.SetWriteError(broken);
  auto got = sendRequest("/x", "", conn, "", {}, "t");
  EXPECT_EQ(got.err, broken);
}

// Keeps where each write's bytes came from, to tell a body written from the caller's
// text from one copied first.
class RecordingStream : public MemoryStream {
 public:
  using MemoryStream::MemoryStream;
  Err Write(std::string_view data) override {
    writes.push_back(data.data());
    return MemoryStream::Write(data);
  }
  std::vector<const char*> writes;
};

// A process table as the watcher reports it: names and paths needing escapes, invalid
// UTF-8, kernel threads without a path, long paths.
std::vector<performance::PerformanceProcess> TableOf(std::size_t n) {
  std::vector<performance::PerformanceProcess> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto& p = out.emplace_back();
    p.CreateTimeUTC = Time::ParseRFC3339("2027-01-03T04:31:02.1234567Z").value;
    p.CreatedBy = "/agent/plugin/zendrels";
    p.Index = static_cast<std::int64_t>(i);
    p.ProcessID = static_cast<std::int32_t>(1000 + i);
    p.Type = "perfProcess";
    p.Status = i % 7 == 0 ? "terminated" : "running";
    switch (i % 5) {
      case 0:
        p.Name = "kworker/" + std::to_string(i) + ":1";
        break;
      case 1:
        p.Name = "a<b>&\"c\"\t";
        p.ModulePath = "/usr/bin/a";
        break;
      case 2:
        p.Name = std::string("bad\xff\xfeutf8");
        p.ModulePath = "/opt/x";
        break;
      case 3:
        p.Name = "sleep";
        p.ModulePath = "/usr/lib/" + std::string(200, 'p');
        break;
      default:
        p.Name = "  padded  ";
        p.ModulePath = "/bin/sh";
        break;
    }
  }
  return out;
}

TEST(SendRequestTest, ProcessTablesGoOutAsBeforeWithoutACopy) {
  ScopedPersist persist(true);
  // Below and above the size from which the body is written on its own.
  for (std::size_t n : {0u, 3u, 40u, 2000u}) {
    SCOPED_TRACE(n);
    const auto table = TableOf(n);
    const std::string body = performance::EncodeProcessList(table);
    // The encoding as it was: the JSON writer into a string grown as it goes.
    EXPECT_EQ(body, json::Marshal(table));

    // The request as it was: the body copied into the headers, the whole serialised.
    Request old;
    old.Path = "/zendrels/event";
    old.Headers.SetKeyValue(kHeaderUserAgent, std::string(kUserAgent));
    old.Headers.SetKeyValue(kHeaderBrokerPath, "/perf");
    old.Headers.SetKeyValues(kHeaderResourcePath, {"/a", "/b"});
    old.Headers.SetKeyValue(kHeaderRequestID, "");
    old.Headers.SetKeyValue(kHeaderPersistData, "true");
    if (!body.empty()) old.Headers.SetKeyValue(kHeaderTaskBody, body);
    const std::string want = SerializeRequest(CreateHTTPRequest(old));

    RecordingStream conn(kOkResponse);
    auto got = sendRequest("/zendrels/event", body, conn, "/perf", {"/a", "/b"}, "");
    ASSERT_TRUE(got.ok()) << ErrorText(got.err);
    EXPECT_EQ(conn.Output(), want);
    const bool direct =
        std::find(conn.writes.begin(), conn.writes.end(), body.data()) != conn.writes.end();
    EXPECT_EQ(direct, body.size() >= 64 * 1024) << body.size();
    // Small requests stay one write, as they were.
    if (!direct) {
      EXPECT_EQ(conn.writes.size(), 1u);
    }
  }
}

TEST(WriteRequestTest, ExtraEntryTakesItsPlaceAmongTheHeaders) {
  HTTPRequest req;
  req.Method = "POST";
  req.Target = "/x";
  req.Headers = {{"A", {"1"}}, {"M", {"old", "older"}}, {"Z", {"26"}}};
  const std::string big(70 * 1024, 'v');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0", " first\t"},     {"M", "replaces"}, {"N", "middle"},        {"zz", "last"},
      {"N", "two\r\nlines"}, {"N", "   "},      {"N", "  " + big + " "}};
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name + "=" + value.substr(0, 20));
    HTTPRequest old = req;
    old.Headers.SetKeyValue(name, value);
    MemoryStream out("");
    const HeaderValue extra{name, value};
    ASSERT_FALSE(WriteRequest(out, req, &extra));
    EXPECT_EQ(out.Output(), SerializeRequest(old));
  }
  MemoryStream broken("");
  broken.SetWriteError(MakeError("write: broken pipe"));
  const HeaderValue extra{"N", big};
  EXPECT_TRUE(WriteRequest(broken, req, &extra));
}

// Entries that describe the framing are not taken from the map. Content-Length is counted from the
// body, 5 for "hello" instead of the given 99, which would leave a receiver waiting for 94 more
// bytes. Host is written empty whatever the map says, and the remaining A and B are sorted.
TEST(SerializeRequestTest, ExcludedEntriesAndBody) {
  HTTPRequest req;
  req.Method = "POST";
  req.Target = "/x";
  req.Headers = {{"Host", {"h"}},
                 {"Content-Length", {"99"}},
                 {"Transfer-Encoding", {"chunked"}},
                 {"Trailer", {"X"}},
                 {"B", {"2"}},
                 {"A", {"1"}}};
  req.Body = "hello";
  EXPECT_EQ(SerializeRequest(req),
            "POST /x HTTP/1.1\r\nHost: \r\nContent-Length: 5\r\nA: 1\r\nB: 2\r\n\r\nhello");
}

// An escape that is already valid is kept, so escaping twice does no damage, but the percent sign
// of "%zz" becomes %25 because no hex digits follow. A non-ASCII letter is escaped per UTF-8 byte,
// ü giving %C3%BC. The fragment is cut off, and a missing leading slash is added.
TEST(EscapeTargetTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/zendrels/wmi", "/zendrels/wmi"},
      {"/a b/ü", "/a%20b/%C3%BC"},
      {"/ok%20already", "/ok%20already"},
      {"/bad%zz", "/bad%25zz"},
      {"/p?q=a b&r=1#frag", "/p?q=a%20b&r=1"},
      {"relative", "/relative"},
      {"", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeTarget(in), want) << in;
}

// No Content-Length goes out, even when the caller set one: the end of the body is marked by
// closing the connection, as the Connection line announces. X-Request-Id comes from TransactionID
// alone, so "stale" gives way to "txn-1", and an empty id still gets its line. An absent body and
// an empty one look the same on the wire.
TEST(SendResponseTest, WireBytes) {
  struct Case {
    std::string name;
    Response resp;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"normal",
       {Headers{{"Talvex-Plugin-Persist-Data", {"false"}},
                {"Content-Type", {"text/json"}},
                {"Content-Length", {"42"}},
                {"Talvex-Plugin-Broker-Path", {"/wmi"}}},
        "RELOADED", 200, ""},
       "HTTP/1.1 200 OK\r\n"
       "Connection: close\r\n"
       "Content-Type: text/json\r\n"
       "Talvex-Plugin-Broker-Path: /wmi\r\n"
       "Talvex-Plugin-Persist-Data: false\r\n"
       "X-Request-Id: \r\n"
       "\r\n"
       "RELOADED"},
      {"error, transaction id wins over a header, value cleaned",
       {Headers{{"X-Request-Id", {"stale"}}, {"Talvex-Plugin-Error-Code", {"bad\nthing"}}},
        std::nullopt, 500, "txn-1"},
       "HTTP/1.1 500 Internal Server Error\r\n"
       "Connection: close\r\n"
       "Talvex-Plugin-Error-Code: bad thing\r\n"
       "X-Request-Id: txn-1\r\n"
       "\r\n"},
      {"other status",
       {Headers{}, "", 404, ""},
       "HTTP/1.1 404 Not Found\r\nConnection: close\r\nX-Request-Id: \r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream out;
    serverHTTP server(out, out);
    ASSERT_EQ(server.SendResponse(c.resp), nullptr);
    EXPECT_EQ(out.Output(), c.want);
  }
}

// ---------------------------------------------------------------------------
// Error responses

TEST(Base64Test, Table) {
  // Covers the three paddings: one byte left over gives "==", two give "=", none gives no sign.
  // The last row has bytes above 0x7F, which must be shifted as unsigned values: FF FE FD splits
  // into 63, 63, 59, 61, that is "//79".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"abc", "YWJj"},
      {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Base64Encode(in), want) << in;
}

// SetError changes the response in place. The old body is not lost but appended in Base64, "abc"
// as "YWJj", which keeps arbitrary bytes printable under the new text/plain type. The transaction
// id must survive, so that the peer can still match the answer.
TEST(SetErrorTest, PlainErrorWithAndWithoutOldBody) {
  Response withBody{Headers{{"Content-Type", {"text/json"}}}, "abc", 200, "t"};
  SetError(withBody, 500, MakeError("boom"));
  EXPECT_EQ(withBody.Status, 500);
  EXPECT_EQ(withBody.Headers.GetKeyValue("Talvex-Plugin-Error-Code"), "boom");
  EXPECT_EQ(withBody.Headers.GetKeyValue("Content-Type"), "text/plain");
  EXPECT_EQ(withBody.Body, "boom\nContent (Base64 Encoded):\nYWJj");
  EXPECT_EQ(withBody.TransactionID, "t");

  // With no earlier body the Base64 heading is left out as well, not followed by an empty block.
  Response noBody;
  SetError(noBody, 500, MakeError("boom"));
  EXPECT_EQ(noBody.Body, "boom");
}

// The two places get different texts: the header has the short form, while the body has the long
// one with its line breaks, which a header value could not carry.
TEST(SetErrorTest, ExceptionBodyIsItsLongForm) {
  const Err ex = exception::New("ErrZendrelsMsgListener", MakeError("malformed HTTP request"));
  Response resp{Headers{}, "abc", 200, ""};
  SetError(resp, 500, ex);
  EXPECT_EQ(resp.Headers.GetKeyValue("Talvex-Plugin-Error-Code"), ErrorText(ex));
  // Stops the test here, because the lines below dereference the optional.
  ASSERT_TRUE(resp.Body);
  EXPECT_EQ(*resp.Body, Sprintf("%+v", ex) + "\nContent (Base64 Encoded):\nYWJj");
  EXPECT_THAT(*resp.Body, StartsWith("ErrZendrelsMsgListener\n"));
  EXPECT_THAT(*resp.Body, HasSubstr("malformed HTTP request\n"));
}

// Fixes the printed form of a record: headers appear as a map with a bracketed list per name, and
// a present body as its bare text without quotes.
TEST(RecordTest, PlusVShowsFieldNames) {
  Response resp{Headers{{"A", {"1"}}}, "hi", 200, "t"};
  EXPECT_EQ(Sprintf("%+v", resp), "{Headers:map[A:[1]] Body:hi Status:200 TransactionID:t}");
}

// ---------------------------------------------------------------------------
// Reading

// Every parse case runs once with the whole input at hand and once a byte a read, so a
// parser that loses bytes it has not consumed yet shows up.
const std::vector<std::size_t> kChunkings = {SIZE_MAX, 1};

struct ReqParseCase {
  std::string name;
  std::string input;
  // Compared with the query still attached; splitting it off is not done while reading.
  std::string path;
  Headers headers;
  // Absent when the head announces no body, present and empty for Content-Length: 0. The
  // comparison below tells the two apart.
  std::optional<std::string> body;
};

// Names are made canonical on the way in, so "A" and "a" end up in one entry with their values in
// order of arrival. The framing headers stay visible in the result, and chunks are joined: 3 and 2
// bytes give "abcde".
TEST(ReadRequestTest, Table) {
  const std::vector<ReqParseCase> cases = {
      {"content-length body, canonical names, query kept",
       "POST /zendrels/wmi?x=1 HTTP/1.1\r\nhost: \r\nx-request-id: abc\r\ncontent-length: 5\r\n"
       "\r\nquery",
       "/zendrels/wmi?x=1",
       Headers{{"Host", {""}}, {"X-Request-Id", {"abc"}}, {"Content-Length", {"5"}}}, "query"},
      {"chunked body",
       "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "/c", Headers{{"Transfer-Encoding", {"chunked"}}}, "abcde"},
      {"no framing: no body", "GET /reload HTTP/1.1\r\nA: 1\r\na: 2\r\n\r\n", "/reload",
       Headers{{"A", {"1", "2"}}}, std::nullopt},
      {"zero length body is present and empty", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "/",
       Headers{{"Content-Length", {"0"}}}, ""},
  };
  for (const auto& c : cases) {
    for (auto chunk : kChunkings) {
      SCOPED_TRACE(c.name + (chunk == 1 ? " (byte-wise)" : ""));
      MemoryStream in(c.input, chunk);
      auto got = ReadRequest(in);
      ASSERT_TRUE(got.ok()) << ErrorText(got.err);
      EXPECT_EQ(got.value.Path, c.path);
      EXPECT_EQ(got.value.Headers, c.headers);
      EXPECT_EQ(got.value.Body, c.body);
      // The id stays in the headers, even in the case that sends x-request-id: abc. ReadResponse
      // differs here and does copy it into TransactionID.
      EXPECT_EQ(got.value.TransactionID, "");
      EXPECT_TRUE(got.value.Params.empty());
      EXPECT_EQ(got.value.Route, nullptr);
    }
  }
}

// A peer that closes without sending anything has ended cleanly and gives ErrEOF. Once a byte has
// arrived, the same end means a broken message, which IsEOF must not accept, or a caller would
// take a cut-off request for a normal close.
TEST(ReadRequestTest, EndOfStreamOnlyBeforeTheFirstByte) {
  MemoryStream empty("");
  auto eof = ReadRequest(empty);
  EXPECT_TRUE(IsEOF(eof.err));
  EXPECT_EQ(eof.err, ErrEOF());

  // The two cut-off inputs stop at different places: one before the blank line that ends the head,
  // the other 3 bytes into a body of 10.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"not http\r\n\r\n", "malformed HTTP request"},
      {"POST / HTTP/1.1\r\nHost: x\r\n", "unexpected EOF"},
      {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", "unexpected EOF"},
      {"POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", "malformed HTTP request"},
  };
  for (const auto& [input, want] : bad) {
    MemoryStream in(input);
    auto got = ReadRequest(in);
    ASSERT_FALSE(got.ok()) << input;
    EXPECT_FALSE(IsEOF(got.err)) << input;
    EXPECT_THAT(ErrorText(got.err), HasSubstr(want)) << input;
  }
}

// The failure strikes after the request line. It must come back as it is, not as the "unexpected
// EOF" that a stream merely ending there would give.
TEST(ReadRequestTest, ReadErrorIsReturnedUnchanged) {
  MemoryStream in("POST / HTTP/1.1\r\n");
  const Err reset = MakeError("read: connection reset by peer");
  in.SetReadError(reset);
  EXPECT_EQ(ReadRequest(in).err, reset);
}

// The head alone is read first; the body only when asked for, with its own failures.
TEST(RequestReaderTest, HeadFirstThenBodyOnDemand) {
  struct Case {
    std::string name;
    std::string input;
    bool hasBody;
    std::string body;     // when the body reads well
    std::string bodyErr;  // otherwise a part of its error
  };
  ReadLimits small;
  // Only the body limit is lowered; the header limit keeps its default, so the heads below pass.
  small.BodyLimit = 8;
  // In the case announcing 900000000 bytes none follow, so the error has to come from the number
  // alone; trying to read would end in "unexpected EOF". The chunked case cannot be judged in
  // advance: 5 bytes fit within 8, and the second chunk brings the sum to 10.
  const std::vector<Case> cases = {
      {"body shorter than announced", "POST /r HTTP/1.1\r\nContent-Length: 7\r\n\r\nabcde", true,
       "", "unexpected EOF"},
      {"announced beyond the limit", "POST /r HTTP/1.1\r\nContent-Length: 900000000\r\n\r\n", true,
       "", "body exceeds the limit of 8 bytes"},
      {"chunked beyond the limit",
       "POST /r HTTP/1.1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n5\r\n12345\r\n5\r\n67890\r\n0\r\n\r\n",
       true, "", "body exceeds"},
      {"chunked", "POST /r HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       true, "abc", ""},
      {"whole body", "POST /r HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz", true, "xyz", ""},
      {"no framing", "POST /r HTTP/1.1\r\n\r\n", false, "", ""},
  };
  for (const auto& c : cases) {
    for (auto chunk : kChunkings) {
      SCOPED_TRACE(c.name + (chunk == 1 ? " (byte-wise)" : ""));
      MemoryStream in(c.input, chunk);
      RequestReader reader(in, small);
      auto head = reader.ReadHead();
      ASSERT_TRUE(head.ok()) << ErrorText(head.err);
      EXPECT_EQ(head.value.Path, "/r");
      EXPECT_FALSE(head.value.Body.has_value());
      // Answered from the framing headers alone, so it is true even where the body later turns out
      // too long or cut short.
      EXPECT_EQ(reader.HasBody(), c.hasBody);
      // Also called when there is no framing: the result is then an empty string without an error,
      // not a read that waits for the peer.
      auto body = reader.ReadBody();
      if (c.bodyErr.empty()) {
        ASSERT_TRUE(body.ok()) << ErrorText(body.err);
        EXPECT_EQ(body.value, c.body);
      } else {
        ASSERT_FALSE(body.ok());
        EXPECT_THAT(ErrorText(body.err), HasSubstr(c.bodyErr));
      }
    }
  }

  // A peer that announces a body and never sends it: the head needs no more bytes.
  MemoryStream silent("POST /r HTTP/1.1\r\nContent-Length: 10\r\n\r\n", 1);
  // Comes up only when the stored bytes have run out, so it marks an attempt to read past the
  // head: ReceiveHead must not meet it, ReceiveBody must.
  const Err wouldWait = MakeError("i/o timeout");
  silent.SetReadError(wouldWait);
  serverHTTP server(silent, silent);
  auto head = server.ReceiveHead();
  ASSERT_TRUE(head.ok()) << ErrorText(head.err);
  EXPECT_TRUE(server.HeadHasBody());
  EXPECT_EQ(server.ReceiveBody().err, wouldWait);
}

struct RespParseCase {
  std::string name;
  std::string input;
  int status;
  Headers headers;
  // Compared with an optional, so the 204 case too has to give a present, empty body.
  std::string body;
  std::string txn;
};

// Covers the ways a response body can end: by length, by the zero chunk, or, with neither header,
// by the end of the stream, where line breaks inside the body are kept. A 204 has no body by
// definition.
TEST(ReadResponseTest, Table) {
  const std::vector<RespParseCase> cases = {
      {"content-length", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\nx-request-id: t-1\r\n\r\nok", 200,
       Headers{{"Content-Length", {"2"}}, {"X-Request-Id", {"t-1"}}}, "ok", "t-1"},
      {"chunked, read whole",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwhol\r\n1\r\ne\r\n0\r\n\r\n", 200,
       Headers{{"Transfer-Encoding", {"chunked"}}}, "whole", ""},
      {"until close, no request id",
       "HTTP/1.1 500 Internal Server Error\r\nconnection: close\r\n\r\nall of\r\nthis", 500,
       Headers{{"Connection", {"close"}}}, "all of\r\nthis", ""},
      {"no body status", "HTTP/1.1 204 No Content\r\n\r\n", 204, Headers{}, "", ""},
  };
  for (const auto& c : cases) {
    for (auto chunk : kChunkings) {
      SCOPED_TRACE(c.name + (chunk == 1 ? " (byte-wise)" : ""));
      MemoryStream in(c.input, chunk);
      auto got = ReadResponse(in);
      ASSERT_TRUE(got.ok()) << ErrorText(got.err);
      EXPECT_EQ(got.value.Status, c.status);
      EXPECT_EQ(got.value.Headers, c.headers);
      EXPECT_EQ(got.value.Body, c.body);
      EXPECT_EQ(got.value.TransactionID, c.txn);
    }
  }
}

// An empty stream is an error here, unlike in ReadRequest: whoever reads a response is owed one,
// so silence is not a clean end.
TEST(ReadResponseTest, Failures) {
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", "unexpected EOF"},
      {"garbage\r\n\r\n", "malformed HTTP response"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "unexpected EOF"},
  };
  for (const auto& [input, want] : bad) {
    MemoryStream in(input);
    auto got = ReadResponse(in);
    ASSERT_FALSE(got.ok()) << input;
    EXPECT_FALSE(IsEOF(got.err));
    EXPECT_THAT(ErrorText(got.err), HasSubstr(want)) << input;
  }
}

TEST(ReadLimitsTest, HeaderAndBodyLimits) {
  // The bodies below are just over the 8 bytes: 9 for the announced length and for the one read
  // until close, 5 + 5 = 10 for the chunks.
  const ReadLimits small{/*HeaderLimit=*/128, /*BodyLimit=*/8};
  // This line alone is 7 + 200 + 2 = 209 bytes, well over the 128 allowed for the header block.
  const std::string bigHeader = "X-Big: " + std::string(200, 'a') + "\r\n";
  struct Case {
    std::string name;
    bool request;
    std::string input;
    std::string want;
  };
  // The header that never ends has no line break at all, so the limit must be checked while a line
  // is still being gathered. Checked per finished line, it would not trigger, and the input would
  // end as "unexpected EOF".
  const std::vector<Case> cases = {
      {"request header", true, "POST / HTTP/1.1\r\n" + bigHeader + "\r\n", "header block exceeds"},
      {"request header never ending", true, "POST / HTTP/1.1\r\n" + std::string(4096, 'a'),
       "header block exceeds"},
      {"response header", false, "HTTP/1.1 200 OK\r\n" + bigHeader + "\r\n",
       "header block exceeds"},
      {"request content-length", true, "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\n123456789",
       "body exceeds"},
      {"response chunked", false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n5\r\n67890\r\n0\r\n\r\n",
       "body exceeds"},
      {"response until close", false, "HTTP/1.1 200 OK\r\n\r\n123456789", "body exceeds"},
  };
  for (const auto& c : cases) {
    for (auto chunk : kChunkings) {
      SCOPED_TRACE(c.name + (chunk == 1 ? " (byte-wise)" : ""));
      MemoryStream in(c.input, chunk);
      const Err err = c.request ? ReadRequest(in, small).err : ReadResponse(in, small).err;
      ASSERT_NE(err, nullptr);
      EXPECT_THAT(ErrorText(err), HasSubstr(c.want));
    }
  }

  // Right at the limits both pass.
  MemoryStream ok("HTTP/1.1 200 OK\r\n\r\n12345678");
  // The body is exactly 8 bytes, so the limit itself is still allowed and 9 is the first size
  // refused.
  EXPECT_TRUE(ReadResponse(ok, small).ok());
  // The default limits take far more than one read buffer.
  MemoryStream large("POST / HTTP/1.1\r\nX-Big: " + std::string(200'000, 'b') + "\r\n\r\n");
  auto got = ReadRequest(large);
  ASSERT_TRUE(got.ok()) << ErrorText(got.err);
  EXPECT_EQ(got.value.Headers.GetKeyValue("X-Big").size(), 200'000u);
}

// ---------------------------------------------------------------------------
// Sockets

struct SocketPair {
  // Both stay null when the socket pair cannot be made, which is why a test asserts them before
  // use.
  std::unique_ptr<pipes::Conn> a, b;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    a = std::make_unique<pipes::Conn>(UniqueFd(fds[0]));
    b = std::make_unique<pipes::Conn>(UniqueFd(fds[1]));
  }
};

TEST(ConnStreamTest, ReadBudgetCoversTheWholeMessage) {
  SocketPair pair;
  ASSERT_TRUE(pair.a && pair.b);
  ASSERT_EQ(pair.b->WriteAll("POST / HTTP/1.1\r\n"), nullptr);

  // A budget already spent fails even with bytes waiting.
  ConnStream spent(*pair.a, std::chrono::milliseconds(0));
  auto got = ReadRequest(spent);
  EXPECT_TRUE(pipes::IsTimeout(got.err)) << ErrorText(got.err);

  // A silent peer runs the budget out in the middle of the message.
  ConnStream timed(*pair.a, std::chrono::milliseconds(50));
  got = ReadRequest(timed);
  EXPECT_TRUE(pipes::IsTimeout(got.err)) << ErrorText(got.err);
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zr-proto-XXXXXX";
    // mkdtemp writes the final name into its argument, hence the local array instead of a literal.
    // On failure the path stays empty, which the test checks.
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    // Takes the overload that reports through an error code, so a failed removal cannot throw out
    // of the destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(RoundTripTest, SendRequestOverUnixSocket) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // Made before the thread starts and before the dial, so the socket is there to connect to even
  // if Accept has not been reached yet.
  auto listener = pipes::CreatePipe(dir.path() + "/agent.sock", {});
  ASSERT_TRUE(listener.ok()) << ErrorText(listener.err);

  // Written by the agent thread and read by the test without a lock, which holds only because the
  // test joins the thread before looking at them.
  Result<Request> seen;
  Err sendErr;
  std::jthread agent([&] {
    auto conn = listener.value->Accept();
    if (!conn.ok()) {
      // Kept as the result, so a failed accept shows up in the checks on the main thread.
      seen = conn.err;
      return;
    }
    ConnStream stream(*conn.value, kRequestReadTimeout);
    serverHTTP server(stream, stream);
    seen = server.ReceiveRequest();
    // Echoes the request's id, which is how "txn-42" gets back to the sender. After a failed read
    // the id is empty, but an answer still goes out.
    Response resp{Headers{{"Content-Type", {"text/json"}}}, "RECEIVED", 200,
                  seen.ok() ? seen.value.Headers.GetKeyValue("X-Request-Id") : ""};
    sendErr = server.SendResponse(resp);
    // The response carries no length, so the close is what tells the sender that the body is over.
    conn.value->Close();
  });

  auto conn = pipes::DialPipe(dir.path() + "/agent.sock", std::chrono::seconds(5));
  ASSERT_TRUE(conn.ok()) << ErrorText(conn.err);
  // Must be in place before the call, as the flag is looked up while the request is built.
  ScopedPersist persist(true);
  // Works on the connection itself with a time limit for the answer, where the wire tests above
  // pass a stream.
  auto resp = sendRequest("/agent/data", R"({"k":"v"})", *conn.value, "/assets", {"/r/1", "/r/2"},
                          "txn-42", kResponseReadTimeout);
  agent.join();

  ASSERT_TRUE(resp.ok()) << ErrorText(resp.err);
  EXPECT_EQ(resp.value.Status, 200);
  EXPECT_EQ(resp.value.Body, "RECEIVED");
  EXPECT_EQ(resp.value.TransactionID, "txn-42");
  EXPECT_EQ(resp.value.Headers.GetKeyValue("Connection"), "close");
  EXPECT_EQ(sendErr, nullptr);

  ASSERT_TRUE(seen.ok()) << ErrorText(seen.err);
  const Request& req = seen.value;
  EXPECT_EQ(req.Path, "/agent/data");
  // Present and empty, not absent, because the sender writes Content-Length: 0; the data is in the
  // task body header checked below.
  EXPECT_EQ(req.Body, "");
  EXPECT_EQ(req.Headers.GetKeyValue("User-Agent"), "longRunningPlugin");
  EXPECT_EQ(req.Headers.GetKeyValue("Talvex-Plugin-Task-Body"), R"({"k":"v"})");
  // Sent as two header lines of the same name and gathered back into one list in the order sent.
  EXPECT_EQ(req.Headers.GetKeyValues("Talvex-Plugin-Resource-Path"),
            (std::vector<std::string>{"/r/1", "/r/2"}));
  EXPECT_EQ(req.Headers.GetKeyValue("Talvex-Plugin-Broker-Path"), "/assets");
  EXPECT_EQ(req.Headers.GetKeyValue("Talvex-Plugin-Persist-Data"), "true");
}

}  // namespace
}  // namespace zendrels::protocol
