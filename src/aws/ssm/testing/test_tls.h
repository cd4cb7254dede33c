// A throw-away PKI for local HTTPS stand-ins: a CA and a server certificate for 127.0.0.1
// and localhost, made in memory when a test starts.
#ifndef RZ_AWS_SSM_TESTING_TEST_TLS_H_
#define RZ_AWS_SSM_TESTING_TEST_TLS_H_

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace rz::aws::ssm::testutil {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

struct TestPki {
  std::string ca_pem;  // the CA certificate, PEM
  std::unique_ptr<X509, X509Free> server_cert;
  std::unique_ptr<EVP_PKEY, PkeyFree> server_key;
};

// Makes a P-256 CA and a server certificate signed by it, valid from an hour ago for a day.
// Panics when OpenSSL fails (a broken test environment).
TestPki MakeTestPki();

}  // namespace rz::aws::ssm::testutil

#endif  // RZ_AWS_SSM_TESTING_TEST_TLS_H_
