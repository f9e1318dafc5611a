// SPDX-License-Identifier: Apache-2.0
// The library's TLS refuses servers whose certificate it must not trust,
// on the universe and on TLS worlds, while plain worlds stay reachable.
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "harness.h"
#include "instance.h"
#include "socket.h"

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

class TlsRecordSizeTest : public ServerTest {};

// The server agrees to the client's 4 KiB records: the world connection's
// record buffers shrink after the handshake, and an object with 60,000
// bytes of data goes up and comes back whole in many records.
TEST_F(TlsRecordSizeTest, TheServerAgreesToSmallRecordsAndLargeMessagesArriveWhole) {
  auto alice = inWorld("alice", kTlsWorld);
  const davize::Socket* world = davize::ZELInstance_::from(alice->h)->world();
  ASSERT_NE(world, nullptr);
  ASSERT_EQ(world->tlsState(), davize::TlsState::Established);
  const davize::Socket::TlsRecordSizes sizes = world->tlsRecordSizes();
  EXPECT_EQ(sizes.incomingLimit, davize::kMaxFragmentLength);
  EXPECT_LT(sizes.incomingBuffer, davize::kMaxFragmentLength + 1024);

  std::string data(60000, '\0');
  for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>(k * 7 % 251);
  Z(zel_string_set, alice->h, ZEL_OBJECT_MODEL, "crate.rwx");
  Z(zel_data_set, alice->h, ZEL_OBJECT_DATA, static_cast<int>(data.size()), data.data());
  Z(zel_double_set, alice->h, ZEL_OBJECT_X, 75.5);
  Z(zel_double_set, alice->h, ZEL_OBJECT_Z, 41.25);
  const Snapshot added =
      request(*alice, ZEL_CALLBACK_OBJECT_ADD, [&] { return Z(zel_object_add, alice->h); });
  ASSERT_EQ(added.result, ZEL_RC_SUCCESS);

  alice->clear();
  ASSERT_EQ(Z(zel_query_cell, alice->h, 7, 4), ZEL_RC_SUCCESS);
  ASSERT_TRUE(pumpUntil({alice.get()}, [&] { return alice->lastEvent(ZEL_EVENT_CELL_END); }));
  const auto objects = alice->eventsOf(ZEL_EVENT_OBJECT);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].i(ZEL_OBJECT_ID), added.i(ZEL_OBJECT_ID));
  EXPECT_TRUE(objects[0].data[ZEL_OBJECT_DATA] == data) << "the data came back changed";
  EXPECT_EQ(world->tlsRecordSizes().incomingBuffer, sizes.incomingBuffer);
}

}  // namespace
}  // namespace e2e
