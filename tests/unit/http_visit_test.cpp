/*
 * Drives HttpVisitWith through FakeInternet, which answers each WinINet-style call from a script
 * and logs it with its arguments, so each test can compare the exact call sequence and the
 * HttpVisitArguments written back. A visit opens a session, a connection and a request, then sends
 * the completed headers and the body. It reads the body in fixed blocks until a zero count, a
 * failed read or a passed size limit, then queries the raw headers and closes the open handles
 * newest first. The fixture routes the conversion callback into a list, so tests also see when the
 * body was converted and with what.
 */
#include "update/http_visit.h"

#include "update/http_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace tandrel {
namespace {

using namespace std::string_literals;

// Renders an optional text in quotes, or as null when it is absent, so a logged call tells an
// empty string from no string.
std::string Quoted(std::optional<std::string_view> text) {
    return text ? "\"" + std::string(*text) + "\"" : "null";
}

// Formats flags as eight upper-case hex digits with a 0x prefix, to match the expected OpenRequest
// lines.
std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

// Plays WinINet: answers from a script and writes every call with its values
// into `calls`.
class FakeInternet final : public InternetApi {
  public:
    // Each open succeeds unless a test clears its flag, and a failed open returns a null handle.
    bool sessionOpens = true;
    bool connectionOpens = true;
    bool requestOpens = true;
    std::vector<std::string> blocks; // what the reads bring, one block each
    std::size_t fullBlocks = 0;      // then this many reads of a full block of "x"
    bool readFailsAtEnd = false;     // then failed reads, which leave a stale count behind
    std::optional<std::string> rawHeaders = "HTTP/1.1 200 OK\r\n\r\n"; // none: the query fails

    // Each call appends one line. Read may also append a "block not zero-filled" line, which
    // breaks any exact comparison of the call list.
    std::vector<std::string> calls;

    InternetHandle OpenSession(std::string_view agent, InternetAccess access,
                               std::optional<std::string_view> proxyList,
                               std::optional<std::string_view> proxyBypass) override {
        calls.push_back("OpenSession(" + Quoted(agent) + ", " +
                        std::to_string(static_cast<int>(access)) + ", " + Quoted(proxyList) + ", " +
                        Quoted(proxyBypass) + ")");
        // Handles are the addresses of the private ints, so Name can map them back to readable
        // names in the log.
        return sessionOpens ? &session_ : nullptr;
    }

    InternetHandle Connect(InternetHandle session, std::string_view host,
                           std::uint16_t port) override {
        calls.push_back("Connect(" + Name(session) + ", " + Quoted(host) + ", " +
                        std::to_string(port) + ")");
        return connectionOpens ? &connection_ : nullptr;
    }

    InternetHandle OpenRequest(InternetHandle connection, std::string_view verb,
                               std::string_view path, std::string_view version,
                               std::uint32_t flags) override {
        calls.push_back("OpenRequest(" + Name(connection) + ", " + Quoted(verb) + ", " +
                        Quoted(path) + ", " + Quoted(version) + ", " + Hex(flags) + ")");
        return requestOpens ? &request_ : nullptr;
    }

    void SendRequest(InternetHandle request, std::string_view headers,
                     std::string_view body) override {
        calls.push_back("SendRequest(" + Name(request) + ", " + Quoted(headers) + ", " +
                        Quoted(body) + ")");
    }

    bool Read(InternetHandle request, std::span<char> block, std::uint32_t& count) override {
        calls.push_back("Read(" + Name(request) + ", " + std::to_string(block.size()) + ")");
        // HttpVisitWith must hand every read a zeroed block, or an extra line lands in the log.
        if (std::any_of(block.begin(), block.end(), [](char byte) { return byte != '\0'; })) {
            calls.push_back("block not zero-filled");
        }
        // Scripted blocks come first, then the full blocks, then either a failure or a zero count,
        // which marks the end of the data.
        if (nextBlock_ < blocks.size()) {
            const std::string& data = blocks[nextBlock_++];
            std::copy(data.begin(), data.end(), block.begin());
            count = static_cast<std::uint32_t>(data.size());
            return true;
        }
        if (fullBlocks > 0) {
            --fullBlocks;
            std::fill(block.begin(), block.end(), 'x');
            count = static_cast<std::uint32_t>(block.size());
            return true;
        }
        if (readFailsAtEnd) {
            // A failed read still sets a nonzero count, so the visit must not use the count when
            // the call fails. FailedReadEndsTheBody checks that no extra bytes appear.
            count = 7;
            return false;
        }
        count = 0;
        return true;
    }

