// SPDX-License-Identifier: Apache-2.0
// TLS over a back end that would block: the handshake resumes on later read
// notifications, and a write that could not go out is offered again with
// exactly the same bytes and length, whatever was queued meanwhile.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "handlers.h"
#include "packetreader.h"
#include "packetwriter.h"
#include "scripted_peer.h"
#include "socket.h"
#include "zel.h"

using namespace std::chrono_literals;
using davize::Socket;
using zeltest::PeerOptions;
using zeltest::ScriptedPeer;

namespace {

// A back end over a real, blocking loopback socket whose send and recv can be
// told to report "would block" instead of doing anything.
struct BlockingNet {
  int fd = -1;
  // Library-side handle passed to create; connect hands it back to zel_net_notify to say which
  // connection the result belongs to.
  void* connection = nullptr;
  std::deque<bool> recvWouldBlock;   // per recv call; empty: really read
  std::deque<bool> sendWouldBlock;   // per send call
  std::vector<std::string> offered;  // every send offer, with its bytes
  // Counts scripted refusals as well as real reads, so a test can tell that a read was tried even
  // when it got nothing.
  int recvCalls = 0;

  static BlockingNet& of(void* h) { return *static_cast<BlockingNet*>(h); }
  // Returns the context itself as the back-end handle, so every callback's h is this BlockingNet
  // and nothing is allocated.
  static void* create(void* connection, void* context) {
    of(context).connection = connection;
    return context;
  }
  // Closes the descriptor but does not free the object, which belongs to Client. Resetting fd to
  // -1 makes a repeated call harmless.
  static void destroy(void* h) {
    BlockingNet& n = of(h);
    if (n.fd >= 0) ::close(n.fd);
    n.fd = -1;
  }
  // Ignores the host name and goes to loopback. The connect blocks, so its result is already known
  // here and is reported through the notification before this returns; the return value is 0 even
  // when the connection failed.
  static int connect(void* h, const char*, unsigned short port) {
    BlockingNet& n = of(h);
    n.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int r = ::connect(n.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    zel_net_notify(n.connection, ZEL_NET_NOTIFY_CONNECT, r == 0 ? 0 : -1);
    return 0;
  }
  static int send(void* h, const char* data, unsigned int length) {
    BlockingNet& n = of(h);
    // Recorded before the script is consulted, so refused offers are kept too and can be compared
    // with their retries.
    n.offered.emplace_back(data, length);
    if (!n.sendWouldBlock.empty()) {
      const bool block = n.sendWouldBlock.front();
      n.sendWouldBlock.pop_front();
      if (block) return -2;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the whole test process.
    const ssize_t r = ::send(n.fd, data, length, MSG_NOSIGNAL);
    return r < 0 ? -1 : static_cast<int>(r);
  }
  static int recv(void* h, char* buffer, unsigned int size) {
    BlockingNet& n = of(h);
    n.recvCalls++;
    if (!n.recvWouldBlock.empty()) {
      const bool block = n.recvWouldBlock.front();
      n.recvWouldBlock.pop_front();
      if (block) return -2;
    }
    // The socket is blocking, so a bare recv with no data would hang and the callers' deadlines
    // would never be checked. Waiting at most 50 ms and then reporting -2 keeps their loops
    // turning.
    pollfd p{n.fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) return -2;
    const ssize_t r = ::recv(n.fd, buffer, size, 0);
    return r < 0 ? -1 : static_cast<int>(r);
  }
  static int timeout(void*, int) { return 0; }

  // The table carries this object's address as its context, so the object must stay in place for
  // as long as a Socket uses the table.
  zel_net_config table() {
    zel_net_config t{};
    t.create = create;
    t.destroy = destroy;
    t.connect = connect;
    t.send = send;
    t.recv = recv;
    t.timeout = timeout;
    t.context = this;
    return t;
  }
};

struct Client {
  // Declared before socket and therefore destroyed after it: the Socket can still call into the
  // back end while it is torn down.
  BlockingNet net;
  std::unique_ptr<Socket> socket;
  // -100 marks "not reported yet", distinct from the 0 that the tests expect for success.
  int outcome = -100;
  int outcomes = 0;
  bool goAhead = false;

  static Client& of(void* p) { return *static_cast<Client*>(p); }
  static void connected(Socket*, void*, int) {}
  static void disconnected(Socket*, void*, int) {}
  // Only notes the go-ahead and leaves startTls to the test, which can then script refusals before
  // the handshake begins.
  static int message(void* user, davize::PacketReader& reader) {
    unsigned char type = 0;
    reader.readUInt8(&type);
    if (type == ZEL_MSG_START_TLS) of(user).goAhead = true;
    return 0;
  }
  static void finished(Socket*, void* user, int outcome) {
    of(user).outcome = outcome;
    of(user).outcomes++;
  }

  void connect(unsigned short port) {
    const davize::ConnectionHandlers handlers = {connected, disconnected, message};
    socket.reset(new Socket(net.table(), handlers, this));
    ASSERT_EQ(socket->connectToHost("localhost", port), 0);
    davize::PacketWriter w(1);
    w.writeUInt8(ZEL_MSG_START_TLS);
    socket->Send(w);
    // Take the peer's plain go-ahead before any TLS record.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!goAhead && std::chrono::steady_clock::now() < deadline) socket->readReady();
    ASSERT_TRUE(goAhead);
  }
  // Calls readReady directly, as no event loop runs here. Running out of time is not a failure in
  // itself, so callers must check outcome afterwards.
  void pumpUntilDone() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (outcomes == 0 && std::chrono::steady_clock::now() < deadline) socket->readReady();
  }
};

// Drops the two bytes that precede the body in a frame, so the frame must hold at least two.
std::vector<uint8_t> bodyOf(const std::string& frame) {
  return std::vector<uint8_t>(frame.begin() + 2, frame.end());
}

// bodyLength includes the type byte and must be at least 1, or the subtraction below wraps. For
// 5998: one type byte, 5997 fill bytes and the two-byte prefix make 6000.
std::string frameWith(unsigned char type, std::size_t bodyLength, char fill) {
  davize::PacketWriter w(bodyLength);
  w.writeUInt8(type);
  const std::string payload(bodyLength - 1, fill);
  w.write(payload.data(), payload.size());
  int size = 0;
  const char* data = w.getData(&size);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TEST(TlsWouldBlock, HandshakeWaitsForLaterReadNotifications) {
  ScriptedPeer peer(PeerOptions::universe());
  Client c;
  c.connect(peer.port());
  ASSERT_EQ(peer.nextBody(), std::vector<uint8_t>({ZEL_MSG_START_TLS}));
  // The first read inside startTls finds nothing yet.
  c.net.recvWouldBlock = {true};
  // Taken as a baseline because connect has already read the plain go-ahead.
  const int readsBefore = c.net.recvCalls;
  ASSERT_EQ(c.socket->startTls(Client::finished, davize::universeCert, davize::universeCertLength),
            0);
  EXPECT_GT(c.net.recvCalls, readsBefore);
  EXPECT_EQ(c.socket->tlsState(), davize::TlsState::Handshaking);
  EXPECT_EQ(c.outcomes, 0);
  c.pumpUntilDone();
  EXPECT_EQ(c.outcome, 0);
  EXPECT_EQ(c.outcomes, 1);
  EXPECT_EQ(c.socket->tlsState(), davize::TlsState::Established);
}

TEST(TlsWouldBlock, AHandshakeRecordThatWouldBlockGoesOutOnWriteReady) {
  ScriptedPeer peer(PeerOptions::universe());
  Client c;
  c.connect(peer.port());
  ASSERT_TRUE(peer.nextBody().has_value());
  // Forgets the plain start-TLS frame sent by connect, so that index 0 is the first handshake
  // flight.
  c.net.offered.clear();
  c.net.sendWouldBlock = {true};
  ASSERT_EQ(c.socket->startTls(Client::finished, davize::universeCert, davize::universeCertLength),
            0);
  ASSERT_EQ(c.net.offered.size(), 1u);  // the first flight, refused
  // The send queue is empty: only the session holds the pending record.
  EXPECT_FALSE(c.socket->wantsToSend());
  c.socket->writeReady();
  ASSERT_GE(c.net.offered.size(), 2u);
  EXPECT_EQ(c.net.offered[1], c.net.offered[0]);
  c.pumpUntilDone();
  EXPECT_EQ(c.outcome, 0);
}

TEST(TlsWouldBlock, BlockedWriteIsRetriedWithTheSameBytesAndLength) {
  ScriptedPeer peer(PeerOptions::universe());
  Client c;
  c.connect(peer.port());
  ASSERT_TRUE(peer.nextBody().has_value());
  ASSERT_EQ(c.socket->startTls(Client::finished, davize::universeCert, davize::universeCertLength),
            0);
  c.pumpUntilDone();
  ASSERT_EQ(c.outcome, 0);

  const std::string first = frameWith(0x61, 5998, 'a');  // 6,000 bytes framed
  const std::string second = frameWith(0x62, 7000, 'b');
  c.net.sendWouldBlock = {true};
  c.net.offered.clear();
  c.socket->Send(first.data(), static_cast<int>(first.size()));
  ASSERT_EQ(c.net.offered.size(), 1u);
  EXPECT_EQ(c.socket->tlsSendRetryLength(), 6000u);
  // A copy, since offered grows with later sends and a reference into it could dangle.
  const std::string blockedRecord = c.net.offered[0];

  // More bytes queue up behind the blocked write; the retry must not take them.
  c.net.sendWouldBlock = {true};
  // This Send first offers the blocked record again, which uses up the second scripted refusal.
  // The retry length must stay 6000, not grow to 13,002 with the new 7002-byte frame.
  c.socket->Send(second.data(), static_cast<int>(second.size()));
  EXPECT_EQ(c.socket->tlsSendRetryLength(), 6000u);
  ASSERT_EQ(c.net.offered.size(), 2u);
  EXPECT_EQ(c.net.offered[1], blockedRecord);

  // The script is now empty, so the blocked record really goes out and the queued second frame
  // follows in the same call.
  c.socket->writeReady();
  ASSERT_GE(c.net.offered.size(), 3u);
  EXPECT_EQ(c.net.offered[2], blockedRecord);
  EXPECT_EQ(c.socket->tlsSendRetryLength(), 0u);
  EXPECT_FALSE(c.socket->wantsToSend());

  // Both frames arrive whole and in order.
  EXPECT_EQ(peer.nextBody(), bodyOf(first));
  EXPECT_EQ(peer.nextBody(), bodyOf(second));
}
