// SPDX-License-Identifier: BSD-2-Clause
#include "tls/tls_settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace ferrygate {
namespace {

using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// TLS_method fits both roles, so one helper serves the listen and the connect side. Text that does
// not parse or settings that cannot be applied fail the calling test here.
CtxPtr context(const std::string& custom, TlsSide side) {
  CtxPtr ctx(SSL_CTX_new(TLS_method()), SSL_CTX_free);
  CustomSettings settings;
  EXPECT_EQ(applyCustom(custom, settings), std::nullopt);
  EXPECT_EQ(applyTlsSettings(ctx.get(), settings, side), std::nullopt) << custom;
  return ctx;
}

// The list belongs to the context and is not freed. Names are joined in order of preference, so a
// comparison checks order as well as membership.
std::string suiteNames(SSL_CTX* ctx) {
  std::string names;
  STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(list); i++)
    names += std::string(names.empty() ? "" : ":") + SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i));
  return names;
}

// The sides differ on purpose: listening accepts TLS 1.0 and up, keeps a session cache and issues
// tickets, while connecting starts at TLS 1.2 and does neither.
TEST(TlsSettings, DefaultsAreExplicit) {
  auto listen = context("", TlsSide::listen);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(listen.get()), TLS1_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(listen.get()), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_security_level(listen.get()), 2);
  // The mask covers the options that switch off single versions, so none may be disabled behind
  // the minimum and maximum checked above.
  EXPECT_EQ(SSL_CTX_get_options(listen.get()) & (SSL_OP_NO_TICKET | SSL_OP_NO_SSL_MASK), 0u);
  EXPECT_EQ(SSL_CTX_get_num_tickets(listen.get()), 2u);
  EXPECT_EQ(SSL_CTX_get_session_cache_mode(listen.get()), SSL_SESS_CACHE_SERVER);
  EXPECT_TRUE(SSL_CTX_get_mode(listen.get()) & SSL_MODE_RELEASE_BUFFERS);
  EXPECT_TRUE(SSL_CTX_get_options(listen.get()) & SSL_OP_NO_RENEGOTIATION);

  auto connect = context("", TlsSide::connect);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(connect.get()), TLS1_2_VERSION);
  EXPECT_TRUE(SSL_CTX_get_options(connect.get()) & SSL_OP_NO_TICKET);
  EXPECT_EQ(SSL_CTX_get_session_cache_mode(connect.get()), SSL_SESS_CACHE_OFF);
}

// Key exchanges of the suites, TLS 1.3 ones (any) included.
std::set<int> kxNids(SSL_CTX* ctx) {
  // A set, so many suites with one key exchange collapse into a single entry and the tests need
  // not list suites.
  std::set<int> nids;
  STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(list); i++) nids.insert(SSL_CIPHER_get_kx_nid(sk_SSL_CIPHER_value(list, i)));
  return nids;
}

// Both sides: ECDHE below TLS 1.3 unless the suites are named, and then exactly those.
TEST(TlsSettings, DefaultSuitesAreForwardSecret) {
  // Naming one RSA suite must replace the ECDHE defaults, not add to them: the expected set goes
  // from {ecdhe, any} to {rsa, any}.
  for (TlsSide side : {TlsSide::listen, TlsSide::connect}) {
    EXPECT_EQ(kxNids(context("", side).get()), (std::set<int>{NID_kx_ecdhe, NID_kx_any}));
    EXPECT_EQ(kxNids(context("cipherSuites: rsa-aes_128_cbc_sha", side).get()),
              (std::set<int>{NID_kx_rsa, NID_kx_any}));
  }
}

TEST(TlsSettings, CustomValuesReachTheContext) {
  // p384 is named twice to show that a repeated curve is accepted; context() would report an error
  // from applying it.
  auto ctx = context(
      "minVersion: tls1.2; maxVersion: tls1.2; sessionTicketsDisabled: true; "
      "cipherSuites: ecdhe_rsa-aes_128_gcm_sha256, rsa-rc4_128_sha, rsa-aes_256_cbc_sha; "
      "curvePreferences: p384, p384, x25519",
      TlsSide::listen);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.get()), TLS1_2_VERSION);
  EXPECT_TRUE(SSL_CTX_get_options(ctx.get()) & SSL_OP_NO_TICKET);
  // TLS 1.3 tickets follow this count, which SSL_OP_NO_TICKET does not set to zero, so disabling
  // tickets has to show in both.
  EXPECT_EQ(SSL_CTX_get_num_tickets(ctx.get()), 0u);
  EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx.get()), SSL_SESS_CACHE_OFF);
  // The TLS 1.3 suites stay; RC4 is not built in and simply left out.
  EXPECT_EQ(suiteNames(ctx.get()),
            "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:"
            "ECDHE-RSA-AES128-GCM-SHA256:AES256-SHA");
}

// TLS 1.3 suites are configured apart from the named ones. When none of the named suites is
// available, nothing is left for the older versions, so these are switched off and TLS 1.3 alone
// remains.
TEST(TlsSettings, OnlyUnbuiltSuitesTurnOffTlsBelow13) {
  auto ctx = context("cipherSuites: rsa-rc4_128_sha, ecdhe_rsa-3des_ede_cbc_sha", TlsSide::listen);
  const auto off = SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2;
  // Comparing with the whole mask demands all three bits; a plain truth test would pass with one.
  EXPECT_EQ(SSL_CTX_get_options(ctx.get()) & off, off);
  EXPECT_EQ(SSL_CTX_get_options(ctx.get()) & SSL_OP_NO_TLSv1_3, 0u);
}

TEST(TlsSettings, AlpnWire) {
  // Each name follows its length in one byte: 2 for "h2", 8 for "http/1.1". Hence 255 bytes still
  // fit below and 256 do not, and an empty name is refused.
  EXPECT_EQ(alpnWire({"h2", "http/1.1"}).value(), std::string("\x02h2\x08http/1.1"));
  EXPECT_FALSE(alpnWire({"h2", ""}).ok());
  EXPECT_TRUE(alpnWire({std::string(255, 'a')}).ok());
  EXPECT_FALSE(alpnWire({std::string(256, 'a')}).ok());
}

}  // namespace
}  // namespace ferrygate
