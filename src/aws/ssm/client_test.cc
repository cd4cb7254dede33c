#include "aws/ssm/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "aws/ssm/testing/fake_ssm_server.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace rz::aws::ssm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::FakeSsmServer;

const sigv4::Credentials kCreds{"AKIDTEST", "secret-key-never-shown", "session-token-never-shown"};

ClientOptions OptionsFor(const FakeSsmServer& server, sigv4::Credentials creds = kCreds) {
  ClientOptions o;
  o.region = "eu-west-1";
  o.endpoint = server.endpoint();
  o.credentials = std::move(creds);
  o.ca_file = server.ca_file();
  o.proxy = "";  // straight to loopback, whatever the environment says
  o.timeout = absl::Seconds(5);
  return o;
}

TEST(SsmClientTest, SignedRequestReturnsPageAndToken) {
  FakeSsmServer server(kCreds, "eu-west-1");
  server.AddPage("/app/", "", {{{"/app/a", "1"}, {"/app/b", std::nullopt}}, "t1"});
  auto client = Client::Create(OptionsFor(server));
  ASSERT_TRUE(client.ok()) << client.status();

  GetParametersByPathInput in;
  in.Path = "/app/";
  in.WithDecryption = true;
  auto out = (*client)->GetParametersByPath(in);
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_EQ(out->Parameters.size(), 2u);
  EXPECT_EQ(out->Parameters[0].Name, "/app/a");
  EXPECT_EQ(out->Parameters[0].Value, "1");
  EXPECT_FALSE(out->Parameters[1].Value.has_value());
  EXPECT_EQ(out->NextToken, "t1");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].signature_ok);
  EXPECT_TRUE(seen[0].with_decryption);
  EXPECT_FALSE(seen[0].recursive_sent);
  EXPECT_EQ(seen[0].security_token, kCreds.session_token);

  // The same handle serves the next page.
  in.NextToken = "t1";
  out = (*client)->GetParametersByPath(in);
  ASSERT_TRUE(out.ok()) << out.status();
  EXPECT_TRUE(out->Parameters.empty());
  EXPECT_EQ(server.requests().back().next_token, "t1");
}

TEST(SsmClientTest, ErrorsNameTheProblemButNoSecret) {
  FakeSsmServer server(kCreds, "eu-west-1");
  GetParametersByPathInput in;
  in.Path = "/app/";

  // Wrong secret: the stand-in rejects the signature.
  sigv4::Credentials wrong = kCreds;
  wrong.secret_access_key = "another-secret-never-shown";
  auto bad = Client::Create(OptionsFor(server, wrong));
  ASSERT_TRUE(bad.ok());
  auto out = (*bad)->GetParametersByPath(in);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.status().code(), absl::StatusCode::kPermissionDenied);
  EXPECT_THAT(out.status().message(), HasSubstr("HTTP 400 InvalidSignatureException"));

  // A server fault is worth trying again later.
  server.FailWith(500, R"({"__type":"InternalServerError","message":"boom"})");
  auto good = Client::Create(OptionsFor(server));
  ASSERT_TRUE(good.ok());
  auto failed = (*good)->GetParametersByPath(in);
  EXPECT_EQ(failed.status().code(), absl::StatusCode::kUnavailable);
  EXPECT_THAT(failed.status().message(), HasSubstr("HTTP 500 InternalServerError: boom"));

  // A server whose certificate is not trusted.
  ClientOptions untrusted = OptionsFor(server);
  untrusted.ca_file = "/dev/null";
  auto client = Client::Create(untrusted);
  ASSERT_TRUE(client.ok());
  auto tls = (*client)->GetParametersByPath(in);
  EXPECT_EQ(tls.status().code(), absl::StatusCode::kUnavailable);

  for (const absl::Status& s : {out.status(), failed.status(), tls.status()}) {
    EXPECT_THAT(s.message(), Not(HasSubstr("never-shown"))) << s;
  }
}

