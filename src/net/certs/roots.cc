/*
 * Embeds the PEM file in the binary, exposes it as a view between two assembler labels, and counts
 * the certificates in a PEM text.
 */
#include "net/certs/roots.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

// roots.pem is linked in as read-only data (RZ_ROOTS_PEM is its absolute path).
__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    "rz_net_roots_pem_begin:\n"
    ".incbin \"" RZ_ROOTS_PEM
    "\"\n"
    "rz_net_roots_pem_end:\n"
    ".byte 0\n"
    ".previous\n");

extern "C" const char rz_net_roots_pem_begin[] __asm__("rz_net_roots_pem_begin");
extern "C" const char rz_net_roots_pem_end[] __asm__("rz_net_roots_pem_end");

namespace rz::net {

absl::string_view EmbeddedRootBundle() {
  // The zero byte emitted after the end label is not part of the view.
  return absl::string_view(rz_net_roots_pem_begin,
                           static_cast<size_t>(rz_net_roots_pem_end - rz_net_roots_pem_begin));
}

int CountPemCertificates(absl::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int count = 0;
  // A null result ends the loop both at the end of the text and at a certificate that fails to
  // parse, so later ones are not counted.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++count;
    X509_free(cert);
  }
  BIO_free(bio);
  return count;
}

}  // namespace rz::net
