#include <sstream>
#include <string>

#include "config/config.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace rz::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class UsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.Name = "prog";
    cfg_.Version = "1.0";
    cfg_.Synopsis = "does things";
    cfg_.BuildVersion = "# Built <now> & <then>";
    cfg_.ConfigFile = "/etc/prog.conf";
    cfg_.Init();
    cfg_.Sensitive({"api-token", "dump-secret"});
    cfg_.Hide({"dump-secret", "knob"});
    cfg_.String(&bin_uri_, "aggr-bin-uri", "The binary URI");
    cfg_.String(&uri_, "aggr-uri", "The URI");
    cfg_.String(&token_, "api-token", "The token");
    cfg_.String(&dump_secret_, "dump-secret", "A secret");
    cfg_.Bool(&knob_, "knob", "A <hidden> & \"quoted\" knob");
    cfg_.String(&save_file_, "save-file", "File");
    cfg_.SetOutput(&out_);
    token_ = "tok-value";
    dump_secret_ = "dump-value";
    uri_ = "line\nbreak";
  }

  Config cfg_;
  std::ostringstream out_;
  std::string bin_uri_ = "127.0.0.1:8034";
  std::string uri_ = "127.0.0.1:8032";
  std::string token_;
  std::string dump_secret_;
  bool knob_ = false;
  std::string save_file_ = "C:\\Temp\\aggregator.dat";
};

TEST_F(UsageTest, TextReport) {
  cfg_.Usage(false);
  EXPECT_EQ(out_.str(),
            "prog is does things\n"
            "\n"
            "  -aggr-bin-uri=\"127.0.0.1:8034\"\n"
            "                               The binary URI\n"
            "  -aggr-uri=\"127.0.0.1:8032\"   The URI\n"
            "  -api-token=\"\"                The token\n"
            "  -config-file=\"/etc/prog.conf\"\n"
            "                               Read configuration from this array of files\n"
            "  -config-file-strict=\"true\"   Return an error if any of config-file files don't "
            "exist or can't be read from\n"
            "  -help=\"false\"                Show this usage message\n"
            "  -help-json=\"false\"           Show this usage message as JSON\n"
            "  -parameter-store-prefix=\"\"   Parameter store prefixes comma separated\n"
            "  -save-file=\"C:\\\\Temp\\\\aggregator.dat\"\n"
            "                               File\n"
            "  -version=\"false\"             Show version and exit\n"
            "\n"
            "  Flag                         Current value\n"
            "--------------------------------------------\n"
            "  -aggr-bin-uri                \"127.0.0.1:8034\"\n"
            "  -aggr-uri                    \"line\\nbreak\"\n"
            "  -api-token                   \"<sensitive>\"\n"
            "  -config-file                 \"/etc/prog.conf\"\n"
            "  -config-file-strict          \"true\"\n"
            "  -help                        \"false\"\n"
            "  -help-json                   \"false\"\n"
            "  -parameter-store-prefix      \"\"\n"
            "  -save-file                   \"C:\\\\Temp\\\\aggregator.dat\"\n"
            "  -version                     \"false\"\n");
}

TEST_F(UsageTest, TextReportWithHiddenOptionsStillMasksSecrets) {
  cfg_.Usage(true);
  const std::string out = out_.str();
  EXPECT_THAT(out, HasSubstr("  -build-version=\"false\"       Show build version and exit\n"));
  EXPECT_THAT(out, HasSubstr("  -h=\"false\"                   Show this usage message\n"));
  EXPECT_THAT(out, HasSubstr("  -knob=\"false\"                A <hidden> & \"quoted\" knob\n"));
  EXPECT_THAT(out, HasSubstr("  -dump-secret                 \"<sensitive>\"\n"));
  EXPECT_THAT(out, HasSubstr("  -knob                        \"false\"\n"));
  EXPECT_THAT(out, Not(HasSubstr("tok-value")));
  EXPECT_THAT(out, Not(HasSubstr("dump-value")));
}

TEST_F(UsageTest, TextReportHidesUrlPasswords) {
  bin_uri_ = "socks5://agent:s3cret@proxy:1080";
  cfg_.Usage(false);
  EXPECT_THAT(out_.str(),
              HasSubstr("  -aggr-bin-uri                \"socks5://agent:xxxxx@proxy:1080\"\n"));
  EXPECT_THAT(out_.str(), Not(HasSubstr("s3cret")));
}

TEST_F(UsageTest, JsonReport) {
  auto json = cfg_.marshal(false);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json,
            "{\"name\":\"prog\",\"version\":\"1.0\",\"synopsis\":\"does things\","
            "\"buildVersion\":\"# Built <now> & <then>\",\"options\":["
            "{\"name\":\"aggr-bin-uri\",\"description\":\"The binary URI\","
            "\"default\":\"127.0.0.1:8034\"},"
            "{\"name\":\"aggr-uri\",\"description\":\"The URI\",\"default\":\"127.0.0.1:8032\"},"
            "{\"name\":\"api-token\",\"description\":\"The token\",\"default\":\"\"},"
            "{\"name\":\"config-file\",\"description\":\"Read configuration from this array of "
            "files\",\"default\":\"/etc/prog.conf\"},"
            "{\"name\":\"config-file-strict\",\"description\":\"Return an error if any of "
            "config-file files don't exist or can't be read from\",\"default\":\"true\"},"
            "{\"name\":\"help\",\"description\":\"Show this usage message\",\"default\":\"false\"},"
            "{\"name\":\"help-json\",\"description\":\"Show this usage message as JSON\","
            "\"default\":\"false\"},"
            "{\"name\":\"parameter-store-prefix\",\"description\":\"Parameter store prefixes comma "
            "separated\",\"default\":\"\"},"
            "{\"name\":\"save-file\",\"description\":\"File\","
            "\"default\":\"C:\\\\Temp\\\\aggregator.dat\"},"
            "{\"name\":\"version\",\"description\":\"Show version and exit\",\"default\":\"false\"}"
            "]}\n");
}

TEST_F(UsageTest, JsonReportWithScopesAndIndent) {
  cfg_.Synopsis = "";
  cfg_.UsageJSON(true, true);
  const std::string out = out_.str();
  EXPECT_THAT(out, ::testing::StartsWith("{\n  \"name\": \"prog\",\n  \"version\": \"1.0\",\n"
                                         "  \"buildVersion\": \"# Built <now> & <then>\",\n"
                                         "  \"options\": [\n    {\n"
                                         "      \"name\": \"aggr-bin-uri\",\n"));
  EXPECT_THAT(out, HasSubstr("      \"name\": \"knob\",\n"
                             "      \"description\": \"A <hidden> & \\\"quoted\\\" knob\",\n"
                             "      \"default\": \"false\",\n"
                             "      \"scope\": \"hidden\"\n    },\n"));
  EXPECT_THAT(out, HasSubstr("\"scope\": \"public\""));
  EXPECT_THAT(out, ::testing::EndsWith("    }\n  ]\n}\n"));
  EXPECT_THAT(out, Not(HasSubstr("synopsis")));
  EXPECT_THAT(out, Not(HasSubstr("tok-value")));
}

}  // namespace
}  // namespace rz::config
