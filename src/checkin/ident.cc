/*
 * Hashes text with OpenSSL's MD5, panicking rather than returning a made-up identifier.
 */
#include "checkin/ident.h"

#include <openssl/evp.h>

#include <array>

#include "core/panic.h"

namespace rz::checkin {

uint64_t IDFromString(std::string_view s) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int len = 0;
  if (EVP_Digest(s.data(), s.size(), digest.data(), &len, EVP_md5(), nullptr) != 1 || len < 8) {
    Panic("ident: MD5 digest unavailable");
  }
  uint64_t id = 0;
  // Digest bytes 01 02 ... 08 give 0x0102030405060708, whatever the host's byte order.
  for (int i = 0; i < 8; ++i) id = (id << 8) | digest[i];
  return id;
}

}  // namespace rz::checkin
