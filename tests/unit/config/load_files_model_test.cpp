// SPDX-License-Identifier: BSD-2-Clause
// What a successful loadFiles leaves in `config`: resolved names, file contents, answered pass phrases,
// CA lists, and a connect side left as read when it does not use TLS. Failures end the process and are
// covered through the binary (tests/integration/load_files_test.cpp).
#include <gtest/gtest.h>

#include "config/load_files.h"
#include "config/model.h"
#include "pem_fixture.h"
#include "support/environment.h"

namespace ferrygate::test {
namespace {

TEST(LoadFilesModel, FillsNamesContentsPassPhrasesAndCALists) {
  const PemFixture& f = PemFixture::get();
  TempDir dir;
  const std::string cert = dir.write("etc/certs/leaf.crt", f.ecLeaf.certPem());
  const std::string keyText = readFile(f.maker.legacyEncryptedKey(f.ecLeaf, "aes128", "typed phrase"));
  const std::string key = dir.write("etc/certs/leaf.key", keyText);
  const std::string ca = dir.write("etc/ca.pem", f.root.certPem());
  const std::string mixedCa = dir.write("etc/mixed.pem", "junk\n" + f.root.keyPem() + f.intermediate.certPem());
  const ScopedStdin answers(dir.write("answers", "  typed phrase \n"));

  Tunnel tunnel;
  tunnel.Listen.Certs = std::vector<CertKeyPair>{{.CertFile = " certs/leaf.crt ", .KeyFile = key}};
  tunnel.Listen.CACerts = std::vector<std::string>{" ca.pem", mixedCa};
  tunnel.Connect.Certs = std::vector<CertKeyPair>{{.CertFile = "missing.crt", .KeyFile = "missing.key"}};
  tunnel.Connect.CACerts = std::vector<std::string>{"missing-ca.pem"};
  Tunnel tlsBackend;
  tlsBackend.Connect.ConnectTLS = true;
  tlsBackend.Listen.CADatas = std::vector<CertItem>{{"stale", "stale"}};
  config.Tunnels = std::vector<Tunnel>{tunnel, tlsBackend};
  configPath = dir.file("etc/ferrygate.json");

  loadFiles();

  const Tunnel& first = (*config.Tunnels)[0];
  const CertKeyPair& entry = first.Listen.Certs->at(0);
  EXPECT_EQ(entry.CertFile, cert);
  EXPECT_EQ(entry.CertPem, f.ecLeaf.certPem());
  EXPECT_EQ(entry.KeyFile, key);
  EXPECT_EQ(entry.KeyPem, keyText);
  EXPECT_EQ(entry.Passphrase, "typed phrase");
  EXPECT_EQ(*first.Listen.CACerts, (std::vector<std::string>{ca, mixedCa}));
  ASSERT_TRUE(first.Listen.CADatas);
  ASSERT_EQ(first.Listen.CADatas->size(), 2u);
  EXPECT_EQ(first.Listen.CADatas->at(0).CertFile, ca);
  EXPECT_EQ(first.Listen.CADatas->at(0).CertPem, f.root.certPem());
  EXPECT_EQ(first.Listen.CADatas->at(1).CertFile, mixedCa);

  // Without TLS the connect side stays exactly as read.
  EXPECT_EQ(first.Connect.Certs->at(0).CertFile, "missing.crt");
  EXPECT_EQ(first.Connect.Certs->at(0).CertPem, "");
  EXPECT_EQ(*first.Connect.CACerts, std::vector<std::string>{"missing-ca.pem"});
  EXPECT_FALSE(first.Connect.CADatas);

  // CA lists are present and empty when no CA file is named, whatever they held before.
  const Tunnel& second = (*config.Tunnels)[1];
  ASSERT_TRUE(second.Listen.CADatas);
  EXPECT_TRUE(second.Listen.CADatas->empty());
  ASSERT_TRUE(second.Connect.CADatas);
  EXPECT_TRUE(second.Connect.CADatas->empty());
}

}  // namespace
}  // namespace ferrygate::test
