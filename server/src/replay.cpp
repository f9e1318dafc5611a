// SPDX-License-Identifier: Apache-2.0
#include "replay.hpp"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "commands.hpp"
#include "config.hpp"
#include "password.hpp"
#include "protocol.hpp"
#include "recording.hpp"
#include "server.hpp"

namespace zeldev {

using nlohmann::json;

namespace {

// Loads a recording, checks it line by line and plays it against a fresh server. Control starts in
// replay(), which seeds a store, starts the server and hands the checked lines to the Replayer.
// That splits them into the requests expected of the accounts under test and the events of the
// other accounts, which ghosts perform. One io_context then drives it all: a timer and the bot's
// live requests push the ghosts on, while the recorder's callback compares what the bot sends. The
// Replayer keeps pointers into the Recording's lines, so these must outlive it and stay where they
// are.
std::string at(size_t lineNo) { return "line " + std::to_string(lineNo) + ": "; }

void checkHeader(const json& h) {
  if (!h.is_object()) throw BadRecording(at(1) + "the header is not a JSON object");
  // The null default makes a missing format fail the same comparison as a wrong one.
  if (h.value("format", json()) != kRecordingFormat)
    throw BadRecording(at(1) + "not a zel recording (no \"format\": \"" + kRecordingFormat +
                       "\" in the header)");
  if (!h.contains("version") || !h["version"].is_number_integer())
    throw BadRecording(at(1) + "the header has no version");
  if (h["version"] != kRecordingVersion)
    throw BadRecording(at(1) + "version " + h["version"].dump() + "; this replay reads version " +
                       std::to_string(kRecordingVersion));
  if (h.value("source", json()) != "server")
    throw BadRecording(at(1) +
                       "not recorded by the server (a bot's own recording holds only its side)");
  if (h.value("state", json()) != "seed")
    throw BadRecording(at(1) +
                       "recorded on a server with a database, whose state at the start the "
                       "recording does not hold; record with --memory to replay");
  if (!h.contains("seed") || !h["seed"].is_object())
    throw BadRecording(at(1) + "the header holds no seeded state");
}

// lastT and open carry the state from line to line, so the lines have to be checked in file order.
// The Replayer reads fields such as "conn", "dir" and "raw" without checks of its own and relies
// on those made here.
void checkLine(const json& j, size_t no, double& lastT, std::set<int>& open) {
  if (!j.is_object()) throw BadRecording(at(no) + "not a JSON object");
  if (!j.contains("t") || !j["t"].is_number() || !std::isfinite(j["t"].get<double>()) ||
      j["t"].get<double>() < 0)
    throw BadRecording(at(no) + "no time (\"t\", milliseconds, not negative)");
  double t = j["t"].get<double>();
  // Equal times pass, as several messages can fall on the same moment.
  if (t < lastT) throw BadRecording(at(no) + "the time goes backwards");
  lastT = t;
  // Compared as 64 bits before it is narrowed to int below, so that a huge number is refused
  // instead of being cut down to one that looks valid.
  if (!j.contains("conn") || !j["conn"].is_number_integer() || j["conn"].get<int64_t>() < 1 ||
      j["conn"].get<int64_t>() > 1 << 30)
    throw BadRecording(at(no) + "no connection number (\"conn\")");
  int conn = j["conn"].get<int>();
  // A value of another type is treated like a missing one and fails the next check. Reading it
  // directly would throw the JSON library's own error, which replay() does not catch as a
  // BadRecording.
  std::string on = j.value("on", json()).is_string() ? j["on"].get<std::string>() : "";
  if (on != "universe" && on != "world")
    throw BadRecording(at(no) + "\"on\" must be \"universe\" or \"world\"");
  if (on == "world" && (!j.contains("world") || !j["world"].is_string()))
    throw BadRecording(at(no) + "a world connection without its world");
  if (j.contains("user") && !j["user"].is_string())
    throw BadRecording(at(no) + "\"user\" is not a string");
  if (j.contains("via") && !j["via"].is_number_integer())
    throw BadRecording(at(no) + "\"via\" is not a connection number");
  std::string dir = j.value("dir", json()).is_string() ? j["dir"].get<std::string>() : "";
  if (dir == "open") {
    if (!open.insert(conn).second)
      throw BadRecording(at(no) + "connection " + std::to_string(conn) + " opened twice");
    return;
  }
  if (dir != "in" && dir != "out" && dir != "close")
    throw BadRecording(at(no) + "\"dir\" must be open, in, out or close");
  if (!open.count(conn))
    throw BadRecording(at(no) + "connection " + std::to_string(conn) + " was never opened");
  if (dir == "close") {
    // Once closed, the same number may be opened again by a later line.
    open.erase(conn);
    return;
  }
  if (!j.contains("kind") || !j["kind"].is_string())
    throw BadRecording(at(no) + "a message without its kind");
  if (!j.contains("type") || !j["type"].is_number_integer() || j["type"].get<int64_t>() < 0 ||
      j["type"].get<int64_t>() > 255)
    throw BadRecording(at(no) + "a message without its type (0 to 255)");
  // An answer may come without its bytes because the live server makes its own; a request needs
  // them, either to be sent by a ghost or to be compared with the bot's.
  if (!j.contains("raw")) {
    if (dir == "in") throw BadRecording(at(no) + "a request without its raw bytes");
    return;
  }
  std::string bytes;
  if (!j["raw"].is_string() || !fromHex(j["raw"].get<std::string>(), bytes) || bytes.empty() ||
      bytes.size() > kMaxBody)
    throw BadRecording(at(no) + "\"raw\" is not the hex of a message body");
  // The first byte of a body is its type: with "type" 18, "raw" has to begin with 12, the hex of
  // 18.
  if (uint8_t(bytes[0]) != j["type"].get<int>())
    throw BadRecording(at(no) + "\"raw\" is of another type than \"type\"");
}

// A recorded session of another account, played without a socket.
class Ghost final : public Link {
 public:
  // A null world makes this a universe session. The ghost hands itself to the service by
  // reference, so it must keep its address; the Replayer holds it through a unique_ptr for that.
  Ghost(asio::io_context& io, int conn, Universe* u, World* w)
      : io_(io), universe_(u), world_(w), peer_("ghost:" + std::to_string(conn)) {
    if (world_)
      world_->connected(*this);
    else
      universe_->connected(*this);
  }
  void send(const std::string& frames) override { scan(frames); }
  // With no socket to wait for, the producer is run to its end at once. Its last call returns
  // false but may still have filled the buffer, hence the scan after the loop.
  void sendStream(std::function<bool(std::string&)> more) override {
    std::string out;
    try {
      while (more(out)) {
        scan(out);
        out.clear();
      }
      scan(out);
    } catch (const std::exception&) {
    }
  }
  void hold(bool held) override { held_ = held; }
  void upgrade(const std::string&) override { tls_ = Tls::On; }
  void close(const char*) override {
    // closed_ is set at once, so that the Replayer skips the ghost's remaining lines, but leave()
    // is posted: the service may be in the middle of a call on this ghost and should return from
    // it before it is told that the ghost left.
    if (closed_) return;
    closed_ = true;
    asio::post(io_, [this] { leave(); });
  }
  bool closed() const override { return closed_; }
  Tls tls() const override { return tls_; }
  const std::string& peer() const override { return peer_; }

