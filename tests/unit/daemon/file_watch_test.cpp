// SPDX-License-Identifier: BSD-2-Clause
#include "daemon/file_watch.h"

#include <gtest/gtest.h>

namespace ferrygate {
namespace {

// A timed reload watches every file a reload reads: the connect side's only when it speaks TLS.
TEST(NamedFiles, ListsEveryFileAReloadReads) {
  Tunnel tunnel;
  tunnel.Listen.Certs = std::vector<CertKeyPair>{{"/k/web.pem", "/k/web.key", "", "", ""}};
  tunnel.Listen.CACerts = std::vector<std::string>{"/k/clients.pem"};
  tunnel.Listen.TicketKeys = "/k/ticket.keys";
  tunnel.Connect.Certs = std::vector<CertKeyPair>{{"/k/client.pem", "/k/client.key", "", "", ""}};
  tunnel.Connect.CACerts = std::vector<std::string>{"/k/backend-ca.pem"};
  Config records;
  records.Tunnels = std::vector<Tunnel>{tunnel};
  EXPECT_EQ(namedFiles(records),
            (std::vector<std::string>{"/k/web.pem", "/k/web.key", "/k/clients.pem", "/k/ticket.keys"}));

  records.Tunnels->front().Connect.ConnectTLS = true;
  EXPECT_EQ(namedFiles(records),
            (std::vector<std::string>{"/k/web.pem", "/k/web.key", "/k/clients.pem", "/k/ticket.keys", "/k/client.pem",
                                      "/k/client.key", "/k/backend-ca.pem"}));
}

}  // namespace
}  // namespace ferrygate
