// Prints the signing table for an independent check (sign_table_check_test.py), one case a
// line: name, access key, hex of the secret key, hex of the text to sign, Authorization
// value, separated by tabs.
#include <cstdio>
#include <string>

#include "absl/strings/escaping.h"
#include "aws/s3/s3.h"
#include "aws/s3/testing/sign_cases.h"

int main() {
  for (auto& c : rz::aws::s3::testing::SignCases()) {
    rz::aws::s3::Signature sig = rz::aws::s3::Sign(&c.request, c.auth, c.now);
    std::printf("%s\t%s\t%s\t%s\t%s\n", c.name.c_str(), c.auth.access_key.c_str(),
                absl::BytesToHexString(c.auth.secret_key).c_str(),
                absl::BytesToHexString(sig.string_to_sign).c_str(), sig.authorization.c_str());
  }
  return 0;
}