  bool held() const { return held_; }
  const std::string& key() const { return key_; }
  // The body must not be empty: its first byte is the type and the reader gets the rest.
  // checkLine() has refused empty ones.
  void deliver(const std::string& body, const Log& log) {
    Reader r(body.data() + 1, body.size() - 1);
    uint8_t type = uint8_t(body[0]);
    guarded(log, peer_, type, [&] {
      if (world_)
        world_->message(*this, type, r);
      else
        universe_->message(*this, type, r);
    });
  }
  void leave() {
    // Both a recorded close and a close by the server lead here; the flag lets the service hear of
    // the departure once.
    if (left_) return;
    left_ = closed_ = true;
    if (world_)
      world_->left(*this);
    else
      universe_->left(*this);
  }

 private:
  // Keeps the session key of an enter answer, for the world login after it.
  void scan(const std::string& frames) {
    size_t pos = 0;
    while (frames.size() - pos >= 2) {
      // Each frame starts with its length as two bytes, high byte first: 01 02 gives 1 * 256 + 2 =
      // 258 bytes of body.
      size_t len = size_t(uint8_t(frames[pos])) << 8 | uint8_t(frames[pos + 1]);
      if (frames.size() - pos - 2 < len) break;
      const char* b = frames.data() + pos + 2;
      // 34 bytes are the type, a second byte that must be zero here, and the 32 bytes of the key.
      // A later answer of this form replaces the key.
      if (!world_ && len >= 34 && uint8_t(b[0]) == kEnter && b[1] == 0) key_.assign(b + 2, 32);
      pos += 2 + len;
    }
  }

