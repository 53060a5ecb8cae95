// SPDX-License-Identifier: BSD-2-Clause
// config/proxy_fields.h — "proxy-tlvs": which facts of a client's certificate the v2 PROXY header to the
// backend carries beyond its SSL TLV, one word each.
#pragma once
#include <string>

#include "base/error.h"
#include "config/model.h"

namespace ferrygate {

struct ProxyFields {
  bool uriSans = false;    // "uri-san": every URI subject alternative name
  bool dnsSans = false;    // "dns-san": every DNS subject alternative name
  bool sha256 = false;     // "sha256": the SHA-256 digest of the certificate's DER
  bool cert = false;       // "cert": the whole DER certificate
  bool allowRule = false;  // "allow-rule": the "allow" rule that admitted the client

  bool any() const { return uriSans || dnsSans || sha256 || cert || allowRule; }
};

// The fields of the list; absent or empty: none. A word named twice counts once; an unknown one is an error
// naming it.
Result<ProxyFields> parseProxyFields(const List<std::string>& words);

}  // namespace ferrygate