// Every way an answer can be refused, and how statuses map to error codes (429 is worth
// trying again later; other 4xx answers are not).
TEST(SsmClientTest, AnswerDecoderErrorsAndStatusMapping) {
  struct Case {
    int status;
    const char* body;
    absl::StatusCode code;
    const char* text;
  } cases[] = {
      {200, "[1,2]", absl::StatusCode::kInternal, "malformed answer: not a JSON object"},
      {200, "not json", absl::StatusCode::kInternal, "malformed answer: not a JSON object"},
      {200, R"({"Parameters":{"Name":"/a"}})", absl::StatusCode::kInternal,
       "malformed answer: Parameters is not an array"},
      {200, R"({"Parameters":[{"Value":"1"}]})", absl::StatusCode::kInternal,
       "malformed answer: a parameter has no Name"},
      {200, R"({"Parameters":[{"Name":7}]})", absl::StatusCode::kInternal,
       "malformed answer: a parameter has no Name"},
      {200, R"({"Parameters":["x"]})", absl::StatusCode::kInternal,
       "malformed answer: a parameter is not an object"},
      {429, R"({"__type":"ThrottlingException","message":"Rate exceeded"})",
       absl::StatusCode::kUnavailable, "HTTP 429 ThrottlingException: Rate exceeded"},
      {400, R"({"__type":"com.amazonaws.ssm#ValidationException","Message":"bad path"})",
       absl::StatusCode::kFailedPrecondition, "HTTP 400 ValidationException: bad path"},
      {403, R"({"__type":"AccessDeniedException"})", absl::StatusCode::kPermissionDenied,
       "HTTP 403 AccessDeniedException"},
      {404, "", absl::StatusCode::kFailedPrecondition, "HTTP 404"},
  };
  FakeSsmServer server(kCreds, "eu-west-1");
  auto client = Client::Create(OptionsFor(server));
  ASSERT_TRUE(client.ok());
  GetParametersByPathInput in;
  in.Path = "/app/";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.FailWith(c.status, c.body);
    auto out = (*client)->GetParametersByPath(in);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.status().code(), c.code) << out.status();
    EXPECT_THAT(std::string(out.status().message()),
                ::testing::EndsWith(std::string("GetParametersByPath: ") + c.text));
  }
}

TEST(SsmClientTest, OptionsFromEnvironmentFollowAwsConventions) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string region, endpoint;  // expected; empty region: an error
  };
  const std::map<std::string, std::string> creds = {{"AWS_ACCESS_KEY_ID", "k"},
                                                    {"AWS_SECRET_ACCESS_KEY", "s"}};
  auto with = [&](std::map<std::string, std::string> extra) {
    extra.insert(creds.begin(), creds.end());
    return extra;
  };
  const Case cases[] = {
      {with({{"AWS_REGION", "eu-west-1"}, {"AWS_DEFAULT_REGION", "us-east-2"}}), "eu-west-1",
       "https://ssm.eu-west-1.amazonaws.com"},
      {with({{"AWS_DEFAULT_REGION", "us-east-2"}}), "us-east-2",
       "https://ssm.us-east-2.amazonaws.com"},
      {with({{"AWS_REGION", "r"}, {"AWS_ENDPOINT_URL", "https://all"}}), "r", "https://all"},
      {with({{"AWS_REGION", "r"},
             {"AWS_ENDPOINT_URL", "https://all"},
             {"AWS_ENDPOINT_URL_SSM", "https://ssm-only"}}),
       "r", "https://ssm-only"},
      {with({}), "", ""},               // no region
      {{{"AWS_REGION", "r"}}, "", ""},  // no credentials
  };
  for (const Case& c : cases) {
    auto getenv = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    auto o = OptionsFromEnvironment(getenv);
    if (c.region.empty()) {
      EXPECT_EQ(o.status().code(), absl::StatusCode::kFailedPrecondition);
      continue;
    }
    ASSERT_TRUE(o.ok()) << o.status();
    EXPECT_EQ(o->region, c.region);
    EXPECT_EQ(o->endpoint, c.endpoint);
  }
}