  asio::io_context& io_;
  Universe* universe_;
  World* world_;
  std::string peer_, key_;
  Tls tls_ = Tls::Plain;
  bool held_ = false, closed_ = false, left_ = false;
};

// Paces the ghosts by the number of requests the bot has sent rather than by time alone, so a bot
// slower than the recorded one still meets their actions at the same point of its own session.
class Replayer {
 public:
  Replayer(asio::io_context& io, Server& server, const Recording& rec, const ReplayOptions& o)
      : io_(io), server_(server), opt_(o), log_(o.quiet), timer_(io) {
    // Collected in a pass of its own because a connection's first lines, such as its open, may not
    // name the account yet; the second pass needs the owner for those lines too.
    std::map<int, std::string> owner;  // connection -> account
    for (auto& l : rec.lines)
      if (l.contains("user")) owner[l["conn"].get<int>()] = l["user"].get<std::string>();
    // With no account chosen, every recorded account is under test, which leaves no events for
    // ghosts.
    if (o.as.empty())
      for (auto& kv : owner) test_.insert(kv.second);
    else
      test_.insert(o.as.begin(), o.as.end());
    size_t bot = 0;
    for (auto& l : rec.lines) {
      std::string dir = l["dir"];
      int conn = l["conn"];
      // Lines of a bot under test count once they name it, in the recording
      // and live alike.
      if (l.contains("user") && test_.count(l["user"].get<std::string>())) {
        if (dir == "in") {
          // The first request of the bots under test is the zero point of recorded time; pump()
          // lines it up with the first live one.
          if (expected_.empty() && bot == 0) recordedOrigin_ = l["t"].get<double>();
          expected_[streamOf(l)].push_back(&l);
          ++bot;
        }
        continue;
      }
      auto it = owner.find(conn);
      // A ghost's recorded answers are dropped, since the live server gives it new ones.
      // Connections that no line ties to an account are left out as well.
      if (it == owner.end() || test_.count(it->second) || dir == "out") continue;
      if (l["on"] == "world" && !server_.world(l["world"].get<std::string>()))
        throw BadRecording("the recording's world " + l["world"].get<std::string>() +
                           " is not in its state");
      // If the bots had sent 3 requests before this line, bot is 3 here and pump() holds the event
      // until botSent_ reaches 3.
      events_.push_back({&l, bot});
    }
    // The space ends the name in the prefix test, so that "ann" is not satisfied by the stream
    // "anna world".
    for (auto& name : test_)
      if (!std::any_of(expected_.begin(), expected_.end(),
                       [&](auto& kv) { return kv.first.rfind(name + " ", 0) == 0; }))
        throw BadRecording("the recording has no request of " + name);
    // Attached after the last check that can throw; otherwise the server could be left with a
    // pointer to a recorder destroyed along with the half-built Replayer.
    recorder_ = std::make_unique<Recorder>([this](const json& l) { live(l); });
    server_.record(recorder_.get());
    started_ = std::chrono::steady_clock::now();
  }

  // Runs once the replay has ended, after the server was told to stop.
  std::function<void()> onFinish;

  void start() { tick(); }
  // Interrupted: ends as a failure.
  void stop() { finish(kReplayFailed); }
  int status() const { return status_; }
  size_t recordedRequests() const {
    size_t n = 0;
    for (auto& kv : expected_) n += kv.second.size();
    return n;
  }

 private:
  struct Event {
    const json* line;
    size_t botBefore;  // requests of the bots under test recorded before it
  };

  // Requests are compared per account and kind of connection, so the order in which a bot
  // interleaves its universe and world requests makes no difference.
  static std::string streamOf(const json& l) {
    return l["user"].get<std::string>() + " " + l["on"].get<std::string>();
  }
  double liveMs() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_)
        .count();
  }

