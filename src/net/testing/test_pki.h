// A throw-away PKI for local HTTPS stand-ins in tests and tools: a CA and a server
// certificate for localhost, 127.0.0.1 and ::1, made in memory when asked for.
//
//   net::testing::TestPki pki = net::testing::MakeTestPki();
//   httplib::SSLServer server(pki.server_cert.get(), pki.server_key.get());
//   std::ofstream(ca_file) << pki.ca_pem;   // what the client trusts
#ifndef RZ_NET_TESTING_TEST_PKI_H_
#define RZ_NET_TESTING_TEST_PKI_H_

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace rz::net::testing {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

struct TestPki {
  std::string ca_pem;           // the CA certificate
  std::string server_cert_pem;  // the server certificate, signed by the CA
  std::string server_key_pem;   // the server's private key (unencrypted PKCS#8)
  std::unique_ptr<X509, X509Free> server_cert;
  std::unique_ptr<EVP_PKEY, PkeyFree> server_key;
};

// Makes a P-256 CA and a server certificate signed by it, valid from an hour ago for a
// week. Aborts with a line on stderr when OpenSSL fails (a broken test environment).
TestPki MakeTestPki();

}  // namespace rz::net::testing

#endif  // RZ_NET_TESTING_TEST_PKI_H_