    HeaderQueryStatus QueryRawHeaders(InternetHandle request, std::span<char> buffer,
                                      std::uint32_t& needed) override {
        calls.push_back("QueryRawHeaders(" + Name(request) + ", " + std::to_string(buffer.size()) +
                        ")");
        if (!rawHeaders) {
            return HeaderQueryStatus::Failed;
        }
        // The text plus a terminating zero must fit. A 5000-byte header text in a 5000-byte buffer
        // is reported as needing 5001.
        if (rawHeaders->size() >= buffer.size()) {
            needed = static_cast<std::uint32_t>(rawHeaders->size() + 1);
            return HeaderQueryStatus::BufferTooSmall;
        }
        std::copy(rawHeaders->begin(), rawHeaders->end(), buffer.begin());
        buffer[rawHeaders->size()] = '\0';
        return HeaderQueryStatus::Written;
    }

    void Close(InternetHandle handle) override { calls.push_back("Close(" + Name(handle) + ")"); }

  private:
    std::string Name(InternetHandle handle) const {
        if (handle == &session_) {
            return "session";
        }
        if (handle == &connection_) {
            return "connection";
        }
        return handle == &request_ ? "request" : "unknown handle";
    }

    int session_ = 0;
    int connection_ = 0;
    int request_ = 0;
    // Index of the next scripted block. It is never reset within one object, so tests assign a
    // fresh FakeInternet to start over.
    std::size_t nextBlock_ = 0;
};

// Access value 1 with no proxy list and no bypass is what a session without a proxy gets.
// ProxyGivenEvenEmpty shows value 3 otherwise.
const std::string kAgentCall = "OpenSession(" + Quoted(kDefaultAgent) + ", 1, null, null)";
// The header text sent when the caller gave none: Referer set to the visited URL, then three fixed
// lines. Caller headers, when given, come before these.
const std::string kCompleted = "Referer: http://example.com/notice.html\r\nAccept: */*\r\n"
                               "Accept-Language: zh-cn\r\n"
                               "Content-Type: application/x-www-form-urlencoded";
// Every read asks for a 1024-byte block, and the first header query offers 5000 bytes.
const std::string kReadCall = "Read(request, 1024)";
const std::string kQueryCall = "QueryRawHeaders(request, 5000)";
// The handles are closed newest first.
const std::vector<std::string> kCloseCalls = {"Close(request)", "Close(connection)",
                                              "Close(session)"};

class HttpVisitTest : public ::testing::Test {
  protected:
    // Runs a visit through the fake and the recording conversion, and the arguments serve as both
    // input and output.
    std::string Visit(std::string_view url, HttpVisitArguments& arguments) {
        return HttpVisitWith(internet, toGbk, url, arguments);
    }
    std::string Visit(std::string_view url) {
        HttpVisitArguments scratch;
        return Visit(url, scratch);
    }

    // The calls from the send on.
    std::vector<std::string> CallsFrom(std::size_t index) const {
        // Tests choose the index by counting the calls logged before the part they check.
        return {internet.calls.begin() + static_cast<std::ptrdiff_t>(index), internet.calls.end()};
    }