// A minimal HTTP CONNECT proxy on 127.0.0.1 (port 0) that relays every tunnel it is asked
// for and counts them.
class ConnectProxy {
 public:
  ConnectProxy() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listener_, 8), 0);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~ConnectProxy() {
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : relays_) t.join();
    close(listener_);
  }
  int port() const { return port_; }
  int tunnels() const { return tunnels_.load(); }

 private:
  void Accept() {
    for (;;) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      relays_.emplace_back([this, client] { Relay(client); });
    }
  }
  void Relay(int client) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && read(client, &c, 1) == 1) head += c;
    int port = 0;
    if (sscanf(head.c_str(), "CONNECT 127.0.0.1:%d ", &port) != 1) {
      close(client);
      return;
    }
    const int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(upstream);
      close(client);
      return;
    }
    ++tunnels_;
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!write(client, ok.data(), ok.size());
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buf[16384];
    for (bool open = true; open;) {
      if (poll(fds, 2, 5000) <= 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        if (fds[i].revents == 0) continue;
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        open = n > 0 && write(fds[1 - i].fd, buf, static_cast<size_t>(n)) == n;
      }
    }
    close(upstream);
    close(client);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> tunnels_{0};
  std::thread acceptor_;
  std::vector<std::thread> relays_;
};

// Sets environment variables for one scope and restores them after.
class ScopedEnv {
 public:
  void Set(const char* name, const char* value) {
    const char* old = getenv(name);
    saved_.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second.has_value()) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(SsmClientTest, GoesThroughTheProxyOfTheEnvironment) {
  FakeSsmServer server(kCreds, "eu-west-1");
  server.AddPage("/app/", "", {{{"/app/a", "1"}}, ""});
  ConnectProxy proxy;
  {
    ScopedEnv env;
    const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port());
    for (const char* name : {"https_proxy", "HTTPS_PROXY"}) env.Set(name, url.c_str());
    for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) env.Set(name, "");
    ClientOptions o = OptionsFor(server);
    o.proxy.reset();  // take it from the environment
    auto client = Client::Create(o);
    ASSERT_TRUE(client.ok());
    GetParametersByPathInput in;
    in.Path = "/app/";
    auto out = (*client)->GetParametersByPath(in);
    ASSERT_TRUE(out.ok()) << out.status();
    ASSERT_EQ(out->Parameters.size(), 1u);
  }
  EXPECT_EQ(proxy.tunnels(), 1);
  EXPECT_TRUE(server.requests().at(0).signature_ok);
}

TEST(SsmClientTest, CreateRefusesPlainHttpEndpoints) {
  ClientOptions o;
  o.region = "r";
  o.credentials = kCreds;
  o.endpoint = "http://127.0.0.1:1";
  EXPECT_EQ(Client::Create(o).status().code(), absl::StatusCode::kInvalidArgument);

  // Whatever is wrong with the endpoint, its password stays out of the error text.
  const std::pair<std::string, std::string> cases[] = {
      {"http://u:pw-ssm@127.0.0.1:1",
       "parameter store: endpoint must be an https URL: http://u:xxxxx@127.0.0.1:1"},
      {"u:pw-ssm@ssm.local", "parameter store: endpoint must be an https URL: u:xxxxx@ssm.local"},
      {"https://u:pw-ssm@ssm.local/", "parameter store: bad endpoint: https://u:xxxxx@ssm.local/"},
  };
  for (const auto& [endpoint, want] : cases) {
    o.endpoint = endpoint;
    EXPECT_EQ(Client::Create(o).status().message(), want) << endpoint;
  }
}

}  // namespace
}  // namespace rz::aws::ssm