  // Polls every 2 ms for what no bot request announces: a recorded time coming due, a held ghost
  // released, a key arriving.
  void tick() {
    pump();
    if (done_) return;
    // The limit runs from the start of the replay, not from the last activity. A bot that was seen
    // still gets a verdict from its requests, so it can end as "same" if it sent them all and
    // merely stayed connected.
    if (liveMs() > opt_.timeoutSeconds * 1000) {
      if (!seenBot_) {
        std::fprintf(stderr, "zel-devserver: replay: no bot under test logged in within %g s\n",
                     opt_.timeoutSeconds);
        return finish(kReplayFailed);
      }
      std::fprintf(stderr, "zel-devserver: replay: the bot was still connected after %g s\n",
                   opt_.timeoutSeconds);
      return finish(-1);
    }
    timer_.expires_after(std::chrono::milliseconds(2));
    timer_.async_wait([this](const asio::error_code& ec) {
      if (!ec) tick();
    });
  }

  // Plays the ghosts' lines that are due, in recorded order.
  void pump() {
    bool recordedSpeed = opt_.speed == "recorded";
    while (!done_ && next_ < events_.size()) {
      const Event& e = events_[next_];
      // The first event that is not due holds back all those after it, which keeps the ghosts'
      // actions in recorded order across connections.
      if (e.botBefore > botSent_) return;
      double t = (*e.line)["t"];
      // With the recorded origin at 1000 ms and the live one at 4000 ms, an event recorded at 1500
      // ms waits until 4500 ms. Events up to the origin are not timed; later ones wait for the
      // bot's first request, as there is no live origin before it.
      if (recordedSpeed && t > recordedOrigin_ &&
          (!liveOriginSet_ || liveMs() < liveOrigin_ + (t - recordedOrigin_)))
        return;
      if (!apply(*e.line)) return;
      ++next_;
    }
  }

  // False when the line must wait (a login under way, a key not yet had).
  bool apply(const json& l) {
    int conn = l["conn"];
    std::string dir = l["dir"];
    if (dir == "open") {
      World* w = l["on"] == "world" ? server_.world(l["world"].get<std::string>()) : nullptr;
      ghosts_[conn] = std::make_unique<Ghost>(io_, conn, server_.universe(), w);
      return true;
    }
    auto it = ghosts_.find(conn);
    // The server may have closed the ghost earlier than in the recording. Its remaining lines
    // count as played, or they would block the queue for good.
    if (it == ghosts_.end() || it->second->closed()) return true;
    Ghost& g = *it->second;
    if (dir == "close") {
      g.leave();
      return true;
    }
    if (g.held()) return false;
    std::string body;
    fromHex(l["raw"].get<std::string>(), body);
    // A recorded world login carries the key from the recorded session in bytes 1 to 32, but the
    // live universe gives out its own. The ghost named by "via" holds that one, so it is put in
    // place; 33 bytes are the type and the key.
    if (l["on"] == "world" && uint8_t(body[0]) == kLogin && l.contains("via") &&
        body.size() >= 33) {
      auto u = ghosts_.find(l["via"].get<int>());
      if (u != ghosts_.end() && !u->second->key().empty()) {
        body.replace(1, 32, u->second->key());
      } else if (u != ghosts_.end() && !u->second->closed()) {
        // The enter answer comes once the universe has answered the login
        // before it; a key that never comes lets the login fail as it would.
        if (keyWait_ == 0) keyWait_ = liveMs();
        // keyWait_ is when the wait began, zero meaning none. One value is enough because a
        // waiting event stops the whole queue. After 5 seconds the recorded key is sent unchanged.
        if (liveMs() - keyWait_ < 5000) return false;
      }
      keyWait_ = 0;
    }
    g.deliver(body, log_);
    return true;
  }

  // A line of the live session, as the recorder would write it.
  void live(const json& l) {
    // Lines that do not name an account yet are skipped here just as the constructor skips them,
    // so both counts of requests start at the same place.
    if (done_ || !l.contains("user") || !test_.count(l["user"].get<std::string>())) return;
    int conn = l["conn"];
    std::string dir = l["dir"];
    if (dir == "close") {
      botConns_.erase(conn);
      // The replay ends when no connection of the accounts under test is left. It is posted
      // because finish() stops the server, and this call may come from within the closing of a
      // connection.
      if (botConns_.empty()) asio::post(io_, [this] { finish(-1); });
      return;
    }
    botConns_.insert(conn);
    seenBot_ = true;
    if (dir != "in") return;
    if (!liveOriginSet_) {
      liveOriginSet_ = true;
      liveOrigin_ = liveMs();
    }
    ++botSent_;
    std::string stream = streamOf(l);
    size_t& i = index_[stream];
    const auto& want = expected_[stream];
    // A request beyond the recorded ones has nothing to match and counts as a difference.
    const json* expected = i < want.size() ? want[i] : nullptr;
    // Raised before differ() is called, so the report counts from one: the request at index 0 is
    // request 1.
    ++i;
    ++compared_;
    if (!expected || (*expected)["kind"] != l["kind"] ||
        (*expected)["raw"] != l.value("raw", json()))
      differ(stream, i, expected, &l);
    // Posted so that the ghosts act after the call that reported this request has returned, not in
    // the middle of it.
    asio::post(io_, [this] { pump(); });
  }

