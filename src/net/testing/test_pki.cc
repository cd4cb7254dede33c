/*
 * Builds a certificate authority and a server certificate with OpenSSL and returns the server's
 * pair as live objects, with PEM text for both certificates and the server key. MakeTestPki
 * creates the CA first, because NewCert needs its certificate and key to sign the server's. Raw
 * OpenSSL pointers are freed by hand on the single success path.
 */
#include "net/testing/test_pki.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace rz::net::testing {
namespace {

// Aborts instead of returning an error, so callers need no clean-up path for what they already
// hold.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test PKI: %s failed\n", what);
    std::abort();
  }
}

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "EVP_EC_gen");
  return key;
}

// The "hash" and "keyid" values are computed from the certificates in ctx, so cert must already
// have its public key.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "X509V3_EXT_conf_nid");
  Check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// A CA certificate when issuer is null (self-signed), otherwise a server certificate
// signed by issuer.
X509* NewCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key) {
  X509* cert = X509_new();
  Check(cert != nullptr, "X509_new");
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("ro-zavizuvoda tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // The subject must be complete by now, since a self-signed certificate copies it as its issuer.
  X509* signer = issuer == nullptr ? cert : issuer;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (issuer == nullptr) {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificate's "keyid" is taken from this identifier.
    AddExt(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert, signer, NID_key_usage, "critical,digitalSignature");
    AddExt(cert, signer, NID_ext_key_usage, "serverAuth");
    AddExt(cert, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    AddExt(cert, signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers all the fields above. X509_sign returns the
  // signature's length, hence > 0.
  Check(X509_sign(cert, issuer_key == nullptr ? key : issuer_key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

// The text that write() puts into a memory BIO.
template <typename Write>
std::string Pem(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(bio != nullptr, "BIO_new");
  Check(write(bio), "PEM_write_bio");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the text is copied before BIO_free.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

}  // namespace

TestPki MakeTestPki() {
  EVP_PKEY* ca_key = NewKey();
  X509* ca = NewCert(ca_key, "ro-zavizuvoda test CA", 1, nullptr, nullptr);
  TestPki pki;
  pki.server_key.reset(NewKey());
  pki.server_cert.reset(NewCert(pki.server_key.get(), "localhost", 2, ca, ca_key));
  pki.ca_pem = Pem([&](BIO* b) { return PEM_write_bio_X509(b, ca) == 1; });
  pki.server_cert_pem =
      Pem([&](BIO* b) { return PEM_write_bio_X509(b, pki.server_cert.get()) == 1; });
  pki.server_key_pem = Pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, pki.server_key.get(), nullptr, nullptr, 0, nullptr,
                                    nullptr) == 1;
  });
  // The server certificate holds its own copy of the issuer name and the signature, so the CA
  // objects can go.
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  return pki;
}

}  // namespace rz::net::testing
