// SPDX-License-Identifier: Apache-2.0
// Writes the seed corpora of the fuzz targets: the messages the unit tests
// feed, in each target's input format. Usage: zel_fuzz_seeds <corpus-dir>
// (writes <dir>/stream, <dir>/reader and <dir>/enter).
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fake_net.h"
#include "stream_format.h"
#include "zel.h"

namespace {

using zeltest::Body;
using zeltest::Bytes;
using zeltest::framed;
using zeltest::hex;

// These values are the connection argument of every Stream step and go into the control byte
// through zelfuzz::control, so changing a number changes which connection the seeds address.
enum { kUniverse = 0, kWorld = 1 };

// A stream input: the setup byte, then steps.
class Stream {
 public:
  // The setup byte is written once, here, and the other methods only append, so it stays at index
  // 0 whatever chain of calls follows.
  explicit Stream(unsigned char setup) : bytes_(1, static_cast<char>(setup)) {}

  // Bytes in the largest read sizes that fit, raising READ_READY after the last.
  Stream& send(int connection, const Bytes& bytes) {
    // Empty input adds no step at all, because the loop body is what writes the control bytes.
    std::size_t i = 0;
    while (i < bytes.size()) {
      // The search for a size restarts from 31 for every chunk and steps down until the chunk fits
      // in what is left. It relies on chunkSize(0) being at most 1: n is unsigned, so going below
      // 0 would wrap round instead of stopping.
      unsigned n = 31;
      while (zelfuzz::chunkSize(n) > bytes.size() - i) --n;
      const std::size_t size = zelfuzz::chunkSize(n);
      // Only the chunk that uses up the input is marked as delivered. The earlier ones are queued,
      // so a long message counts as one arrival made of several reads.
      const bool last = i + size == bytes.size();
      bytes_ += static_cast<char>(
          zelfuzz::control(connection, last ? zelfuzz::kOpDeliver : zelfuzz::kOpQueue, n));
      // The payload must follow its control byte directly and have exactly the size that byte
      // announces. Otherwise the next payload byte would be taken for a control byte.
      bytes_ += bytes.substr(i, size);
      i += size;
    }
    return *this;
  }
  // Takes an unframed body and adds the framing. Bytes that are not framed messages, such as TLS
  // records, or that are already framed, such as the pieces of a chat, go through send instead.
  Stream& frame(int connection, const Bytes& body) { return send(connection, framed(body)); }
  // Every byte in its own read.
  Stream& trickle(int connection, const Bytes& bytes) {
    // Each byte gets its own deliver step with size field 0, so the receiver is woken with the
    // message incomplete at every possible point. A message of 10 bytes becomes 20 bytes of input.
    for (char c : bytes) {
      bytes_ += static_cast<char>(zelfuzz::control(connection, zelfuzz::kOpDeliver, 0));
      bytes_ += c;
    }
    return *this;
  }
  // The kind of notification sits in the two low bits and the value above them, so what must be 0
  // to 3: kind 1 with value 2 gives 1 | 8 = 9. The step is a control byte alone, with no payload.
  Stream& notify(int connection, unsigned what, unsigned value = 0) {
    bytes_ +=
        static_cast<char>(zelfuzz::control(connection, zelfuzz::kOpNotify, what | (value << 2)));
    return *this;
  }
  // The seconds share the field that send fills with at most 31, so keep them in that range.
  // Longer waits need several steps, as with the two of 20 in the pieces seed.
  Stream& timer(int connection, unsigned seconds) {
    bytes_ += static_cast<char>(zelfuzz::control(connection, zelfuzz::kOpTimer, seconds));
    return *this;
  }
  // Returns a reference into the object. The seeds call it on a temporary Stream, which works
  // because emplace_back copies the bytes before the full expression ends; keeping the reference
  // longer would leave it dangling.
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// Covers results that are just a request id and a result byte. Replies that carry more fields are
// built where they are used.
Bytes universeResult(int id, unsigned byte) {
  return Body(ZEL_MSG_TRANSACTION_RESULT).i32(id).u8(byte);
}

// Field order is status, key, address, port, host, flags, session. With status 0 and flags 0 the
// reply leads to a world connection without TLS, so a login reply can follow as soon as that
// connection is up.
Bytes plainEnterReplyFor(const std::string& host) {
  return Body(ZEL_MSG_ENTER)
      .u8(0)
      .raw(Bytes(32, '\x22'))
      .raw(hex("7F 00 00 01"))
      .u16(7000)
      .str(host)
      .u8(0)
      .i32(43);
}

// The type is a parameter because the new object and the changed object are sent with the same
// fields in the same order.
Bytes objectRecord(unsigned char type, int id) {
  return Body(type)
      .i32(id)
      .str("m")
      .str("a")
      .str("d")
      .f32(1.1f)
      .f32(2.2f)
      .f32(3.3f)
      .f32(0)
      .f32(0)
      .f32(0)
      .i32(1)
      .i32(2)
      .u8(3)
      .lstr("data")
      .f32(0)
      .i32(9)
      .f64(1.5)
      .f64(2.5)
      .f64(3.5);
}

// Builds 16 nodes, 15 of them with 64 cells of six bytes (a 4-byte float and a 2-byte integer).
// One such node takes 4 + 384 = 388 bytes.
Bytes terrainAnswer(int id) {
  Body b(ZEL_MSG_TERRAIN_QUERY);
  b.i32(id).i32(0).i32(1).i32(2);
  for (int node = 0; node < 16; ++node) {
    // Node 5 is written as -1 and has no cells, so node 6 starts right after it. Without the skip
    // below, its 384 bytes of cells would be there to be read as the nodes that follow.
    b.i32(node == 5 ? -1 : node);
    if (node == 5) continue;
    for (int cell = 0; cell < 64; ++cell)
      b.f32(static_cast<float>(cell)).u16(static_cast<unsigned>(cell));
  }
  return b;
}

// The first member of each pair becomes a file name in write, so names must be unique within the
// list or the later seed replaces the earlier one.
std::vector<std::pair<std::string, Bytes>> streamSeeds() {
  std::vector<std::pair<std::string, Bytes>> seeds;
  // Request ids as the target makes them: universe 0..5, world 0..12.
  seeds.emplace_back(
      "universe", Stream(zelfuzz::kSetupNoWorld)
                      .frame(kUniverse, Body(ZEL_MSG_LOGIN).u8(0).i32(7).str("me"))
                      .frame(kUniverse, Body(ZEL_MSG_WORLD_LIST).u8(1).str("A").i32(3))
                      .frame(kUniverse, Body(ZEL_MSG_WORLD_LIST).u8(255).str("Z").i32(-1))
                      .frame(kUniverse, universeResult(0, 0))
                      .frame(kUniverse, Body(ZEL_MSG_FRIENDS).i32(1).i32(2).str("pal").u8(0).u8(1))
                      .frame(kUniverse, universeResult(1, 0))
                      .frame(kUniverse, universeResult(2, 1))
                      .frame(kUniverse, Body(ZEL_MSG_TRANSACTION_RESULT).i32(3).u8(0).i32(5))
                      .frame(kUniverse, Body(ZEL_MSG_INVITE)
                                            .i32(5)
                                            .i32(6)
                                            .f64(1.5)
                                            .f64(2.5)
                                            .f64(-3.5)
                                            .f32(0.5f)
                                            .f32(0.75f)
                                            .str("World")
                                            .str("Ann"))
                      .frame(kUniverse, Body(ZEL_MSG_TRANSACTION_RESULT).i32(5).u8(1).str("Bo"))
                      .frame(kUniverse, Body(ZEL_MSG_HEARTBEAT))
                      .frame(kUniverse, hex("63 01 02"))
                      .bytes());
  // Answers request 4, the one the universe seed leaves out. The order matters: the enter reply is
  // what creates the world connection, so the connect notification and the login reply on kWorld
  // have to come after it.
  seeds.emplace_back("join", Stream(zelfuzz::kSetupNoWorld)
                                 .frame(kUniverse, Body(ZEL_MSG_JOIN).i32(3).i32(4).str("Cy"))
                                 .frame(kUniverse, Body(ZEL_MSG_TRANSACTION_RESULT)
                                                       .i32(4)
                                                       .u8(0)
                                                       .f64(1)
                                                       .f64(2)
                                                       .f64(3)
                                                       .f32(4)
                                                       .f32(5)
                                                       .str("There")
                                                       .str("Cy"))
                                 .frame(kUniverse, plainEnterReplyFor("there.test"))
                                 .notify(kWorld, zelfuzz::kNotifyConnect)
                                 .frame(kWorld, Body(ZEL_MSG_LOGIN).u8(0))
                                 .bytes());
  // The last step uses send because it is a raw TLS record, five header bytes giving length 4 and
  // then four bytes, which must not get the message framing.
  seeds.emplace_back(
      "reconnect",
      Stream(zelfuzz::kSetupNoWorld)
          .frame(kUniverse,
                 Body(ZEL_MSG_USER_ATTRIBUTES).i32(9).i32(-2).i32(3).i32(4).str("nm").str("t2"))
          .notify(kUniverse, zelfuzz::kNotifyConnect)
          .frame(kUniverse, Body(ZEL_MSG_START_TLS).u8(0))
          .send(kUniverse, hex("16 03 03 00 04 0E 00 00 00"))
          .bytes());
  // The two chat messages differ in length: the first ends with its byte 0, while the second has
  // four more bytes after its byte 1.
  seeds.emplace_back(
      "avatars",
      Stream(0)
          .frame(kWorld, Body(ZEL_MSG_LOGIN).u8(0))
          .frame(kWorld, Body(ZEL_MSG_AVATAR_ADD)
                             .i32(4)
                             .f32(1.0f)
                             .f32(2.0f)
                             .f32(3.0f)
                             .f32(90.0f)
                             .f32(-45.0f)
                             .i32(6)
                             .str("Ann")
                             .i32(99)
                             .str("bot")
                             .str("2"))
          .frame(kWorld, Body(ZEL_MSG_AVATAR_CHANGE)
                             .i32(4)
                             .f32(1.0f)
                             .f32(2.0f)
                             .f32(3.0f)
                             .f32(4.0f)
                             .f32(5.0f)
                             .i32(6)
                             .str("Bo"))
          .frame(kWorld, Body(ZEL_MSG_AVATAR_CLICK).i32(3).i32(4).f32(0.5f).f32(1.5f))
          .frame(kWorld, Body(ZEL_MSG_CHAT).str("Al").str("yo").i32(3).u8(0))
          .frame(kWorld,
                 Body(ZEL_MSG_CHAT).str("Bo").str("hey").i32(4).u8(1).u8(2).u8(200).u8(3).u8(4))
          .frame(kWorld, Body(ZEL_MSG_URL).i32(4).u8(1).lstr("http://example.test/"))
          .frame(kWorld, Body(ZEL_MSG_AVATAR_DELETE).i32(8).str("Cy"))
          .frame(kWorld, Body(ZEL_MSG_TELEPORT)
                             .i32(5)
                             .str("There")
                             .f32(1.0f)
                             .f32(2.0f)
                             .f32(3.0f)
                             .f32(4.0f)
                             .f32(5.0f))
          .bytes());
  // World requests 0 to 4 are answered here, 5 and 6 in the terrain seed, and 7, 8 and 10 in
  // settings. Request 3 gets a whole object back, the others a short result.
  seeds.emplace_back(
      "objects",
      Stream(0)
          .frame(kWorld, objectRecord(ZEL_MSG_OBJECT, 1))
          .frame(kWorld, objectRecord(ZEL_MSG_OBJECT_CHANGE, 2))
          .frame(kWorld, Body(ZEL_MSG_OBJECT_DELETE).i32(12).i32(4))
          .frame(kWorld,
                 Body(ZEL_MSG_OBJECT_CLICK).i32(6).str("Ann").i32(14).f32(1.0f).f32(2.0f).f32(3.0f))
          .frame(kWorld, Body(ZEL_MSG_OBJECT_BUMP_BEGIN).i32(21).i32(22))
          .frame(kWorld, Body(ZEL_MSG_OBJECT_BUMP_END).i32(23).i32(24))
          .frame(kWorld, Body(ZEL_MSG_CELL).i32(1).i32(2).i32(3).u8(0))
          .frame(kWorld, Body(ZEL_MSG_TRANSACTION_RESULT).i32(0).u8(0).i32(55))
          .frame(kWorld, Body(ZEL_MSG_TRANSACTION_RESULT).i32(1).u8(2))
          .frame(kWorld, Body(ZEL_MSG_TRANSACTION_RESULT).i32(2).u8(9))
          .frame(kWorld, Body(ZEL_MSG_TRANSACTION_RESULT)
                             .i32(3)
                             .u8(0)
                             .i32(4)
                             .u8(2)
                             .f32(1)
                             .f32(2)
                             .f32(3)
                             .f32(4)
                             .f32(5)
                             .f32(6)
                             .f32(7)
                             .i32(8)
                             .i32(9)
                             .str("m")
                             .str("a")
                             .str("d")
                             .lstr("xyz")
                             .f64(1)
                             .f64(2)
                             .f64(3))
          .frame(kWorld, Body(ZEL_MSG_TRANSACTION_RESULT).i32(4).u8(0).i32(66))
          .bytes());
  // The first permission list announces 2 entries and has both. The second announces 3 but holds
  // one, so its body ends before the count is reached.
  seeds.emplace_back(
      "settings",
      Stream(0)
          .frame(kWorld, Body(ZEL_MSG_TRANSACTION_RESULT).i32(7).u8(3))
          .frame(kWorld, Body(ZEL_MSG_TRANSACTION_RESULT).i32(8).u8(0))
          .frame(kWorld, Body(ZEL_MSG_TRANSACTION_RESULT).i32(10).u8(1))
          .frame(kWorld, Body(ZEL_MSG_WORLD_PERMISSION_LIST)
                             .i32(99)
                             .u8(2)
                             .i32(5)
                             .str("build")
                             .i32(6)
                             .str("eject"))
          .frame(kWorld, Body(ZEL_MSG_WORLD_PERMISSION_LIST).i32(99).u8(3).i32(8).str("a"))
          .frame(kWorld, Body(ZEL_MSG_WORLD_SETTINGS_CHANGED))
          .frame(kWorld, Body(ZEL_MSG_WORLD_SETTING).str("sky").str("blue"))
          .frame(kWorld, Body(ZEL_MSG_CHAT).str("after").str("leaving").i32(1).u8(0))
          .bytes());
  // Request 5 is answered by a terrain message instead of a transaction result; request 6 gets a
  // plain result byte.
  seeds.emplace_back(
      "terrain", Stream(zelfuzz::kSetupAddressOnly)
                     .frame(kWorld, terrainAnswer(5))
                     .frame(kWorld, Body(ZEL_MSG_TERRAIN_NODE_CHANGED).i32(1).i32(2).u8(3).u8(0))
                     .frame(kWorld, Body(ZEL_MSG_TRANSACTION_RESULT).i32(6).u8(4))
                     .bytes());
  // Framed once up front, since the pieces seed cuts and joins the bytes as they travel, framing
  // included.
  const Bytes chat = framed(Body(ZEL_MSG_CHAT).str("n").str("m").i32(1).u8(0));
  // After the trickled message, two whole ones arrive with the first 3 bytes of another. The world
  // timer then runs while that message is incomplete, and the rest, from offset 3, completes it.
  // The disconnects come last because they end the traffic.
  seeds.emplace_back("pieces", Stream(0)
                                   .trickle(kWorld, chat)
                                   .send(kWorld, chat + chat + chat.substr(0, 3))
                                   .timer(kWorld, 31)
                                   .send(kWorld, chat.substr(3))
                                   .timer(kUniverse, 20)
                                   .timer(kUniverse, 20)
                                   .notify(kWorld, zelfuzz::kNotifyWrite)
                                   .notify(kWorld, zelfuzz::kNotifyEnd)
                                   .notify(kWorld, zelfuzz::kNotifyDisconnect)
                                   .notify(kUniverse, zelfuzz::kNotifyDisconnect)
                                   .bytes());
  // The zero byte accepts TLS, so what follows is a raw record rather than a framed message.
  seeds.emplace_back("tls_world", Stream(zelfuzz::kSetupTlsWorld)
                                      .frame(kWorld, Body(ZEL_MSG_START_TLS).u8(0))
                                      .send(kWorld, hex("16 03 03 00 04 0E 00 00 00"))
                                      .bytes());
  // Here the reply byte is 1, and the login reply after it is an ordinary framed message.
  seeds.emplace_back("tls_refused", Stream(zelfuzz::kSetupTlsWorld)
                                        .frame(kWorld, Body(ZEL_MSG_START_TLS).u8(1))
                                        .frame(kWorld, Body(ZEL_MSG_LOGIN).u8(1))
                                        .bytes());
  return seeds;
}

// An input is a count byte, that many script bytes, then the data to read. The count is a single
// byte, so a script can have at most 255 steps.
std::vector<std::pair<std::string, Bytes>> readerSeeds() {
  // Script lengths and scripts over bodies that end in the middle of a field.
  const Bytes body =
      Body(ZEL_MSG_OBJECT).i32(1).str("model").lstr("long").f32(1.5f).f64(-2.5).u16(7);
  // Holds operations 0 to 10, each with bit 0x10 set as well, giving the bytes 0x10 to 0x1A.
  Bytes everyRead;
  for (unsigned char op = 0; op < 11; ++op) everyRead += static_cast<char>(op | 0x10);
  // Twenty steps of operation 3 are paired below with only seven bytes of data.
  Bytes shortReads(20, '\x03');
  // The cut_off body keeps 9 bytes: type, four of id, the length 5 and "mod", so it stops inside
  // "model". In strings the builder's type byte is dropped, and the data ends with a length of 5
  // followed by a single byte.
  return {
      {"every_read", Bytes(1, static_cast<char>(everyRead.size())) + everyRead + body},
      {"cut_off", Bytes(1, static_cast<char>(everyRead.size())) + everyRead + body.substr(0, 9)},
      {"strings",
       hex("04 09 0A 09 0A") + Body(0).str("ab").lstr("cd").raw(hex("05 61")).bytes().substr(1)},
      {"past_end",
       Bytes(1, static_cast<char>(shortReads.size())) + shortReads + hex("01 02 03 04 05 06 07")},
  };
}

// The scenario byte's bits select the handler, the connect mode and the failures, and the reply
// follows without its type.
std::vector<std::pair<std::string, Bytes>> enterSeeds() {
  const Bytes key(32, '\x11');
  const Bytes plain =
      Body(0).u8(0).raw(key).raw(hex("7F 00 00 01")).u16(7000).str("world.test").u8(0).i32(42);
  // Differs from plain only in the flags byte, whose bit 0 asks for TLS.
  const Bytes tls =
      Body(0).u8(0).raw(key).raw(hex("7F 00 00 01")).u16(7000).str("world.test").u8(1).i32(42);
  auto with = [](unsigned char scenario, const Bytes& reply) {
    // The builder's leading type byte becomes the scenario byte.
    Bytes b = reply;
    // Works on a copy, so plain and tls can be reused with other scenarios. The reply must have at
    // least one byte, which is why the hex literals below start with an extra 00.
    b[0] = static_cast<char>(scenario);
    return b;
  };
  // Scenario 45 is 32 + 8 + 4 + 1: handler set, CONNECT raised inside connect with a failure, and
  // connect returning a failure too. Scenario 13 drops the 32, so only the notification fails. In
  // address_only the empty host makes the dotted address count, and ends_after_status leaves every
  // later field at its default.
  return {
      {"plain", with(1, plain)},
      {"tls", with(1, tls)},
      {"queued", with(0, plain)},
      {"refused", with(1, hex("00 03") + key)},
      {"address_only", with(1, Body(0).u8(0).raw(key).raw(hex("0A 00 00 01")).u16(80).str(""))},
      {"ends_after_status", with(1, hex("00 00"))},
      {"connect_fails", with(3, plain)},
      {"connect_inside", with(5, tls)},
      {"connect_inside_fails", with(13, plain)},
      {"connect_both_fail", with(45, plain)},
      {"proxy", with(7, plain)},
      {"replaces_world", with(17, tls)},
      {"connect_later_fails", with(9, plain)},
  };
}

// The result of mkdir is not used, so an existing directory is simply written into. Files of the
// same name are replaced, but seeds whose names are no longer in the list stay there.
void write(const std::string& dir, const std::vector<std::pair<std::string, Bytes>>& seeds) {
  mkdir(dir.c_str(), 0755);
  for (const auto& seed : seeds) {
    std::ofstream out(dir + "/" + seed.first, std::ios::binary);
    // The length is passed explicitly because seeds contain zero bytes, at which a C string would
    // end.
    out.write(seed.second.data(), static_cast<std::streamsize>(seed.second.size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus-dir>\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  // mkdir makes one level only, so the root must exist before write can create its subdirectories,
  // and the root's own parent must already be there.
  mkdir(root.c_str(), 0755);
  write(root + "/stream", streamSeeds());
  write(root + "/reader", readerSeeds());
  write(root + "/enter", enterSeeds());
  return 0;
}