  static json shown(const json* l) {
    if (!l) return nullptr;
    json j = {{"kind", (*l)["kind"]}};
    if (l->contains("fields"))
      j["fields"] = (*l)["fields"];
    else if (l->contains("raw"))
      j["raw"] = (*l)["raw"];
    return j;
  }

  void differ(const std::string& stream, size_t number, const json* want, const json* got) {
    // Later differences often follow from the first, so just that one is kept; the session itself
    // goes on.
    if (!difference_.is_null()) return;
    // Split at the last space, as an account name may contain spaces itself: "red fox world" gives
    // "red fox" and "world".
    std::string user = stream.substr(0, stream.rfind(' ')),
                on = stream.substr(stream.rfind(' ') + 1);
    difference_ = {{"account", user},         {"connection", on},
                   {"request", number},       {"time_ms", std::round(liveMs())},
                   {"expected", shown(want)}, {"got", shown(got)}};
    if (want) difference_["recorded_time_ms"] = (*want)["t"];
    auto describe = [](const json& j) {
      return j.is_null() ? std::string("nothing") : jsonLine(j);
    };
    std::fprintf(stderr,
                 "zel-devserver: replay: first difference: %s's request %zu on the %s connection "
                 "at %.0f ms: expected %s, got %s\n",
                 user.c_str(), number, on.c_str(), liveMs(),
                 describe(difference_["expected"]).c_str(), describe(difference_["got"]).c_str());
  }

  // status -1: decide from what was compared.
  void finish(int status) {
    if (done_) return;
    // Set before server_.stop() below, whose closing of connections may be reported to live() and
    // must not count any more. It also lets the first of timeout, departure and signal decide the
    // result.
    done_ = true;
    timer_.cancel();
    if (difference_.is_null() && status < 0) {
      // The bot left (or ran out of time) before sending all it sent in
      // the recording: the first request it left out is the difference.
      const json* first = nullptr;
      std::string stream;
      // Of the streams that stopped short, the one whose next request was recorded earliest is
      // reported: with a universe request left out at 900 ms and a world request at 700 ms, it is
      // the world request.
      for (auto& kv : expected_) {
        size_t i = index_[kv.first];
        if (i < kv.second.size() &&
            (!first || (*kv.second[i])["t"].get<double>() < (*first)["t"].get<double>())) {
          first = kv.second[i];
          stream = kv.first;
        }
      }
      if (first) differ(stream, index_[stream] + 1, first, nullptr);
    }
    // A status given by the caller wins even over a difference already found; the report still
    // shows that difference.
    status_ = status >= 0 ? status : difference_.is_null() ? kReplaySame : kReplayDiffers;
    json report = {{"format", "zel-replay-report"},
                   {"version", 1},
                   {"result", status_ == kReplaySame      ? "same"
                              : status_ == kReplayDiffers ? "differs"
                                                          : "failed"},
                   {"recorded_requests", recordedRequests()},
                   {"compared_requests", compared_},
                   {"first_difference", difference_}};
    if (status_ == kReplaySame)
      std::fprintf(stderr, "zel-devserver: replay: the bot's %zu requests are the recorded ones\n",
                   compared_);
    if (!opt_.report.empty()) {
      std::ofstream out(opt_.report, std::ios::trunc);
      out << jsonLine(report) << "\n";
      if (!out)
        std::fprintf(stderr, "zel-devserver: replay: cannot write %s\n", opt_.report.c_str());
    }
    server_.stop();
    if (onFinish) onFinish();
  }

