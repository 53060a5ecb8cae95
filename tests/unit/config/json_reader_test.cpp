#include <gtest/gtest.h>

#include "config/json_reader.h"

namespace ferrygate {
namespace {

TEST(JsonReader, Smoke) {
  Config c;
  auto e = DecodeConfig(R"({"User":"u","tunnels":[{"listen":{"address":"a","port":5,"certs":[{"\u212Aey":"k"}]},"connect":{"tls":true,"ca":["x",null]}}]} )", c);
  ASSERT_FALSE(e) << e->text;
  EXPECT_EQ(c.User, "u");
  ASSERT_TRUE(c.Tunnels);
  ASSERT_EQ(c.Tunnels->size(), 1u);
  EXPECT_EQ(c.Tunnels->at(0).Listen.Port, 5);
  EXPECT_EQ(c.Tunnels->at(0).Listen.Certs->at(0).KeyFile, "k");
  EXPECT_TRUE(c.Tunnels->at(0).Connect.ConnectTLS);
  EXPECT_EQ(c.Tunnels->at(0).Connect.CACerts->size(), 2u);
  for (const char* bad : {"", "[]", R"({"tunnels":[{"listen":{"port":"1"}}]})", "{} x", R"({"user":1.5})"}) {
    Config d;
    auto err = DecodeConfig(bad, d);
    ASSERT_TRUE(err) << bad;
    std::cerr << err->text << "\n";
  }
}

}  // namespace
}  // namespace ferrygate
