// SPDX-License-Identifier: Apache-2.0
// What a recording makes of bodies a hostile or broken client sends: never
// a secret, never a crash, always one JSON line.
#include "recording.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol.hpp"

namespace zeldev {
namespace {

using nlohmann::json;

// Feeds message bodies to a Recorder as if they had crossed a connection and inspects the JSON
// lines it emits. Each test opens a connection, passes bytes in as received or sent, and then
// checks the collected lines by position, the opening line being the first. One test looks for
// leaked passwords and keys, the other for sensible output from damaged or unknown messages.
struct Recorded {
  std::vector<json> lines;
  // Serialising and parsing again makes a line that is not valid JSON throw inside the test. The
  // callback holds this, so a Recorded must stay where it was built, and lines is declared first
  // so that it outlives the recorder.
  Recorder recorder{[this](const json& l) { lines.push_back(json::parse(jsonLine(l))); }};
};

std::string key(char c) { return std::string(32, c); }

TEST(Recording, SecretsNeverReachALine) {
  struct Case {
    const char* what;
    bool world;
    bool fromClient;
    std::string body;
    const char* secret;  // must appear nowhere in the line
    bool raw;            // whether the body is kept (blanked)
  };
  // The cut password claims 9 bytes and brings 4, and such a body must not be kept at all. A cut
  // key still leaves a raw field, with the key bytes blanked.
  const Case cases[] = {
      {"a whole login", false, true,
       Writer(kLogin).u8(1).str("alice").str("s3cret-pw").str("av").str("app").body(), "s3cret-pw",
       true},
      {"a login cut inside its password", false, true,
       Writer(kLogin).u8(1).str("alice").body() + std::string("\x09s3cr", 5), "s3cr", false},
      {"a login of its type alone", false, true, Writer(kLogin).body(), nullptr, false},
      {"a world login", true, true,
       Writer(kLogin).raw(key('K').data(), 32).str("a").str("1").body(), "KKKK", true},
      {"a world login cut inside its key", true, true, Writer(kLogin).body() + "KKKKKK", "KKKK",
       true},
      {"an enter answer", false, false,
       Writer(kEnter)
           .u8(0)
           .raw(key('Q').data(), 32)
           .u32(0x7f000001)
           .u16(7000)
           .str("h")
           .u8(1)
           .i32(5)
           .body(),
       "QQQQ", true},
      {"an enter answer cut inside its key", false, false, Writer(kEnter).u8(0).body() + "QQQQQ",
       "QQQQ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorded r;
    r.recorder.opened(1, c.world ? "Harbour" : "", "127.0.0.1:1");
    if (c.fromClient)
      r.recorder.received(1, c.body.data(), c.body.size());
    else {
      // sent() takes framed bytes as they go out, while received() takes a bare body, so the
      // 2-byte length is added by hand here.
      std::string frame = Writer().u16(uint16_t(c.body.size())).body() + c.body;
      r.recorder.sent(1, frame.data(), frame.size());
    }
    ASSERT_EQ(r.lines.size(), 2u);
    const json& l = r.lines[1];
    std::string text = l.dump();
    if (c.secret) {
      EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
      // The raw field is hexadecimal, so a secret left in it would escape the plain text search
      // above.
      EXPECT_EQ(text.find(toHex(c.secret)), std::string::npos) << text;
    }
    EXPECT_EQ(l.contains("raw"), c.raw) << text;
    std::string bytes;
    if (l.contains("raw")) {
      ASSERT_TRUE(fromHex(l["raw"], bytes));
      // Blanking must spare the type byte, or the kept body could not be told apart from other
      // messages.
      EXPECT_EQ(bytes[0], c.body[0]);
    }
  }
}

// Whatever comes, the line is JSON and says what it could decode.
TEST(Recording, OddBodiesStillMakeLines) {
  Recorded r;
  r.recorder.opened(3, "Harbour", "p");
  // The byte c3 opens a two-byte sequence that never ends. The decoded text gets the replacement
  // character U+FFFD (ef bf bd) in its place, while raw keeps the bytes as they came.
  std::string badText = Writer(kChat).str("caf\xc3").body();  // UTF-8 cut short
  r.recorder.received(3, badText.data(), badText.size());
  std::string shortMove = Writer(kAvatarChange).f32(1.5f).body();
  r.recorder.received(3, shortMove.data(), shortMove.size());
  std::string unknown = Writer(250).u8(1).body();
  r.recorder.received(3, unknown.data(), unknown.size());
  // A frame cut short at the end of what was queued is not invented.
  std::string frames = Writer(kSettingsChanged).frame() + std::string("\x00\x09\x09", 3);
  // The second frame promises 9 bytes and has 1, so this call adds one line, not two.
  r.recorder.sent(3, frames.data(), frames.size());
  r.recorder.closed(3);
  // One line for opening, three for received bodies, one for the whole frame sent and one for
  // closing.
  ASSERT_EQ(r.lines.size(), 6u);
  EXPECT_EQ(r.lines[1]["fields"]["text"], "caf\xef\xbf\xbd");
  EXPECT_EQ(r.lines[1]["raw"], toHex(badText));
  // Fields read before the body ran out are kept beside the truncated mark; 1.5 is exact as a
  // float, so it compares equal.
  EXPECT_EQ(r.lines[2]["fields"], (json{{"x", 1.5}, {"truncated", true}}));
  EXPECT_EQ(r.lines[3]["kind"], "unknown");
  EXPECT_FALSE(r.lines[3].contains("fields"));
  EXPECT_EQ(r.lines[4]["kind"], "world-settings-changed");
  EXPECT_EQ(r.lines[5]["dir"], "close");
}

}  // namespace
}  // namespace zeldev
