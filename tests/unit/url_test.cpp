#include "update/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tandrel {
namespace {

struct UrlRow {
    std::string url;
    std::string host;
    std::string mainDomain;
    std::string hostWithPort;
    int port;
    std::string path;
};

TEST(Url, WorkedExamplesAndUnusualInput) {
    const std::vector<UrlRow> rows = {
        {"http://docs.example.com/index.html", "docs.example.com", "example.com",
         "docs.example.com", 80, "/index.html"},
        {"HTTPS://Shop.Example.co.example:8443/a?b=1", "shop.example.co.example", "co.example",
         "shop.example.co.example:8443", 8443, "/a?b=1"},
        {"example.com", "example.com", "example.com", "example.com", 80, "/"},
        {"example.com:8080/x", "example.com", "example.com", "example.com:8080", 8080, "/x"},
        {"https://example.com", "example.com", "example.com", "example.com", 443, "/"},
        {"http://Example.COM/Path/File.TXT", "example.com", "example.com", "example.com", 80,
         "/Path/File.TXT"},
        {"http://192.168.1.10:8080/api/list", "192.168.1.10", "1.10", "192.168.1.10:8080", 8080,
         "/api/list"},
        {"https://docs.example.com/a/b?c=d#e", "docs.example.com", "example.com",
         "docs.example.com", 443, "/a/b?c=d#e"},
        {"http://example.com", "example.com", "example.com", "example.com", 80, "/"},
        {"https://example.com:8443", "example.com", "example.com", "example.com:8443", 8443, "/"},
        // Only "/" ends the host, so a query without a path stays in it.
        {"http://example.com?x=1", "example.com?x=1", "example.com?x=1", "example.com?x=1", 80,
         "/"},
        {"http://example.com:/x", "example.com", "example.com", "example.com:", 0, "/x"},
        {"http://example.com:abc/", "example.com", "example.com", "example.com:abc", 0, "/"},
        {"http://example.com:08080/", "example.com", "example.com", "example.com:08080", 8080, "/"},
        {"https://example.com:443/x", "example.com", "example.com", "example.com:443", 443, "/x"},
        {"http://example.com:-5/", "example.com", "example.com", "example.com:-5", -5, "/"},
        {"http://example.com:99999999999/", "example.com", "example.com", "example.com:99999999999",
         2147483647, "/"},
        {"http://example.com./", "example.com.", "example.com", "example.com.", 80, "/"},
        {"http://a..b/", "a..b", ".b", "a..b", 80, "/"},
        {"http://localhost/x", "localhost", "localhost", "localhost", 80, "/x"},
        // User information is taken for the host.
        {"http://user:pass@host.example/x", "user", "user", "user:pass@host.example", 0, "/x"},
        {"http://user:8080@host.example/x", "user", "user", "user:8080@host.example", 8080, "/x"},
        {"example.com/?u=http://other.example/", "other.example", "other.example", "other.example",
         80, "/"},
        {"ftp://example.com/a", "ftp", "ftp", "ftp:", 0, "//example.com/a"},
        {"http:///x", "", "", "", 80, "///x"},
        {"", "", "", "", 80, "/"},
        // Full-width digits and signs read as ASCII in the port.
        {"http://example.com:８０８１/", "example.com", "example.com", "example.com:８０８１", 8081,
         "/"},
        {"http://中文.Example.com/页", "中文.example.com", "example.com", "中文.example.com", 80,
         "/页"},
        // 稟 ends in "A": lower-casing leaves it alone.
        {"http://稟A.com/", "稟a.com", "稟a.com", "稟a.com", 80, "/"},
    };
    for (const UrlRow& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(UrlHost(row.url), row.host);
        EXPECT_EQ(UrlHost(row.url, {.mainDomainOnly = true}), row.mainDomain);
        EXPECT_EQ(UrlHost(row.url, {.keepPort = true}), row.hostWithPort);
        EXPECT_EQ(UrlPort(row.url), row.port);
        EXPECT_EQ(UrlPath(row.url), row.path);
    }
}

TEST(Url, BothHostOptionsKeepThePortOnTheLastLabel) {
    EXPECT_EQ(UrlHost("HTTPS://Shop.Example.co.example:8443/a?b=1",
                      {.mainDomainOnly = true, .keepPort = true}),
              "co.example:8443");
}

} // namespace
} // namespace tandrel
