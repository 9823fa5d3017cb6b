/*
 * Checks parseURL and the host:port helpers. parseURL results are compared through scheme,
 * hostname(), port() and path. splitHostPort results are joined back with joinHostPort and must
 * reproduce the input. Its error messages are checked word for word.
 */
#include "base/url.hpp"

#include <gtest/gtest.h>

namespace {

TEST(URL, ParsesWhatClientsAreGiven) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* hostname;
    const char* port;
    const char* path;
  };
  // The scheme is lowercased, and user info, query and fragment stay out of path. hostname()
  // strips IPv6 brackets, and a missing port reads as empty. A bare name:port is taken as scheme
  // and opaque path.
  const Case cases[] = {
      {"https://h.example:8443", "https", "h.example", "8443", ""},
      {"https://h.example:8443/", "https", "h.example", "8443", "/"},
      {"HTTPS://user@h:1/a/b?q=1#f", "https", "h", "1", "/a/b"},
      {"https://[::1]:8443/x", "https", "::1", "8443", "/x"},
      {"https://[::1]", "https", "::1", "", ""},
      {"https://10.0.0.1", "https", "10.0.0.1", "", ""},
      {"http:opaque", "http", "", "", "opaque"},
      {"h.example:8443", "h.example", "", "", "8443"},  // a scheme, not a host
      {"/just/a/path", "", "", "", "/just/a/path"},
  };
  for (const auto& c : cases) {
    auto u = base::parseURL(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->port(), c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
  }
}

TEST(URL, RefusesMalformed) {
  for (const char* in : {"127.0.0.1:8443", "https://[::1:8443", "https://h:84x3", "::", "https://h\n"})
    EXPECT_FALSE(base::parseURL(in)) << in;
}

TEST(HostPort, SplitAndJoin) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  for (const auto& c : {Case{"h:8444", "h", "8444"}, Case{"[::1]:443", "::1", "443"}, Case{":80", "", "80"}}) {
    auto hp = base::splitHostPort(c.in);
    ASSERT_TRUE(hp) << c.in;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
    // Joining puts brackets back around an IPv6 host, so every listed form round-trips.
    EXPECT_EQ(base::joinHostPort(hp->host, hp->port), c.in);
  }
  struct Bad {
    const char* in;
    const char* text;
  };
  for (const auto& b : {Bad{"h", "address h: missing port in address"},
                        Bad{"::1:443", "address ::1:443: too many colons in address"},
                        Bad{"[::1", "address [::1: missing ']' in address"},
                        Bad{"[::1]", "address [::1]: missing port in address"}}) {
    auto hp = base::splitHostPort(b.in);
    ASSERT_FALSE(hp) << b.in;
    // Each message names the address first, then the reason.
    EXPECT_EQ(hp.error().message(), b.text);
  }
}

}  // namespace
