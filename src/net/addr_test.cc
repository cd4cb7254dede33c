/*
 * Checks CIDR matching, URL parsing and the choice of a proxy for a request URL. The proxy tests
 * build their inputs with ParseUrl, so a parsing failure can show up in them too.
 */
#include "net/addr.h"

#include "gtest/gtest.h"
#include "net/env_proxy.h"
#include "net/transport.h"
#include "net/url.h"

namespace rz::net {
namespace {

TEST(ParseCIDR, ContainsByPrefix) {
  auto net = ParseCIDR("10.0.0.0/8");
  ASSERT_TRUE(net);
  EXPECT_TRUE(net->Contains(*ParseIP("10.255.0.1")));
  EXPECT_TRUE(net->Contains(*ParseIP("::ffff:10.1.1.1")));
  EXPECT_FALSE(net->Contains(*ParseIP("11.0.0.1")));
  auto v6 = ParseCIDR("fd00::/8");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->Contains(*ParseIP("fd12::1")));
  EXPECT_FALSE(v6->Contains(*ParseIP("fe80::1")));
  // In turn: a length above 32 for an address without a colon, an empty length, a host that is not
  // an address, and no slash.
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "host/8", "10.0.0.0"}) {
    EXPECT_FALSE(ParseCIDR(bad)) << bad;
  }
}

TEST(ParseUrl, ProxyForms) {
  // The escapes %40 and %3A keep "@" and ":" inside the user and password from being taken as
  // separators; Redacted must escape the user again and mask the password.
  auto u = ParseUrl("SOCKS5://us%40er:p%3Ass@[::1]:1080/x?y=1");
  ASSERT_TRUE(u.ok()) << u.status();
  EXPECT_EQ(u->scheme, "socks5");
  EXPECT_EQ(u->user, "us@er");
  EXPECT_EQ(u->password, "p:ss");
  EXPECT_EQ(u->host, "[::1]:1080");
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "1080");
  EXPECT_EQ(u->raw_query, "y=1");
  EXPECT_EQ(u->Redacted(), "socks5://us%40er:xxxxx@[::1]:1080/x?y=1");
  EXPECT_EQ(ParseUrl("::x").status().message(), "parse \"::x\": missing protocol scheme");
  EXPECT_FALSE(ParseUrl("http://h:port").ok());
  EXPECT_EQ(ParseUrl("ftp://files").value().scheme, "ftp");
}

TEST(EnvProxy, NoProxyAndLoopback) {
  // The first proxy serves http and the second https; the third argument lists the hosts to reach
  // directly, by network, domain suffix, plain name, or name with port.
  EnvProxyConfig env("http://web:3128", "proxyhost:3129", "10.0.0.0/8,.corp,db1,example.com:8443");
  auto proxy_for = [&](const char* url) -> std::string {
    auto p = env.ProxyFor(ParseUrl(url).value());
    return p ? p->host : "direct";
  };
  EXPECT_EQ(proxy_for("https://api.example/x"), "proxyhost:3129");
  EXPECT_EQ(proxy_for("http://api.example/x"), "web:3128");
  // Loopback hosts go direct although the list names none of them.
  EXPECT_EQ(proxy_for("https://localhost:1/x"), "direct");
  EXPECT_EQ(proxy_for("https://127.0.0.9/x"), "direct");
  EXPECT_EQ(proxy_for("https://[::1]:5/x"), "direct");
  EXPECT_EQ(proxy_for("https://10.1.2.3/x"), "direct");
  EXPECT_EQ(proxy_for("https://db.corp/x"), "direct");
  EXPECT_EQ(proxy_for("https://corp/x"), "proxyhost:3129");  // ".corp" is subdomains only
  EXPECT_EQ(proxy_for("https://db1/x"), "direct");
  EXPECT_EQ(proxy_for("https://db2/x"), "proxyhost:3129");
  EXPECT_EQ(proxy_for("https://example.com:8443/x"), "direct");
  // The entry carries port 8443, so the same host without that port still goes through the proxy.
  EXPECT_EQ(proxy_for("https://example.com/x"), "proxyhost:3129");
  EXPECT_EQ(EnvProxyConfig("", "h:1", "*").ProxyFor(ParseUrl("https://a/").value()), std::nullopt);
}

TEST(HttpProxyFor, FixedProxyLeavesLinkLocalHostsDirect) {
  ProxyChoice fixed;
  fixed.kind = ProxyChoice::Kind::kFixed;
  fixed.fixed = ParseUrl("http://proxy:3128").value();
  EXPECT_EQ(HttpProxyFor(fixed, ParseUrl("https://api.example/v2").value())->host, "proxy:3128");
  EXPECT_EQ(HttpProxyFor(fixed, ParseUrl("http://10.0.0.1/").value())->host, "proxy:3128");
  EXPECT_EQ(HttpProxyFor(fixed, ParseUrl("http://169.254.169.254/latest").value()), std::nullopt);
  EXPECT_EQ(HttpProxyFor(ProxyChoice{}, ParseUrl("http://a/").value()), std::nullopt);
}

}  // namespace
}  // namespace rz::net