    FakeInternet internet;
    std::vector<std::string> converted; // bodies handed to the conversion
    // Marks the converted text with a "gbk:" prefix, so a result shows whether conversion ran, and
    // keeps each input in converted.
    Utf8ToGbk toGbk = [this](std::string_view body) {
        converted.emplace_back(body);
        return "gbk:" + std::string(body);
    };
};

TEST_F(HttpVisitTest, WorkedExample) {
    internet.blocks = {"<p>notice", "</p>"};
    const std::string raw = "HTTP/1.1 200 OK\r\nSet-Cookie: a=1; path=/\r\nSet-Cookie: b=2; "
                            "HttpOnly\r\nLocation: http://example.com/next\r\n\r\n";
    internet.rawHeaders = raw;
    HttpVisitArguments arguments;

    // Three reads happen: two scripted blocks, then a zero count that ends the body.
    EXPECT_EQ(Visit("http://example.com/notice.html", arguments), "<p>notice</p>");

    // After the body come one header query and the closes, request first.
    const std::vector<std::string> expected = {
        kAgentCall,
        "Connect(session, \"example.com\", 80)",
        "OpenRequest(connection, \"GET\", \"/notice.html\", \"HTTP/1.1\", 0x80004010)",
        "SendRequest(request, " + Quoted(kCompleted) + ", \"\")",
        kReadCall,
        kReadCall,
        kReadCall,
        kQueryCall,
        "Close(request)",
        "Close(connection)",
        "Close(session)",
    };
    EXPECT_EQ(internet.calls, expected);
    // Afterwards headers hold the completed text, receivedCookies the name=value part of each
    // Set-Cookie line, location the Location header and rawHeaders the full header block. No
    // charset mention appears, so nothing is converted.
    HttpVisitArguments after;
    after.headers = kCompleted;
    after.receivedCookies = "a=1; b=2";
    after.location = "http://example.com/next";
    after.rawHeaders = raw;
    EXPECT_EQ(arguments, after);
    EXPECT_TRUE(converted.empty());
}

TEST_F(HttpVisitTest, FailedOpenClosesWhatIsOpenAndWritesNothing) {
    struct Row {
        bool session;
        bool connection;
        std::vector<std::string> closes;
    };
    // Each row fails at a later open, and only the handles opened before the failure are closed,
    // newest first.
    const std::vector<Row> rows = {
        {false, true, {}},
        {true, false, {"Close(session)"}},
        {true, true, {"Close(connection)", "Close(session)"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.closes.size());
        internet = FakeInternet();
        internet.sessionOpens = row.session;
        internet.connectionOpens = row.connection;
        internet.requestOpens = false;
        HttpVisitArguments arguments;
        arguments.method = 1;
        arguments.postText = "p=1";
        arguments.cookies = "a=1";
        arguments.headers = "X-A: 1";
        arguments.location = "kept";
        // A failed open must leave every argument as given, so the completed headers are not
        // written back either.
        const HttpVisitArguments before = arguments;

        EXPECT_EQ(Visit("http://example.com/", arguments), "");
        // The index skips the open calls made, which is one more than the closes. A failed
        // connection, for example, logs OpenSession and Connect, so from index 2 only
        // Close(session) remains.
        EXPECT_EQ(CallsFrom(row.closes.size() + 1), row.closes);
        EXPECT_EQ(arguments, before);
    }
}

TEST_F(HttpVisitTest, PortOutsideTheRangeFailsBeforeAnyCall) {
    // 4294967376 is 2^32 + 80, so a value cut to 32 bits would become port 80, yet it must still
    // be refused. 65536 is one past the top, and 99999999999 overflows. No call is made, and the
    // arguments stay default.
    for (const char* url : {"http://example.com:65536/", "http://example.com:-1/",
                            "http://example.com:4294967376/", "http://example.com:99999999999/"}) {
        SCOPED_TRACE(url);
        internet = FakeInternet();
        HttpVisitArguments arguments;
        EXPECT_EQ(Visit(url, arguments), "");
        EXPECT_TRUE(internet.calls.empty());
        EXPECT_EQ(arguments, HttpVisitArguments());
    }
}

TEST_F(HttpVisitTest, PortsAtTheEdgesOfTheRangeAreUsed) {
    // 65535 is passed through as the top port, and an empty port after the colon is taken as 0.
    for (const auto& [url, port] : std::vector<std::pair<std::string, std::string>>{
             {"http://example.com:65535/", "65535"}, {"http://example.com:/", "0"}}) {
        internet = FakeInternet();
        Visit(url);
        EXPECT_EQ(internet.calls.at(1), "Connect(session, \"example.com\", " + port + ")");
    }
}

TEST_F(HttpVisitTest, SecureAddressInCapitals) {
    Visit("HTTPS://Example.COM/Path?q=1");
    // The scheme is matched in any case, the host is lowercased and the path keeps its case. Https
    // selects port 443 and a flag word that differs from plain http.
    EXPECT_EQ(internet.calls.at(1), "Connect(session, \"example.com\", 443)");
    EXPECT_EQ(internet.calls.at(2),
              "OpenRequest(connection, \"GET\", \"/Path?q=1\", \"HTTP/1.1\", 0x80800010)");
}

TEST_F(HttpVisitTest, MethodsAndBodies) {
    struct Row {
        int method;
        std::string postText;
        std::string postBytes;
        std::string verb;
        std::string sent;
        std::string postBytesAfter;
    };
    // Method 0 is GET and sends nothing, 1 is POST, and 2 keeps GET but still sends the body. A
    // non-empty postBytes is sent instead of postText, embedded zero bytes included, and after any
    // send postBytes holds what was sent.
    const std::vector<Row> rows = {
        {0, "p=1", "", "GET", "", ""},
        {1, "p=1", "", "POST", "p=1", "p=1"},
        {1, "p=1", "b\0y"s, "POST", "b\0y"s, "b\0y"s},
        {1, "", "", "POST", "", ""},
        {2, "p=1", "", "GET", "p=1", "p=1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.method);
        internet = FakeInternet();
        HttpVisitArguments arguments;
        arguments.method = row.method;
        arguments.postText = row.postText;
        arguments.postBytes = row.postBytes;
        Visit("http://example.com/notice.html", arguments);
        EXPECT_EQ(internet.calls.at(2), "OpenRequest(connection, " + Quoted(row.verb) +
                                            ", \"/notice.html\", \"HTTP/1.1\", 0x80004010)");
        EXPECT_EQ(internet.calls.at(3),
                  "SendRequest(request, " + Quoted(kCompleted) + ", " + Quoted(row.sent) + ")");
        EXPECT_EQ(arguments.postBytes, row.postBytesAfter);
    }
}

TEST_F(HttpVisitTest, CallersAgentLineIsUsedAndSent) {
    HttpVisitArguments arguments;
    // A User-Agent line in the caller's headers supplies the session agent. The headers stay as
    // given, with the defaults appended after them.
    arguments.headers = "X-A: 1\r\nUser-Agent: Tool/1.0\r\nX-B: 2";
    Visit("http://example.com/notice.html", arguments);
    EXPECT_EQ(internet.calls.at(0), "OpenSession(\"Tool/1.0\", 1, null, null)");
    EXPECT_EQ(arguments.headers, "X-A: 1\r\nUser-Agent: Tool/1.0\r\nX-B: 2\r\nReferer: "
                                 "http://example.com/notice.html\r\nAccept: */*\r\n"
                                 "Accept-Language: zh-cn\r\n"
                                 "Content-Type: application/x-www-form-urlencoded");
}

TEST_F(HttpVisitTest, ProxyGivenEvenEmpty) {
    // Setting proxy, even to an empty string, switches the access value to 3 and passes "http="
    // plus the proxy with an empty bypass list.
    for (const auto& [proxy, list] : std::vector<std::pair<std::string, std::string>>{
             {"", "http="}, {"127.0.0.1:8080", "http=127.0.0.1:8080"}}) {
        internet = FakeInternet();
        HttpVisitArguments arguments;
        arguments.proxy = proxy;
        Visit("http://example.com/", arguments);
        EXPECT_EQ(internet.calls.at(0),
                  "OpenSession(" + Quoted(kDefaultAgent) + ", 3, " + Quoted(list) + ", \"\")");
    }
}

TEST_F(HttpVisitTest, CookieJarGivenEmpty) {
    internet.rawHeaders = "HTTP/1.1 200 OK\r\nSet-Cookie: a=1; path=/\r\nSet-Cookie: b=2\r\n\r\n";
    HttpVisitArguments arguments;
    // An empty but present cookie jar sends no Cookie line and changes the OpenRequest flags, yet
    // the received cookies are still collected into the jar.
    arguments.cookies = "";
    Visit("http://example.com/notice.html", arguments);
    EXPECT_EQ(internet.calls.at(2),
              "OpenRequest(connection, \"GET\", \"/notice.html\", \"HTTP/1.1\", 0x80084010)");
    EXPECT_EQ(internet.calls.at(3), "SendRequest(request, " + Quoted(kCompleted) + ", \"\")");
    // The jar joins pairs with "; ", while receivedCookies here reads "a=1;b=2" with no space.
    EXPECT_EQ(arguments.cookies, "a=1; b=2");
    EXPECT_EQ(arguments.receivedCookies, "a=1;b=2");
}

TEST_F(HttpVisitTest, CookieJarSentAndMerged) {
    internet.rawHeaders = "HTTP/1.1 200 OK\r\nSet-Cookie: sid=2; path=/\r\n\r\n";
    HttpVisitArguments arguments;
    arguments.cookies = "sid=1; theme=dark";
    Visit("http://example.com/notice.html", arguments);
    // A non-empty jar goes out as a Cookie line after the completed headers.
    EXPECT_EQ(internet.calls.at(3), "SendRequest(request, " +
                                        Quoted(kCompleted + "\r\nCookie: sid=1; theme=dark") +
                                        ", \"\")");
    // A received cookie replaces the jar entry of the same name in place and leaves the others.
    EXPECT_EQ(arguments.cookies, "sid=2; theme=dark");
    EXPECT_EQ(arguments.receivedCookies, "sid=2");
}

TEST_F(HttpVisitTest, WithoutCookieJarCookiesAreOnlyReported) {
    internet.rawHeaders = "HTTP/1.1 200 OK\r\nSet-Cookie: sid=2; path=/\r\nSet-Cookie: x = 1\r\n";
    HttpVisitArguments arguments;
    Visit("http://example.com/", arguments);
    // Without a jar, cookies stays unset and only receivedCookies reports them. The last header
    // line here has no blank line after it.
    EXPECT_EQ(arguments.cookies, std::nullopt);
    EXPECT_EQ(arguments.receivedCookies, "sid=2; x = 1");
}

TEST_F(HttpVisitTest, LocationFallsBackToTheRawHeaders) {
    const std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";
    internet.rawHeaders = raw;
    HttpVisitArguments arguments;
    Visit("http://example.com/", arguments);
    // With no Location header, the whole raw header block is stored as the location.
    EXPECT_EQ(arguments.location, raw);

    internet = FakeInternet();
    internet.rawHeaders = raw;
    arguments = HttpVisitArguments();
    arguments.location = "http://example.com/given";
    Visit("http://example.com/", arguments);
    // A location the caller set is kept.
    EXPECT_EQ(arguments.location, "http://example.com/given");
}

TEST_F(HttpVisitTest, FailedHeaderQueryLeavesTheSpaces) {
    internet.rawHeaders = std::nullopt;
    internet.blocks = {"body"};
    HttpVisitArguments arguments;
    EXPECT_EQ(Visit("http://example.com/", arguments), "body");
    // A failed query still lets the visit return the body and close all three handles.
    EXPECT_EQ(CallsFrom(6), std::vector<std::string>({kQueryCall, "Close(request)",
                                                      "Close(connection)", "Close(session)"}));
    // The raw header text stays as 5000 spaces, the size of the first query, and also becomes the
    // location because no Location line is found. No cookies are reported.
    EXPECT_EQ(arguments.rawHeaders, std::string(5000, ' '));
    EXPECT_EQ(arguments.location, arguments.rawHeaders);
    EXPECT_EQ(arguments.receivedCookies, "");
}

TEST_F(HttpVisitTest, OversizedHeaderBlockIsQueriedAgainWithTheSizeItNeeds) {
    const std::string raw = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(6000, 'a') +
                            "\r\nSet-Cookie: late=1\r\nLocation: /late\r\n\r\n";
    internet.rawHeaders = raw;
    HttpVisitArguments arguments;
    Visit("http://example.com/", arguments);
    // The first query of 5000 reports the needed size, and exactly that size is asked for next.
    // Fields past the first 5000 bytes are then found.
    const std::vector<std::string> expected = {
        kQueryCall, "QueryRawHeaders(request, " + std::to_string(raw.size() + 1) + ")",
        "Close(request)", "Close(connection)", "Close(session)"};
    EXPECT_EQ(CallsFrom(5), expected);
    EXPECT_EQ(arguments.rawHeaders, raw);
    EXPECT_EQ(arguments.receivedCookies, "late=1");
    EXPECT_EQ(arguments.location, "/late");
}

TEST_F(HttpVisitTest, FailedReadEndsTheBody) {
    internet.blocks = {"first", "second"};
    internet.readFailsAtEnd = true;
    EXPECT_EQ(Visit("http://example.com/"), "firstsecond");
    // Two scripted reads are followed by the failed third one. The stale count of 7 adds nothing,
    // and the headers are still queried.
    EXPECT_EQ(CallsFrom(4),
              std::vector<std::string>({kReadCall, kReadCall, kReadCall, kQueryCall,
                                        "Close(request)", "Close(connection)", "Close(session)"}));
}

TEST_F(HttpVisitTest, BodyEndsBeforeItsFirstZeroByte) {
    internet.blocks = {"ab\0cd"s, "ef"};
    // Bytes from the first zero on are dropped, the whole second block with them.
    EXPECT_EQ(Visit("http://example.com/"), "ab");
}

TEST_F(HttpVisitTest, Utf8BodyIsConvertedWhole) {
    const std::string body = "<meta charset=utf-8>" + std::string(2000, 'x');
    internet.blocks = {body.substr(0, 1024), body.substr(1024)};
    // The utf-8 mention in the first block sends the whole body, both blocks joined, through the
    // conversion in one call.
    EXPECT_EQ(Visit("http://example.com/"), "gbk:" + body);
    EXPECT_EQ(converted, std::vector<std::string>({body}));
}

TEST_F(HttpVisitTest, ConversionFollowsTheHeadersAndTheZeroByteRuleStillHolds) {
    internet.rawHeaders = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n";
    internet.blocks = {"a\0b"s};
    EXPECT_EQ(Visit("http://example.com/"), "gbk:a");
    // A charset in the headers also triggers conversion. The conversion receives the body with its
    // zero byte, and the cut at the first zero applies to the converted result.
    EXPECT_EQ(converted, std::vector<std::string>({"a\0b"s}));
}

TEST_F(HttpVisitTest, BodyWithoutUtf8IsLeftAlone) {
    // The utf-8 text appears only in the second block, past byte 600, and does not trigger
    // conversion.
    internet.blocks = {"<meta charset=gbk>中文", std::string(600, 'x') + "utf-8"};
    EXPECT_EQ(Visit("http://example.com/"), internet.blocks[0] + internet.blocks[1]);
    EXPECT_TRUE(converted.empty());
}

TEST_F(HttpVisitTest, BodyOfTheLimitIsRead) {
    // A body of exactly kMaxBodySize bytes in full blocks is accepted, and a final zero count ends
    // the read.
    internet.fullBlocks = kMaxBodySize / kReadBlockSize;
    EXPECT_EQ(Visit("http://example.com/"), std::string(kMaxBodySize, 'x'));
}

TEST_F(HttpVisitTest, BodyPastTheLimitFailsTheRequest) {
    internet.blocks = {"y"};
    // One byte followed by the full blocks makes kMaxBodySize + 1 bytes in all, one past the
    // limit.
    internet.fullBlocks = kMaxBodySize / kReadBlockSize;
    HttpVisitArguments arguments;
    arguments.location = "kept";
    EXPECT_EQ(Visit("http://example.com/notice.html", arguments), "");

    // With N = kMaxBodySize / kReadBlockSize, read N + 1 brings the total to the limit plus one
    // and ends the visit at once. No further read or header query follows, only the closes.
    const std::size_t reads = kMaxBodySize / kReadBlockSize + 1;
    ASSERT_EQ(internet.calls.size(), 4 + reads + 3);
    EXPECT_EQ(CallsFrom(4 + reads - 1),
              std::vector<std::string>(
                  {kReadCall, "Close(request)", "Close(connection)", "Close(session)"}));
    // Only the completed headers and the caller's location remain, while rawHeaders and
    // receivedCookies stay empty.
    HttpVisitArguments after;
    after.headers = kCompleted;
    after.location = "kept";
    EXPECT_EQ(arguments, after);
}

TEST_F(HttpVisitTest, RequestCanAskForAShorterLimit) {
    struct Row {
        std::size_t limit;
        std::size_t bodySize;
        bool read;
    };
    // For example, a 3000-byte body arrives in blocks of 1024, 1024 and 952. A 3001-byte body adds
    // a fourth block of 1 byte, one past the limit, and a limit of 0 accepts only an empty body.
    const std::vector<Row> rows = {
        {2048, 2048, true},  {2048, 2049, false}, {3000, 3000, true}, {3000, 3001, false},
        {3000, 4096, false}, {0, 0, true},        {0, 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.limit) + " " + std::to_string(row.bodySize));
        internet = FakeInternet();
        const std::string body(row.bodySize, 'x');
        for (std::size_t at = 0; at < body.size(); at += kReadBlockSize) {
            internet.blocks.push_back(body.substr(at, kReadBlockSize));
        }
        HttpVisitArguments arguments;
        arguments.maxBodySize = row.limit;
        EXPECT_EQ(Visit("http://example.com/notice.html", arguments), row.read ? body : "");
        EXPECT_EQ(arguments.rawHeaders.empty(), !row.read) << "the headers are taken only then";
        // A long body is not read to its end.
        const auto reads = std::count(internet.calls.begin(), internet.calls.end(), kReadCall);
        // For limit 3000 and body 4096, the third read reaches 3072 and fails the visit, within
        // the bound of 3000 / 1024 + 2 = 4 reads.
        EXPECT_LE(static_cast<std::size_t>(reads), row.limit / kReadBlockSize + 2);
    }
}

} // namespace
} // namespace tandrel
