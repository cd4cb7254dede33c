#include "core/redact.h"

#include "gtest/gtest.h"

namespace rz {
namespace {

TEST(RedactUrlPassword, HidesOnlyThePassword) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"socks5://agent:s3cret@proxy:1080", "socks5://agent:xxxxx@proxy:1080"},
      {"https://u:p@api.example/api/v2/x?q=a:b@c", "https://u:xxxxx@api.example/api/v2/x?q=a:b@c"},
      // An "@" inside the password: the user information ends at the last "@".
      {"http://u:p@ss@[::1]:3128", "http://u:xxxxx@[::1]:3128"},
      {"Get \"https://u:pw@h/api\": dial tcp: i/o timeout",
       "Get \"https://u:xxxxx@h/api\": dial tcp: i/o timeout"},
      {"a http://x:1@h and socks://y:2@k", "a http://x:xxxxx@h and socks://y:xxxxx@k"},
      // Written without a scheme (a URL that lost its "https://").
      {"minio:hunter2@s3.example.net", "minio:xxxxx@s3.example.net"},
      {"bad URL \"minio:p@w@h/x@y\": no", "bad URL \"minio:xxxxx@h/x@y\": no"},
      // Nothing to hide.
      {"conn:12 addr:127.0.0.1:443 tout:30s", "conn:12 addr:127.0.0.1:443 tout:30s"},
      {"user@host:22 a:b", "user@host:22 a:b"},
      {"socks5://agent@proxy:1080", "socks5://agent@proxy:1080"},
      {"https://api.example:443/api", "https://api.example:443/api"},
      {"127.0.0.1:8032", "127.0.0.1:8032"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUrlPassword(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace rz
