// SPDX-License-Identifier: Apache-2.0
// The library's TLS refuses servers whose certificate it must not trust,
// on the universe and on TLS worlds, while plain worlds stay reachable.
#include <unistd.h>

#include <filesystem>

#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// A certificate directory for the server: the universe and world chains
// (with their keys) taken from the named development certificates.
class PkiDir {
 public:
  PkiDir(const std::string& universe, const std::string& world) {
    char tmpl[] = "/tmp/zel-e2e-pki-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    path = tmpl;
    link(universe, "universe");
    link(world, "world");
  }
  ~PkiDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  std::string path;

 private:
  // name is a development certificate: NAME-chain.pem (or NAME.pem) and NAME.key.
  void link(const std::string& name, const std::string& role) {
    const fs::path pki = ZEL_E2E_PKI_DIR;
    fs::path chain = pki / (name + "-chain.pem");
    if (!fs::exists(chain)) chain = pki / (name + ".pem");
    fs::create_symlink(chain, fs::path(path) / (role + "-server-chain.pem"));
    fs::create_symlink(pki / (name + ".key"), fs::path(path) / (role + "-server.key"));
  }
};

class UntrustedTest : public ServerTest {
 protected:
  void SetUp() override {}  // each case starts its own server
};

TEST_F(UntrustedTest, UniverseCertificatesTheLibraryMustRefuse) {
  const char* refused[] = {
      "selfsigned-server",          // no trusted authority
      "universe-expired-server",    // its authority has expired
      "universe-wrongname-server",  // issued for another name
      "world-server",               // trusted for worlds only
  };
  for (const char* cert : refused) {
    SCOPED_TRACE(cert);
    PkiDir pki(cert, "world-server");
    ASSERT_EQ(server.start("", pki.path), "");
    Client c("untrusted");
    EXPECT_EQ(c.connect(server), ZEL_RC_TLS_ERROR);
    EXPECT_EQ(c.login("alice"), ZEL_RC_NOT_IN_UNIVERSE);
    EXPECT_EQ(server.stop(), 0);
  }
}

TEST_F(UntrustedTest, TlsWorldWithAnUntrustedCertificateCannotBeEntered) {
  for (const char* cert : {"selfsigned-server", "universe-server"}) {
    SCOPED_TRACE(cert);
    PkiDir pki("universe-server", cert);
    ASSERT_EQ(server.start("", pki.path), "");
    {
      auto alice = loggedIn("alice");
      EXPECT_EQ(Z(zel_enter, alice->h, kTlsWorld), ZEL_RC_TLS_ERROR);
      EXPECT_EQ(Z(zel_say, alice->h, "inside?"), ZEL_RC_NOT_IN_WORLD);
      ASSERT_EQ(Z(zel_enter, alice->h, kPlainWorld), ZEL_RC_SUCCESS);
      ASSERT_EQ(Z(zel_say, alice->h, "plain still works"), ZEL_RC_SUCCESS);
      EXPECT_TRUE(pumpUntil({alice.get()}, [&] {
        auto* e = alice->lastEvent(ZEL_EVENT_CHAT);
        return e && e->s(ZEL_CHAT_MESSAGE) == "plain still works";
      }));
    }
    EXPECT_EQ(server.stop(), 0);
  }
}

}  // namespace
}  // namespace e2e
