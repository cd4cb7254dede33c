#include "aws/ssm/client.h"

#include <map>
#include <string>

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

TEST(SsmClientTest, CreateRefusesPlainHttpEndpoints) {
  ClientOptions o;
  o.region = "r";
  o.credentials = kCreds;
  o.endpoint = "http://127.0.0.1:1";
  EXPECT_EQ(Client::Create(o).status().code(), absl::StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace rz::aws::ssm
