// SPDX-License-Identifier: Apache-2.0
// The SOCKS4a and SOCKS5 exchange: the requests byte for byte, every kind of
// reply, and a connection through the fake back end that must reach its
// owner only once the proxy has granted it.
#include "socks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fake_net.h"
#include "instance.h"
#include "packetreader.h"
#include "socket.h"
#include "socket_recorder.h"

using davize::ProxyCredentials;
using davize::Socket;
using davize::SocksClient;
using zeltest::Bytes;
using zeltest::FakeNet;
using zeltest::FakeSocket;
using zeltest::hex;
using zeltest::toHex;

namespace {

// Both fields are assigned by pointer and length, so an empty string gives a field of length zero
// and no terminator is looked for.
ProxyCredentials credentials(const std::string& user, const std::string& password) {
  ProxyCredentials c;
  c.user.assign(user.data(), user.size());
  c.password.assign(password.data(), password.size());
  return c;
}

// Gives hex in the form the expected strings use: upper-case pairs with single spaces between them
// and none at the ends. A caller therefore adds its own space on either side when joining it to
// literal bytes.
std::string text(const std::string& s) { return toHex(Bytes(s)); }

// Takes the client's pending message, as a socket that sent all of it.
std::string take(SocksClient& client) {
  const std::vector<unsigned char>& out = client.output();
  // The copy comes before sent(), because out is a reference and sent() can change what it refers
  // to. The size passed on is that of the whole message, so nothing stays pending from it.
  const std::string bytes(out.begin(), out.end());
  client.sent(out.size());
  return toHex(bytes);
}

// Passes the bytes to consume() in a single call without asking wanted() first, so hexBytes should
// be exactly one whole reply. SocksReply below covers replies that arrive in parts.
SocksClient::Step feed(SocksClient& client, const std::string& hexBytes) {
  const Bytes b = hex(hexBytes);
  return client.consume(reinterpret_cast<const unsigned char*>(b.data()), b.size());
}

TEST(SocksRequest, EachKindOfTargetIsAskedForAsTheProtocolWants) {
  {
    // SOCKS4a: 0.0.0.1 and the name after the user id, for the proxy to resolve.
    SocksClient c(SocksClient::kSocks4a, "p", 1080, "u.test", 6670, credentials("bot", ""));
    // Version 4, command 1 (connect), then the port with its high byte first: 6670 is 0x1A * 256 +
    // 0x0E, so 1A 0E. The user id and the name each end in a zero byte.
    EXPECT_EQ(take(c), "04 01 1A 0E 00 00 00 01 " + text("bot") + " 00 " + text("u.test") + " 00");
  }
  {
    // A dotted address goes as plain SOCKS4, with an empty user id.
    SocksClient c(SocksClient::kSocks4a, "p", 1080, "10.1.2.3", 80, ProxyCredentials());
    // Port 80 is 00 50 and the address is sent as its four bytes. The last 00 ends the empty user
    // id; no name follows, since the proxy has nothing to resolve.
    EXPECT_EQ(take(c), "04 01 00 50 0A 01 02 03 00");
  }
  {
    SocksClient c(SocksClient::kSocks5, "p", 1080, "u.test", 6670, ProxyCredentials());
    // Version 5, one method offered, method 0 (no authentication). The target is not mentioned
    // until the proxy has answered this, which is why the request below needs a reply fed in
    // first.
    EXPECT_EQ(take(c), "05 01 00");
    EXPECT_EQ(feed(c, "05 00"), SocksClient::kSend);
    // Address type 3 is a name preceded by its length in one byte, here 06 for "u.test". It has no
    // terminator, unlike SOCKS4a, and the port comes last instead of before the address.
    EXPECT_EQ(take(c), "05 01 00 03 06 " + text("u.test") + " 1A 0E");
  }
  {
    SocksClient c(SocksClient::kSocks5, "p", 1080, "10.1.2.3", 443, ProxyCredentials());
    take(c);
    feed(c, "05 00");
    // Address type 1 is four raw bytes without a length. Port 443 is 1 * 256 + 187, hence 01 BB.
    EXPECT_EQ(take(c), "05 01 00 01 0A 01 02 03 01 BB");
  }
  {
    SocksClient c(SocksClient::kSocks5, "p", 1080, "::1", 443, ProxyCredentials());
    take(c);
    feed(c, "05 00");
    // Address type 4 is always sixteen bytes, so it has no length either: "::1" becomes fifteen
    // zero bytes and a 01, followed by the port.
    EXPECT_EQ(take(c), "05 01 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 01 BB");
  }
  {
    // With credentials both methods are offered; the proxy picks.
    SocksClient c(SocksClient::kSocks5, "p", 1080, "u.test", 6670, credentials("bot", "s3cret"));
    EXPECT_EQ(take(c), "05 02 00 02");
    EXPECT_EQ(feed(c, "05 02"), SocksClient::kSend);
    // The password message has a version of its own, 01 rather than 05, and each string is
    // preceded by its length in one byte. This adds a round trip: the connect request is queued
    // only after the proxy's "01 00".
    EXPECT_EQ(take(c), "01 03 " + text("bot") + " 06 " + text("s3cret"));
    EXPECT_EQ(feed(c, "01 00"), SocksClient::kSend);
    EXPECT_EQ(take(c), "05 01 00 03 06 " + text("u.test") + " 1A 0E");
  }
}

TEST(SocksRequest, TargetsTheProtocolCannotCarryFailBeforeAnythingIsSent) {
  SocksClient v6(SocksClient::kSocks4a, "p", 1080, "::1", 80, ProxyCredentials());
  // The target is judged in the constructor, so usable() and failure() already give the answer
  // before any output is taken or any reply is fed in.
  EXPECT_FALSE(v6.usable());
  EXPECT_EQ(v6.failure(),
            "SOCKS4a proxy p port 1080: SOCKS4a cannot ask for an IPv6 address (::1); use SOCKS5");
  // SOCKS5 carries the length of a name in one byte, so 255 is the longest it can express and 256
  // is the first length that has to be turned down.
  SocksClient longName(SocksClient::kSocks5, "p", 1080, std::string(256, 'a'), 80,
                       ProxyCredentials());
  EXPECT_FALSE(longName.usable());
  // An unusable client has no first message pending, so a caller that looked at output() alone
  // would find nothing to send.
  EXPECT_TRUE(longName.output().empty());
  SocksClient empty(SocksClient::kSocks5, "p", 1080, "", 80, ProxyCredentials());
  EXPECT_FALSE(empty.usable());
}

// One scripted exchange for SocksReply: how the client is set up, what the proxy answers, and the
// state the client must end in.
struct ReplyCase {
  const char* name;
  int kind;
  // True gives the client a user name and password, so it offers two methods and a "05 02" answer
  // is acceptable. With false, the same answer is a failure.
  bool withPassword;
  std::vector<const char*> replies;  // one per step, after the client's message
  // What consume() returns for the final bytes of the last reply. Each earlier reply has to end in
  // kSend, or the test stops before the next one.
  SocksClient::Step last;
  // Also "" for the cases that end in kNeedMore: the client is still waiting then, and a failure
  // appears only once closed() is called.
  const char* failure;  // the whole detail, "" when granted
};

// A failing reply is listed only up to the byte at which the client can decide, because the test
// expects the exchange to end exactly at the end of the entry. A refused SOCKS5 request is thus
// four bytes, "05 05 00 01", without the address that a granted one must include. The codes are
// hex here and decimal in the messages: 5B is reply 91 and 2A is reply 42. In the granted replies
// 04 38 is port 1080.
const ReplyCase kReplies[] = {
    {"socks4_granted",
     SocksClient::kSocks4a,
     false,
     {"00 5A 00 00 00 00 00 00"},
     SocksClient::kDone,
     ""},
    {"socks4_rejected",
     SocksClient::kSocks4a,
     false,
     {"00 5B 00 00 00 00 00 00"},
     SocksClient::kFailed,
     "SOCKS4a proxy px port 1080: refused to connect to t.test port 80: request rejected or "
     "failed (reply 91)"},
    {"socks4_no_identd",
     SocksClient::kSocks4a,
     false,
     {"00 5C 00 00 00 00 00 00"},
     SocksClient::kFailed,
     "SOCKS4a proxy px port 1080: refused to connect to t.test port 80: request rejected: it "
     "could not reach the client's identd (reply 92)"},
    {"socks4_identd_mismatch",
     SocksClient::kSocks4a,
     false,
     {"00 5D 00 00 00 00 00 00"},
     SocksClient::kFailed,
     "SOCKS4a proxy px port 1080: refused to connect to t.test port 80: request rejected: "
     "identd reported another user id (reply 93)"},
    {"socks4_short", SocksClient::kSocks4a, false, {"00 5A 00"}, SocksClient::kNeedMore, ""},
    {"socks4_not_socks",
     SocksClient::kSocks4a,
     false,
     {"48 54 54 50 2F 31 2E 30"},
     SocksClient::kFailed,
     "SOCKS4a proxy px port 1080: did not answer as a SOCKS4a proxy (its reply began 48 54 54 50 "
     "2F 31 2E 30)"},
    {"socks5_granted_ipv4",
     SocksClient::kSocks5,
     false,
     {"05 00", "05 00 00 01 7F 00 00 01 04 38"},
     SocksClient::kDone,
     ""},
    {"socks5_granted_name",
     SocksClient::kSocks5,
     false,
     {"05 00", "05 00 00 03 02 68 69 00 50"},
     SocksClient::kDone,
     ""},
    {"socks5_granted_ipv6",
     SocksClient::kSocks5,
     false,
     {"05 00", "05 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 50"},
     SocksClient::kDone,
     ""},
    {"socks5_granted_after_password",
     SocksClient::kSocks5,
     true,
     {"05 02", "01 00", "05 00 00 01 7F 00 00 01 04 38"},
     SocksClient::kDone,
     ""},
    {"socks5_password_accepted_as_version_5",
     SocksClient::kSocks5,
     true,
     {"05 02", "05 00", "05 00 00 01 7F 00 00 01 04 38"},
     SocksClient::kDone,
     ""},
    {"socks5_password_refused",
     SocksClient::kSocks5,
     true,
     {"05 02", "01 01"},
     SocksClient::kFailed,
     "SOCKS5 proxy px port 1080: refused the user name and password (status 1)"},
    {"socks5_needs_a_password",
     SocksClient::kSocks5,
     false,
     {"05 FF"},
     SocksClient::kFailed,
     "SOCKS5 proxy px port 1080: requires authentication (it accepts no connection without it); "
     "set a user name and password with zel_proxy_credentials_set"},
    {"socks5_accepts_no_method_offered",
     SocksClient::kSocks5,
     true,
     {"05 FF"},
     SocksClient::kFailed,
     "SOCKS5 proxy px port 1080: accepts none of the authentication methods offered (none, user "
     "name and password)"},
    {"socks5_chose_a_method_not_offered",
     SocksClient::kSocks5,
     false,
     {"05 02"},
     SocksClient::kFailed,
     "SOCKS5 proxy px port 1080: chose authentication method 2, which was not offered"},
    {"socks5_chose_gssapi",
     SocksClient::kSocks5,
     true,
     {"05 01"},
     SocksClient::kFailed,
     "SOCKS5 proxy px port 1080: chose authentication method 1, which was not offered"},
    {"socks5_general_failure",
     SocksClient::kSocks5,
     false,
     {"05 00", "05 01 00 01"},
     SocksClient::kFailed,
     "SOCKS5 proxy px port 1080: refused to connect to t.test port 80: general SOCKS server "
     "failure (reply 1)"},
    {"socks5_not_allowed",
     SocksClient::kSocks5,
     false,
     {"05 00", "05 02 00 01"},
     SocksClient::kFailed,
     "SOCKS5 proxy px port 1080: refused to connect to t.test port 80: connection not allowed by "
     "its rules (reply 2)"},
    {"socks5_network_unreachable",
     SocksClient::kSocks5,
     false,
     {"05 00", "05 03 00 01"},
     SocksClient::kFailed,
     "SOCKS5 proxy px port 1080: refused to connect to t.test port 80: network unreachable "
     "(reply 3)"},
    {"socks5_host_unreachable",
     SocksClient::kSocks5,
     false,
     {"05 00", "05 04 00 01"},
     SocksClient::kFailed,
     "SOCKS5 proxy px port 1080: refused to connect to t.test port 80: host unreachable (reply 4)"},
    {"socks5_connection_refused",
     SocksClient::kSocks5,
     false,
     {"05 00", "05 05 00 01"},
     SocksClient::kFailed,
     "SOCKS5 proxy px port 1080: refused to connect to t.test port 80: connection refused "
     "(reply 5)"},
    {"socks5_ttl_expired",
     SocksClient::kSocks5,
     false,
     {"05 00", "05 06 00 01"},
     SocksClient::kFailed,
     "SOCKS5 proxy px port 1080: refused to connect to t.test port 80: TTL expired (reply 6)"},
    {"socks5_command_not_supported",
     SocksClient::kSocks5,
     false,
     {"05 00", "05 07 00 01"},
     SocksClient::kFailed,
     "SOCKS5 proxy px port 1080: refused to connect to t.test port 80: command not supported "
     "(reply 7)"},
    {"socks5_address_type_not_supported",
     SocksClient::kSocks5,
     false,
     {"05 00", "05 08 00 01"},
     SocksClient::kFailed,
     "SOCKS5 proxy px port 1080: refused to connect to t.test port 80: address type not "
     "supported (reply 8)"},
    {"socks5_unassigned_code",
     SocksClient::kSocks5,
     false,
     {"05 00", "05 2A 00 01"},
     SocksClient::kFailed,
     "SOCKS5 proxy px port 1080: refused to connect to t.test port 80: an unassigned reply code "
     "(reply 42)"},
    {"socks5_short_reply",
     SocksClient::kSocks5,
     false,
     {"05 00", "05 00 00 01 7F 00"},
     SocksClient::kNeedMore,
     ""},
    {"socks5_not_socks",
     SocksClient::kSocks5,
     false,
     {"48 54"},
     SocksClient::kFailed,
     "SOCKS5 proxy px port 1080: did not answer as a SOCKS5 proxy (its reply began 48 54)"},
    {"socks5_reply_not_socks",
     SocksClient::kSocks5,
     false,
     {"05 00", "04 5A 00 01"},
     SocksClient::kFailed,
     "SOCKS5 proxy px port 1080: did not answer as a SOCKS5 proxy (its reply began 04 5A 00 01)"},
    {"socks5_unknown_address_type",
     SocksClient::kSocks5,
     false,
     {"05 00", "05 00 00 07"},
     SocksClient::kFailed,
     "SOCKS5 proxy px port 1080: did not answer as a SOCKS5 proxy (its reply began 05 00 00 07)"},
    {"socks5_password_reply_not_socks",
     SocksClient::kSocks5,
     true,
     {"05 02", "48 54"},
     SocksClient::kFailed,
     "SOCKS5 proxy px port 1080: did not answer the user name and password as a SOCKS5 proxy "
     "(its reply began 48 54)"},
};

// Named, not dumped byte by byte (its padding is uninitialised).
void PrintTo(const ReplyCase& r, std::ostream* os) { *os << r.name; }

// Carries no state: each entry of kReplies runs as a separate test with a client of its own.
class SocksReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(SocksReply, EndsAsTheProxySaid) {
  const ReplyCase& r = GetParam();
  SocksClient c(r.kind, "px", 1080, "t.test", 80,
                r.withPassword ? credentials("bot", "pw") : ProxyCredentials());
  // A new client already has its first message pending, which is the state consume() reports as
  // kSend. Starting from it lets the check at the top of the loop hold for the first reply too.
  SocksClient::Step step = SocksClient::kSend;
  for (std::size_t i = 0; i < r.replies.size(); ++i) {
    ASSERT_EQ(step, SocksClient::kSend) << "reply " << i << " came after the exchange ended";
    take(c);
    const Bytes reply = hex(r.replies[i]);
    // Never asked to read past the reply: the target's bytes follow it.
    ASSERT_GE(c.wanted(), 1u);
    for (std::size_t at = 0; at < reply.size();) {
      // Gives the client no more than it asks for, as a socket reading on its behalf would. The
      // cap by what is left matters for the short replies: "00 5A 00" runs out after three bytes
      // with the client still waiting.
      const std::size_t n = std::min(c.wanted(), reply.size() - at);
      // A client that asked for nothing while still returning kNeedMore would otherwise keep this
      // loop running for ever, since at would stop moving.
      ASSERT_GT(n, 0u);
      step = c.consume(reinterpret_cast<const unsigned char*>(reply.data() + at), n);
      at += n;
      if (step != SocksClient::kNeedMore) {
        // A step other than kNeedMore ends this reply, so bytes left over here mean that the
        // client decided earlier than the entry says.
        EXPECT_EQ(at, reply.size()) << "ended before the whole reply";
        break;
      }
    }
  }
  EXPECT_EQ(step, r.last);
  EXPECT_EQ(c.failure(), r.failure);
  EXPECT_EQ(c.done(), r.last == SocksClient::kDone);
  if (r.last == SocksClient::kDone) {
    // Once granted, the client must ask for nothing more, because whatever comes next on the
    // connection belongs to the target and not to the proxy.
    EXPECT_EQ(c.wanted(), 0u);
  }
  if (r.last == SocksClient::kNeedMore) {
    EXPECT_GT(c.wanted(), 0u);
    // Plays the proxy hanging up in the middle of a reply. This is what turns waiting into a
    // failure, with the same wording for both protocols.
    c.closed();
    EXPECT_EQ(c.failure(), std::string(r.kind == SocksClient::kSocks5 ? "SOCKS5" : "SOCKS4a") +
                               " proxy px port 1080: closed the connection before it had "
                               "answered the request for t.test port 80");
  }
}

// The entry's name becomes part of the test's name, so GoogleTest requires it to be unique in the
// table and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Replies, SocksReply, ::testing::ValuesIn(kReplies),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------- on a socket

using Recorder = zeltest::SocketRecorder;

// Runs a real Socket on the fake back end, with Recorder standing as its owner, so the tests can
// play the proxy and see what the owner is told and when.
class SocksOnFake : public ::testing::Test {
 protected:
  // Can be called again within a test to start over with a new Socket. The failure test below does
  // so for each of its cases.
  void SetUp() override {
    const davize::ConnectionHandlers handlers = {Recorder::onConnected, Recorder::onDisconnected,
                                                 Recorder::onMessage};
    socket.reset(new Socket(net.table(), handlers, &rec, &clock, &diagnostics));
    // Has to be looked up again after each new Socket, since last() gives the most recent fake and
    // the older pointer would still show the previous connection.
    fake = &net.last();
  }