  asio::io_context& io_;
  Server& server_;
  const ReplayOptions& opt_;
  Log log_;
  asio::steady_timer timer_;
  std::unique_ptr<Recorder> recorder_;
  std::set<std::string> test_;
  std::map<std::string, std::vector<const json*>> expected_;  // "account universe|world"
  std::map<std::string, size_t> index_;
  std::vector<Event> events_;
  size_t next_ = 0;
  std::map<int, std::unique_ptr<Ghost>> ghosts_;
  std::set<int> botConns_;
  bool seenBot_ = false, liveOriginSet_ = false, done_ = false;
  size_t botSent_ = 0, compared_ = 0;
  double recordedOrigin_ = 0, liveOrigin_ = 0, keyWait_ = 0;
  std::chrono::steady_clock::time_point started_;
  json difference_;
  // Stays a failure unless finish() sets it, should the event loop end by itself.
  int status_ = kReplayFailed;
};

}  // namespace

Recording loadRecording(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw BadRecording("cannot read " + path);
  Recording r;
  std::string text;
  size_t no = 0;
  double lastT = 0;
  std::set<int> open;
  while (std::getline(in, text)) {
    ++no;
    json j = json::parse(text, nullptr, false);
    // Parsing without exceptions yields a discarded value on bad text. If nothing follows the bad
    // line, the file was probably cut off while being written.
    if (j.is_discarded())
      throw BadRecording(at(no) + "not JSON" +
                         (in.peek() == EOF ? " (the file may be cut short)" : ""));
    if (no == 1) {
      checkHeader(j);
      r.header = std::move(j);
      continue;
    }
    checkLine(j, no, lastT, open);
    r.lines.push_back(std::move(j));
  }
  if (no == 0) throw BadRecording(path + " is empty: a recording starts with its header line");
  if (r.lines.empty()) throw BadRecording(path + " holds no session, only its header");
  return r;
}

int replay(const ReplayOptions& o) {
  Recording rec;
  json seedState;
  try {
    rec = loadRecording(o.file);
    seedState = rec.header["seed"];
    if (seedState.contains("worlds") && seedState["worlds"].is_array())
      for (auto& w : seedState["worlds"])
        if (w.is_object()) w["port"] = 0;  // free ports: the recorded ones may be taken
  } catch (const BadRecording& e) {
    logLine(std::string("replay: ") + o.file + ": " + e.what());
    return kReplayBadInput;
  }
  Options opt;
  opt.listenAddress = o.listen.empty() ? opt.listenAddress : o.listen;
  opt.universePort = static_cast<uint16_t>(o.universePort);
  opt.pkiDir = o.pkiDir.empty() ? ".deps/pki" : o.pkiDir;
  opt.quiet = o.quiet;
  opt.anyPassword = true;
  if (rec.header.contains("tls_world_host") && rec.header["tls_world_host"].is_string())
    opt.tlsWorldHost = rec.header["tls_world_host"];
  Store store(":memory:");
  try {
    seed(store, seedState, kFastIterations, [](const std::string&) {});
  } catch (const std::exception& e) {
    logLine(std::string("replay: ") + o.file +
            ": line 1: the seeded state is unusable: " + e.what());
    return kReplayBadInput;
  }
  // Without this, writing to a socket the bot has already closed could end the process with a
  // signal instead of returning an error.
  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context io;
  SystemClock clock;
  // Declared before the server, so that the ghosts outlive the services
  // that hold on to them.
  std::unique_ptr<Replayer> replayer;
  Server server(io, store, opt, clock);
  // Has to come before the Replayer is built, whose constructor looks up the recorded worlds that
  // start() creates.
  server.start();
  try {
    replayer = std::make_unique<Replayer>(io, server, rec, o);
  } catch (const BadRecording& e) {
    logLine(std::string("replay: ") + o.file + ": " + e.what());
    return kReplayBadInput;
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code& ec, int) {
    if (!ec) replayer->stop();
  });
  // The pending signal wait counts as work, so io.run() would not return until it is cancelled.
  replayer->onFinish = [&] { signals.cancel(); };
  if (!o.readyFile.empty()) writeReadyFile(o.readyFile, server, opt.listenAddress, nullptr);
  std::string line = "listening universe " + std::to_string(server.universePort());
  for (auto& w : server.worldPorts())
    line += " world " + w.name + " " + std::to_string(w.port) + (w.tls ? " tls" : " plain");
  std::printf("%s\n", line.c_str());
  // Output to a pipe is buffered in blocks; a parent process waiting for this line to learn the
  // ports would not see it without the flush.
  std::fflush(stdout);
  replayer->start();
  io.run();
  return replayer->status();
}

}  // namespace zeldev
