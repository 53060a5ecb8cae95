// SPDX-License-Identifier: BSD-2-Clause
// The ticket-key file on its way through the configuration records: read and checked into
// TicketKeysData, gone again once the keys are wiped.
#include <gtest/gtest.h>

#include "config/load_files.h"
#include "config/secrets.h"
#include "support/certs.h"
#include "support/process.h"

namespace ferrygate::test {
namespace {

TEST(TicketKeysLoad, TheFileTextIsKeptUntilTheKeysAreWiped) {
  TempDir dir;
  const std::string text = ticketKeyLine() + ticketKeyLine();
  Tunnel tunnel;
  tunnel.Listen.TicketKeys = dir.write("ticket.keys", text);
  // A false MaybeError means success. It also needs the two generated lines to carry different key
  // names, because a repeated name is refused.
  ASSERT_FALSE(loadTicketKeys(tunnel.Listen));
  EXPECT_EQ(tunnel.Listen.TicketKeysData, text);
  wipeKeyMaterial(tunnel);
  EXPECT_TRUE(tunnel.Listen.TicketKeysData.empty());
  // The wipe clears the key text but leaves the path.
  EXPECT_EQ(tunnel.Listen.TicketKeys, dir.file("ticket.keys"));
}

TEST(TicketKeysLoad, NothingOfABadFileIsKept) {
  TempDir dir;
  TCPListen listen;
  listen.TicketKeys = dir.write("ticket.keys", ticketKeyLine() + "not a key\n");
  // Filled beforehand so that the empty check below shows a failed load clearing old data, not
  // merely adding none; the valid first line is dropped too.
  listen.TicketKeysData = "written by hand";
  const MaybeError error = loadTicketKeys(listen);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text, "ticket keys line 2: illegal base64 data");
  EXPECT_TRUE(listen.TicketKeysData.empty());
}

TEST(TicketKeysLoad, NoFileNoKeys) {
  TCPListen listen;
  // With no path set the load succeeds, yet it still empties the field, so text put there directly
  // does not survive.
  listen.TicketKeysData = "written by hand";
  EXPECT_FALSE(loadTicketKeys(listen));
  EXPECT_TRUE(listen.TicketKeysData.empty());
}

}  // namespace
}  // namespace ferrygate::test