  // Connected to a SOCKS5 proxy that asks for no authentication.
  void reachProxy(const ProxyCredentials& c = ProxyCredentials()) {
    // Returning 0 means only that the attempt has begun; its outcome reaches the owner through
    // onConnected. A failed ASSERT here leaves this helper but not the test that called it.
    ASSERT_EQ(socket->connectThroughProxy(SocksClient::kSocks5, "t.test", 6670, "px.test", 1080, c),
              0);
    // The back end is asked for the proxy's address. The target's name travels only inside the
    // SOCKS request.
    EXPECT_EQ(fake->host, "px.test");
    EXPECT_EQ(fake->port, 1080);
    net.notify(*fake, ZEL_NET_NOTIFY_CONNECT, 0);
  }

  // Public: the failure cases below act on them from lambdas.
 public:
  FakeNet net;
  // Reads its time through net, so a test moves the clock by changing net.now.
  davize::Clock clock{zeltest::fakeClock, &net};
  davize::Diagnostics diagnostics;
  Recorder rec;
  // Declared after net, clock, diagnostics and rec, which it holds pointers to. Members are
  // destroyed in reverse order, so the Socket goes first, while those are still alive.
  std::unique_ptr<Socket> socket;
  FakeSocket* fake = nullptr;
};

TEST_F(SocksOnFake, TheOwnerHearsOfTheConnectionOnlyOnceTheProxyHasGrantedIt) {
  reachProxy();
  // The proxy's own time limit is running from the moment the connection to it stands. It is
  // replaced by the keep-alive interval further down, once the target has been granted.
  EXPECT_EQ(fake->timer, Socket::kProxySeconds);
  EXPECT_EQ(toHex(net.takeSent(*fake)), "05 01 00");
  // Frames queued meanwhile wait: the wire is still the proxy's.
  const Bytes early = zeltest::framed(hex("1C"));
  socket->Send(early.data(), static_cast<int>(early.size()));
  net.deliver(*fake, hex("05 00"));
  // Besides checking the request, this shows that the early frame was held back: it would appear
  // in these bytes if it had been written.
  EXPECT_EQ(toHex(net.takeSent(*fake)), "05 01 00 03 06 " + text("t.test") + " 1A 0E");
  EXPECT_TRUE(rec.connected.empty());

  // The reply and the target's first frame in one segment, handed out a
  // byte at a time: the reply is taken, the frame left for the target.
  const Bytes reply = hex("05 00 00 01 7F 00 00 01 04 38") + zeltest::framed(hex("09 01"));
  // Each byte is queued as a separate chunk, so the ten-byte reply has to be put together from
  // many reads, all within the single notification that follows.
  for (char b : reply) fake->incoming.push_back(Bytes(1, b));
  net.notify(*fake, ZEL_NET_NOTIFY_READ_READY);
  EXPECT_EQ(rec.connected, std::vector<int>{0});
  EXPECT_EQ(fake->timer, Socket::kKeepAliveSeconds);
  EXPECT_EQ(socket->hostName(), "t.test");  // the name TLS will verify
  // The frame queued before the grant goes out now, unchanged, as the first bytes meant for the
  // target.
  EXPECT_EQ(net.takeSent(*fake), early);
  // The target's frame is already waiting, yet it is not delivered in the notification that
  // finished the exchange. The next READ_READY brings it, after the owner has heard of the
  // connection.
  EXPECT_TRUE(rec.bodies.empty());
  net.notify(*fake, ZEL_NET_NOTIFY_READ_READY);
  ASSERT_EQ(rec.bodies.size(), 1u);
  EXPECT_EQ(toHex(rec.bodies[0]), "09 01");
  EXPECT_TRUE(rec.disconnected.empty());
}

TEST_F(SocksOnFake, ARequestTheProxyTakesInPiecesIsFinishedOnWriteReady) {
  // Limits what the back end takes from each send. Of "05 02 00 02" the first send takes two bytes
  // and the -2 ends that attempt. After WRITE_READY the 1 lets a single byte through, and the last
  // one follows with the script used up.
  net.sendScript = {2, -2, 1};
  reachProxy(credentials("bot", "pw"));
  EXPECT_EQ(toHex(net.takeSent(*fake)), "05 02");
  net.notify(*fake, ZEL_NET_NOTIFY_WRITE_READY);
  EXPECT_EQ(toHex(net.takeSent(*fake)), "00 02");
  net.deliver(*fake, hex("05 02"));
  EXPECT_EQ(toHex(net.takeSent(*fake)), "01 03 " + text("bot") + " 02 " + text("pw"));
  net.deliver(*fake, hex("01 00"));
  // The address in a granted reply may be a name, here two bytes long, so the length of the reply
  // is known only after its length byte has been read.
  net.deliver(*fake, hex("05 00 00 03 02 68 69 00 50"));
  EXPECT_EQ(rec.connected, std::vector<int>{0});
}

TEST_F(SocksOnFake, EveryWayTheExchangeFailsEndsTheConnectOnceAndReleasesTheSocket) {
  // act plays the proxy's side from the point where the connection to it stands. status is what
  // the owner's connect callback must receive, and detail is the whole failure text.
  struct Case {
    const char* name;
    std::function<void(SocksOnFake&)> act;
    int status;
    const char* detail;
  };
  const Case cases[] = {
      {"refused",
       [](SocksOnFake& t) {
         t.net.deliver(*t.fake, hex("05 00"));
         // A full ten-byte refusal, unlike the four-byte entries in kReplies: the bytes after the
         // reply code must not disturb the outcome.
         t.net.deliver(*t.fake, hex("05 05 00 01 00 00 00 00 00 00"));
       },
       -1,
       "SOCKS5 proxy px.test port 1080: refused to connect to t.test port 6670: connection "
       "refused (reply 5)"},
      {"closed",
       [](SocksOnFake& t) {
         t.fake->endOfStream = true;
         t.net.notify(*t.fake, ZEL_NET_NOTIFY_READ_READY);
       },
       -1,
       "SOCKS5 proxy px.test port 1080: closed the connection before it had answered the request "
       "for t.test port 6670"},
      {"lost", [](SocksOnFake& t) { t.net.notify(*t.fake, ZEL_NET_NOTIFY_DISCONNECT); }, -1,
       "SOCKS5 proxy px.test port 1080: closed the connection before it had answered the request "
       "for t.test port 6670"},
      {"silent",
       [](SocksOnFake& t) {
         // The clock moves by the whole limit before the timeout is notified, so that the time and
         // the notification agree.
         t.net.now += Socket::kProxySeconds;
         t.net.notify(*t.fake, ZEL_NET_NOTIFY_TIMEOUT);
       },
       ZEL_RC_TIMEOUT,
       "SOCKS5 proxy px.test port 1080: did not answer the request for t.test port 6670 within "
       "10 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest has already called this once. Calling it again gives each case an unused Socket
    // and fake, while net and diagnostics carry over from one case to the next.
    SetUp();
    reachProxy();
    c.act(*this);
    // Comparing the whole list checks the count as well as the status: a second callback for the
    // same failure would add an entry.
    EXPECT_EQ(rec.connected, std::vector<int>{c.status});
    EXPECT_TRUE(rec.disconnected.empty());
    EXPECT_EQ(socket->failureDetail(), c.detail);
    // diagnostics is shared by all the cases, so this also shows that each failure replaces the
    // text left by the one before.
    EXPECT_EQ(diagnostics.detail(), c.detail);
    // The back end's socket is released by the failure itself, while the Socket object still
    // exists, and its timer no longer runs.
    EXPECT_TRUE(fake->destroyed);
    EXPECT_EQ(fake->timer, -1);
    // Clears the record in place. The Socket keeps the address of rec, so the object has to stay
    // where it is, and the next case expects a list with one entry.
    rec = Recorder();
  }
}

TEST_F(SocksOnFake, AProxyThatCannotBeReachedIsNamedInTheFailure) {
  ASSERT_EQ(socket->connectThroughProxy(SocksClient::kSocks4a, "t.test", 6670, "px.test", 1080,
                                        ProxyCredentials()),
            0);
  // The connection to the proxy itself fails. The status reaches the owner unchanged, and the
  // detail names the proxy's host and port, not the target's.
  net.notify(*fake, ZEL_NET_NOTIFY_CONNECT, 111);
  EXPECT_EQ(rec.connected, std::vector<int>{111});
  EXPECT_EQ(socket->failureDetail(),
            "could not reach the SOCKS4a proxy: connection to px.test port 1080 failed: "
            "Connection refused");
  // With no connection to the proxy, the SOCKS request that was ready must not be written.
  EXPECT_EQ(net.takeSent(*fake), "");
}

// ---------------------------------------------------------------- the instance

TEST(ProxyInstance, UniverseAndWorldConnectsGoThroughTheSelectedProxy) {
  FakeNet net;
  zel_instance i = net.createInstance();
  std::vector<int> outcomes;
  // The callback below is a lambda without captures, as a plain function pointer requires, so it
  // finds this vector through the instance's user data.
  zel_user_data_set(i, &outcomes);
  zel_callback_set(i, ZEL_CALLBACK_CONNECT_UNIVERSE, [](zel_instance h, int rc, int) {
    static_cast<std::vector<int>*>(zel_user_data(h))->push_back(rc);
  });
  zel_int_set(i, ZEL_PROXY_TYPE, ZEL_PROXY_SOCKS5);
  zel_string_set(i, ZEL_PROXY_HOST, "px.test");
  zel_int_set(i, ZEL_PROXY_PORT, 1080);
  ASSERT_EQ(zel_proxy_credentials_set(i, "bot", "pw"), ZEL_RC_SUCCESS);
  ASSERT_EQ(zel_connect_universe(i, "u.test", 6670), ZEL_RC_SUCCESS);
  FakeSocket& u = net.last();
  EXPECT_EQ(u.host + ":" + std::to_string(u.port), "px.test:1080");
  net.notify(u, ZEL_NET_NOTIFY_CONNECT, 0);
  EXPECT_EQ(toHex(net.takeSent(u)), "05 02 00 02");
  net.deliver(u, hex("05 02"));
  EXPECT_EQ(toHex(net.takeSent(u)), "01 03 " + text("bot") + " 02 " + text("pw"));
  net.deliver(u, hex("01 01"));
  EXPECT_EQ(outcomes, std::vector<int>{ZEL_RC_CONNECTION_ERROR});
  // The callback receives the library's general connection error, while the -1 that the socket
  // reported stays readable as a setting of the instance.
  EXPECT_EQ(zel_int(i, ZEL_DISCONNECT_ERROR_CODE), -1);
  EXPECT_STREQ(zel_error_detail(i),
               "SOCKS5 proxy px.test port 1080: refused the user name and password (status 1)");

  // Credentials cleared: only "no authentication" is offered; granted, the
  // universe's own exchange starts.
  ASSERT_EQ(zel_proxy_credentials_set(i, nullptr, nullptr), ZEL_RC_SUCCESS);
  ASSERT_EQ(zel_connect_universe(i, "u.test", 6670), ZEL_RC_SUCCESS);
  FakeSocket& u2 = net.last();
  net.notify(u2, ZEL_NET_NOTIFY_CONNECT, 0);
  EXPECT_EQ(toHex(net.takeSent(u2)), "05 01 00");
  net.deliver(u2, hex("05 00"));
  // Discards the connect request, so that takeFrames() below sees only what is written after the
  // grant and does not try to read SOCKS bytes as frames.
  net.takeSent(u2);
  net.deliver(u2, hex("05 00 00 01 7F 00 00 01 04 38"));
  EXPECT_EQ(net.takeFrames(u2), std::vector<Bytes>{Bytes(1, static_cast<char>(ZEL_MSG_START_TLS))});
  EXPECT_EQ(outcomes.size(), 1u);  // the connect completes with the handshake, not here
  // The second connect is still under way here. The instance goes before outcomes leaves scope,
  // since its user data points to that vector.
  zel_destroy(i);
}

TEST(ProxyInstance, CredentialsOverTheProtocolsLimitAndMissingSettingsAreRefused) {
  FakeNet net;
  zel_instance i = net.createInstance();
  // One more than the 255 that a one-byte length can hold. The two calls below put it in one field
  // at a time, so that each limit is checked separately.
  const std::string tooLong(256, 'x');
  EXPECT_EQ(zel_proxy_credentials_set(i, tooLong.c_str(), "pw"), ZEL_RC_STRING_TOO_LONG);
  EXPECT_EQ(zel_proxy_credentials_set(i, "bot", tooLong.c_str()), ZEL_RC_STRING_TOO_LONG);
  EXPECT_EQ(zel_proxy_credentials_set(nullptr, "bot", "pw"), ZEL_RC_INVALID_INDEX);

  zel_int_set(i, ZEL_PROXY_TYPE, ZEL_PROXY_SOCKS4A);
  zel_int_set(i, ZEL_PROXY_PORT, 1080);
  // Marks where the recorded calls stand before the connects, so that the loop at the end looks
  // only at what those two attempts caused.
  const std::size_t calls = net.calls.size();
  // The missing host is reported by the call's own return value, without waiting for a callback.
  EXPECT_EQ(zel_connect_universe(i, "u.test", 6670), ZEL_RC_CONNECTION_ERROR);
  EXPECT_STREQ(zel_error_detail(i), "a proxy is selected but ZEL_PROXY_HOST is empty");
  zel_string_set(i, ZEL_PROXY_HOST, "px.test");
  EXPECT_EQ(zel_connect_universe(i, "::1", 6670), ZEL_RC_CONNECTION_ERROR);
  EXPECT_STREQ(zel_error_detail(i),
               "SOCKS4a proxy px.test port 1080: SOCKS4a cannot ask for an IPv6 address (::1); "
               "use SOCKS5");
  // rfind with position 0 finds "connect" only at the very start of the entry, so the check fails
  // if either refused attempt reached the back end's connect.
  for (std::size_t n = calls; n < net.calls.size(); ++n)
    EXPECT_NE(net.calls[n].rfind("connect", 0), 0u) << net.calls[n];
  zel_destroy(i);
}

}  // namespace
