/*
 * Runs the address helpers over tables of literal inputs, with no network access. Accepted
 * addresses are also joined again, which ties SplitHostPort and JoinHostPort together, and
 * rejected ones are compared by full message, so a change of wording fails here. The loopback and
 * family tables put near misses beside the accepted forms.
 */
#include "platform/hostport.h"

#include <sys/socket.h>

#include "gtest/gtest.h"

namespace rz::platform {
namespace {

TEST(SplitHostPort, Table) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    // nullptr marks an input that must split; in the other rows host and port are null and are not
    // read.
    const char* error;
  } cases[] = {
      {"api:443", "api", "443", nullptr},
      {"[::1]:80", "::1", "80", nullptr},
      {":80", "", "80", nullptr},
      {"[::]:8125", "::", "8125", nullptr},
      {"host:", "host", "", nullptr},
      {"api", nullptr, nullptr, "address api: missing port in address"},
      {"a:b:c", nullptr, nullptr, "address a:b:c: too many colons in address"},
      {"[::1", nullptr, nullptr, "address [::1: missing ']' in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]x:1", nullptr, nullptr, "address [::1]x:1: missing port in address"},
      {"[::1]:1:2", nullptr, nullptr, "address [::1]:1:2: too many colons in address"},
      {"a]:1", nullptr, nullptr, "address a]:1: unexpected '[' or ']' in address"},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.in);
    if (c.error) {
      EXPECT_EQ(hp.status().message(), c.error) << c.in;
      continue;
    }
    ASSERT_TRUE(hp.ok()) << c.in << ": " << hp.status();
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
    // What splits joins back to the same text.
    EXPECT_EQ(JoinHostPort(hp->host, hp->port), c.in);
  }
}

TEST(IsLoopbackIp, Table) {
  for (const char* h : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackIp(h)) << h;
  }
  for (const char* h : {"0.0.0.0", "::", "", "10.0.0.1", "128.0.0.1", "localhost", "::2",
                        "::ffff:10.0.0.1", "fe80::1"}) {
    EXPECT_FALSE(IsLoopbackIp(h)) << h;
  }
}

TEST(NetworkFamily, NamesOfOneTransport) {
  // AF_UNSPEC comes back as a held value, distinct from nullopt.
  EXPECT_EQ(NetworkFamily("udp", "udp"), AF_UNSPEC);
  EXPECT_EQ(NetworkFamily("udp4", "udp"), AF_INET);
  EXPECT_EQ(NetworkFamily("tcp6", "tcp"), AF_INET6);
  // "u" is shorter than the base; "udp46" has the right prefix but an unknown rest.
  for (const char* other : {"tcp", "udp5", "udp46", "", "unix", "u"}) {
    EXPECT_EQ(NetworkFamily(other, "udp"), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace rz::platform
