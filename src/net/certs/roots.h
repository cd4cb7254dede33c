// The root certificate bundle compiled into the program: public roots from Debian's
// ca-certificates (Mozilla's store); see COPYING.roots beside roots.pem for the licence.
#ifndef RZ_NET_CERTS_ROOTS_H_
#define RZ_NET_CERTS_ROOTS_H_

#include "absl/strings/string_view.h"

namespace rz::net {

// The PEM text of the bundle, one certificate block after another.
absl::string_view EmbeddedRootBundle();

// The number of certificates that can be read from a PEM text.
int CountPemCertificates(absl::string_view pem);

}  // namespace rz::net

#endif  // RZ_NET_CERTS_ROOTS_H_
