// SPDX-License-Identifier: BSD-2-Clause
// config/ocsp.h — OCSP responses of "ocsp" on a listen certificate entry: the DER response file, carried in
// base64 by the hand-off, and what it says about its entry's certificate, for the listener to staple.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrygate {

enum class OcspStatus { good, revoked, unknown };

// What a response says about one certificate.
struct OcspAnswer {
  OcspStatus status = OcspStatus::unknown;
  int64_t thisUpdate = 0;  // Unix time
  int64_t nextUpdate = 0;  // Unix time; 0 when the response has none (fresh news always available)
};

// The response file's bytes as the text the records carry ("ocsp_data"), and back; text that is not base64
// is the error.
std::string ocspDataOf(std::string_view der);
Result<std::string> ocspDerOf(std::string_view data);

// The answer of the DER response `der` about the first certificate of `certPem`. The response must be a
// successful one, signed by that certificate's issuer (or a responder it delegated to), and hold the status
// of that certificate, whose issuer must be one of the other certificates of `certPem`; the error says which
// of these failed.
Result<OcspAnswer> examineOcspResponse(std::string_view der, std::string_view certPem);

// The reason an answer is not stapled at `now`: its status is unknown, or `now` is outside [thisUpdate,
// nextUpdate). None when it is stapled (a revoked status is: clients that check must hear it).
MaybeError unstapledBecause(const OcspAnswer& answer, std::time_t now);

}  // namespace ferrygate
