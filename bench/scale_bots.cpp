// SPDX-License-Identifier: Apache-2.0
// Thousands of bots in one process on one shared epoll loop, against a running
// development server: each connects, logs in and enters a world with a
// bounded number of logins in flight, gives up its universe connection, then
// moves once a second for the given time. Prints memory per bot, CPU time per
// message, message rates and the failures by stage, and exits non-zero when
// any bot failed. Run it through scripts/bench-scale.sh, which starts a server
// with the accounts and a world with a visibility radius.
//
// Each bot also keeps the set of avatars it has been told of: an avatar
// message that does not fit it (a change or leave of one never added, a
// second add), or a final set that differs from the bots within the radius
// of its last position, counts as a fault.
//
// With --restart every bot turns the reconnection policy on before it logs
// in; after the movement window the server is killed (--server-pid) and
// started again by --restart-script, and the run reports how long until
// every bot was back in its world, how the returns spread over the seconds,
// and the bots that did not come back.
//
//   zel_scale_bots --port P [--bots 10000] [--seconds 60] [--world Arena]
//                  [--worlds 1] [--in-flight 64] [--spacing 10] [--jitter 2]
//                  [--radius 15] [--stage-timeout 60] [--server-pid PID]
//                  [--restart --restart-script FILE [--first-delay-ms 8000]
//                   [--longest-delay-ms 30000] [--back-within 180]]
//                  [--timeline FILE]
//
// On a terminal it shows its progress on standard error (bots in, failures,
// elapsed); elsewhere it prints only the table. --timeline writes one line a
// second (elapsed s, bots in world, avatar messages received and moves sent
// in that second, resident MB) for bench-scale.sh's plot.
//
// With --worlds N (more than 1) the bots are dealt out in N equal blocks to
// the worlds named Arena1 ... ArenaN (after --world), each block on a lattice
// of its own: one world port takes at most the ephemeral ports of loopback.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "zel.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Stage { Waiting, Connect, Login, Enter, InWorld, Failed, Lost };

const char* stageName(Stage s) {
  switch (s) {
    case Stage::Connect: return "connect";
    case Stage::Login: return "login";
    case Stage::Enter: return "enter";
    case Stage::Lost: return "disconnected in world";
    default: return "other";
  }
}

struct Run;

struct Bot {
  Run* run = nullptr;
  zel_instance instance = nullptr;
  int index = 0;
  int world = 0;  // index into Run::worlds
  int place = 0;  // position in its world's lattice
  Stage stage = Stage::Waiting;
  Clock::time_point since;  // when the current stage began
  bool back = false;        // restored after the restart
  double homeX = 0, homeZ = 0;
  float lastX = 0, lastZ = 0;  // as sent, narrowed like the server keeps them
  int session = 0;
  std::vector<int> sees;  // sessions of the avatars this bot has been told of
};

struct Counts {
  long added = 0, changed = 0, deleted = 0;
  long total() const { return added + changed + deleted; }
};

struct Run {
  std::vector<std::string> worlds;
  std::vector<int> firstOfWorld;  // index of each world's first bot, then the count
  std::string password = "bot-pw";
  std::vector<Bot> bots;
  int inFlight = 0;
  int inWorld = 0;
  std::map<std::pair<Stage, int>, int> failures;             // (stage, reason code) -> bots
  std::map<std::pair<Stage, int>, std::string> firstDetail;  // its first zel_error_detail
  Counts all;                                                // every avatar event
  Counts during;                                             // avatar events of the movement window
  bool moving = false;
  long misfits = 0;  // avatar messages that contradict what the bot was told before
  // The restart: losses are the policy's to repair, not failures.
  bool restarting = false;
  Clock::time_point restartedAt;
  int back = 0, gaveUp = 0;
  long attempts = 0;
  std::map<long, int> backPerSecond;  // seconds after the kill -> bots restored
};

Bot& botOf(zel_instance i) { return *static_cast<Bot*>(zel_user_data(i)); }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string nameOf(const Bot& b) { return "bot" + std::to_string(b.index); }

void enterStage(Bot& b, Stage s) {
  b.stage = s;
  b.since = Clock::now();
}

// Records the failure once and lets go of the bot's connections, so that a
// failed bot holds no descriptors.
void fail(Bot& b, Stage stage, int reason) {
  if (b.stage == Stage::Failed || b.stage == Stage::Lost) return;
  Run& run = *b.run;
  if (b.stage == Stage::InWorld) {
    run.inWorld--;
  } else if (b.stage != Stage::Waiting) {
    run.inFlight--;
  }
  if (run.failures[{stage, reason}]++ == 0) {
    run.firstDetail[{stage, reason}] = zel_error_detail(b.instance);
  }
  enterStage(b, stage == Stage::Lost ? Stage::Lost : Stage::Failed);
  zel_disconnect_universe(b.instance);
  zel_leave(b.instance);
}

void onConnect(zel_instance i, int rc, int) {
  Bot& b = botOf(i);
  if (b.stage != Stage::Connect) return;
  if (rc != ZEL_RC_SUCCESS) return fail(b, Stage::Connect, rc);
  enterStage(b, Stage::Login);
  const std::string name = nameOf(b);
  rc = zel_login(i, name.c_str(), b.run->password.c_str(), name.c_str());
  if (rc != ZEL_RC_SUCCESS) fail(b, Stage::Login, rc);
}

void onLogin(zel_instance i, int rc, int) {
  Bot& b = botOf(i);
  if (b.stage != Stage::Login) return;
  if (rc != ZEL_RC_SUCCESS) return fail(b, Stage::Login, rc);
  enterStage(b, Stage::Enter);
  rc = zel_enter(i, b.run->worlds[static_cast<std::size_t>(b.world)].c_str());
  if (rc != ZEL_RC_SUCCESS) fail(b, Stage::Enter, rc);
}

int sendPosition(Bot& b, double x, double z, double yaw) {
  b.lastX = static_cast<float>(x);
  b.lastZ = static_cast<float>(z);
  zel_double_set(b.instance, ZEL_MY_X, x);
  zel_double_set(b.instance, ZEL_MY_Y, 0);
  zel_double_set(b.instance, ZEL_MY_Z, z);
  zel_double_set(b.instance, ZEL_MY_YAW, yaw);
  return zel_state_change(b.instance);
}

void onEnter(zel_instance i, int rc, int) {
  Bot& b = botOf(i);
  if (b.stage != Stage::Enter) return;
  if (rc != ZEL_RC_SUCCESS) return fail(b, Stage::Enter, rc);
  // Living in the world needs no universe: its descriptor is better spent
  // on the next bot.
  zel_disconnect_universe(i);
  b.run->inFlight--;
  b.run->inWorld++;
  enterStage(b, Stage::InWorld);
  b.session = zel_int(i, ZEL_MY_SESSION);
  // Off the entry point at once, so newcomers meet only their own neighbours.
  sendPosition(b, b.homeX, b.homeZ, 0);
}

void onReconnect(zel_instance i, const zel_reconnect_report* r) {
  Bot& b = botOf(i);
  Run& run = *b.run;
  if (!run.restarting) return;
  if (r->what == ZEL_RECONNECT_WAITING) {
    run.attempts++;
  } else if (r->what == ZEL_RECONNECT_RESTORED && !b.back) {
    b.back = true;
    run.back++;
    run.backPerSecond[static_cast<long>(seconds(Clock::now() - run.restartedAt))]++;
  } else if (r->what == ZEL_RECONNECT_GAVE_UP) {
    run.gaveUp++;
    std::fprintf(stderr, "bot %d gave up: %s\n", b.index, r->detail);
  }
}

void onUniverseLost(zel_instance i, zel_event_t) {
  Bot& b = botOf(i);
  if (b.run->restarting) return;
  if (b.stage == Stage::Connect || b.stage == Stage::Login || b.stage == Stage::Enter)
    fail(b, b.stage, zel_int(i, ZEL_DISCONNECT_ERROR_CODE));
}

void onWorldLost(zel_instance i, zel_event_t) {
  Bot& b = botOf(i);
  if (b.run->restarting) return;
  if (b.stage == Stage::InWorld)
    fail(b, Stage::Lost, zel_int(i, ZEL_DISCONNECT_ERROR_CODE));
  else if (b.stage == Stage::Enter)
    fail(b, Stage::Enter, zel_int(i, ZEL_DISCONNECT_ERROR_CODE));
}

// Counts the message and checks it against what the bot knows: +1 adds the
// avatar, 0 needs it known, -1 removes it.
void count(zel_instance i, long Counts::*field, int effect) {
  Bot& b = botOf(i);
  Run& run = *b.run;
  run.all.*field += 1;
  if (run.moving) run.during.*field += 1;
  const int session = zel_int(i, ZEL_AVATAR_SESSION);
  auto at = std::find(b.sees.begin(), b.sees.end(), session);
  const bool known = at != b.sees.end();
  if (known == (effect > 0)) run.misfits++;
  if (effect > 0 && !known) b.sees.push_back(session);
  if (effect < 0 && known) {
    *at = b.sees.back();
    b.sees.pop_back();
  }
}
void onAdd(zel_instance i, zel_event_t) { count(i, &Counts::added, 1); }
void onChange(zel_instance i, zel_event_t) { count(i, &Counts::changed, 0); }
void onDelete(zel_instance i, zel_event_t) { count(i, &Counts::deleted, -1); }

// Bots whose final sets differ from the bots within the radius of their
// last positions in the same world (both as the server compares them).
long visibilityMismatches(const Run& run, int side, double spacing, double jitter, double radius) {
  const int reach = static_cast<int>(std::ceil((radius + 2 * jitter) / spacing));
  long wrong = 0;
  for (const Bot& b : run.bots) {
    if (b.stage != Stage::InWorld) continue;
    const int first = run.firstOfWorld[static_cast<std::size_t>(b.world)];
    const int count = run.firstOfWorld[static_cast<std::size_t>(b.world) + 1] - first;
    std::vector<int> expected;
    const int col = b.place % side, row = b.place / side;
    for (int dr = -reach; dr <= reach; ++dr) {
      for (int dc = -reach; dc <= reach; ++dc) {
        const int c = col + dc, r = row + dr, n = r * side + c;
        if (c < 0 || c >= side || r < 0 || n >= count || n == b.place) continue;
        const Bot& o = run.bots[static_cast<std::size_t>(first + n)];
        if (o.stage != Stage::InWorld) continue;
        const double ex = double(o.lastX) - b.lastX, ez = double(o.lastZ) - b.lastZ;
        if (ex * ex + ez * ez <= radius * radius) expected.push_back(o.session);
      }
    }
    std::vector<int> seen = b.sees;
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    if (seen != expected) wrong++;
  }
  return wrong;
}

// Kilobytes from /proc/PID/status ("self" for this process); -1 if unreadable.
double statusKb(const std::string& pid, const char* key) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') {
      return std::atof(line.c_str() + n + 1);
    }
  }
  return -1;
}

// Bytes the allocator has handed out and not had back, touched or not: what
// RSS grows to once every page of every buffer has been written.
double heapKb() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / 1024;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(u.ru_utime) + s(u.ru_stime);
}

// User plus system time of another process, from /proc/PID/stat; -1 if unreadable.
double processCpuSeconds(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  std::vector<std::string> fields;
  std::size_t pos = close + 2;
  while (pos < stat.size() && fields.size() < 13) {
    const std::size_t end = stat.find(' ', pos);
    fields.push_back(stat.substr(pos, end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  if (fields.size() < 13) return -1;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / tick;
}

// Seconds the process's main thread spent ready to run but waiting for a
// CPU, from /proc/PID/schedstat: a side that falls behind because the
// machine is busy with other work shows it here. -1 if unreadable.
double runQueueSeconds(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/schedstat");
  double running = 0, waiting = -1e9;
  if (!(in >> running >> waiting)) return -1;
  return waiting / 1e9;
}

void raiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

std::string kb(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f KB", v);
  return buf;
}

}  // namespace

// Once a second: the progress line on a terminal, and the timeline's line.
class Progress {
 public:
  Progress(const Run& run, const std::string& timeline)
      : run_(run), start_(Clock::now()), last_(start_), terminal_(isatty(STDERR_FILENO) == 1) {
    if (!timeline.empty()) {
      out_ = std::fopen(timeline.c_str(), "w");
      if (out_ == nullptr) std::fprintf(stderr, "cannot write %s\n", timeline.c_str());
    }
  }
  ~Progress() { finish(); }
  // Before the table: ends the progress line and the timeline.
  void finish() {
    if (terminal_ && drawn_) std::fputs("\n", stderr);
    drawn_ = false;
    if (out_ != nullptr) std::fclose(out_);
    out_ = nullptr;
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void tick(long sent, const char* phase) {
    const auto now = Clock::now();
    if (now - last_ < std::chrono::seconds(1)) return;
    const double step = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const long received = run_.all.total();
    if (out_ != nullptr) {
      std::fprintf(out_, "%.1f %d %.0f %.0f %.1f\n", elapsed, run_.inWorld,
                   static_cast<double>(received - received_) / step,
                   static_cast<double>(sent - sent_) / step, residentKb() / 1024);
      std::fflush(out_);
    }
    received_ = received;
    sent_ = sent;
    if (!terminal_) return;
    int failed = 0;
    for (const auto& f : run_.failures) failed += f.second;
    std::fprintf(stderr, "\r%-9s bots in %d of %zu, failures %d, elapsed %.0f s   ", phase,
                 run_.inWorld, run_.bots.size(), failed, elapsed);
    drawn_ = true;
  }

 private:
  static double residentKb() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024;
  }

  const Run& run_;
  Clock::time_point start_, last_;
  bool terminal_;
  bool drawn_ = false;
  std::FILE* out_ = nullptr;
  long received_ = 0, sent_ = 0;
};

int main(int argc, char** argv) {
  int port = 6670;
  int count = 10000;
  int duration = 60;
  int maxInFlight = 64;
  int stageTimeout = 60;
  double spacing = 10;
  double jitter = 2;
  double radius = 15;
  std::string serverPid;
  bool restart = false;
  std::string restartScript;
  int firstDelayMs = 8000;
  int longestDelayMs = 30000;
  int backWithin = 180;
  Run run;
  std::string world = "Arena";
  int worlds = 1;
  CLI::App app{"many bots on one shared epoll loop, moving once a second"};
  app.add_option("--port", port, "universe port")->check(CLI::Range(1, 65535));
  app.add_option("--bots", count, "bots");
  app.add_option("--seconds", duration, "length of the movement window");
  app.add_option("--world", world, "world to enter (the name's stem with --worlds)");
  app.add_option("--worlds", worlds, "worlds to spread the bots over")->check(CLI::PositiveNumber);
  app.add_option("--password", run.password, "password of every bot account");
  app.add_option("--in-flight", maxInFlight, "logins and enters under way at once")
      ->check(CLI::PositiveNumber);
  app.add_option("--spacing", spacing, "units between neighbouring bots");
  app.add_option("--jitter", jitter, "largest random step of a move");
  app.add_option("--radius", radius, "the world's visibility radius");
  app.add_option("--stage-timeout", stageTimeout, "seconds a stage may take");
  app.add_option("--server-pid", serverPid, "the server's process, for its memory");
  app.add_flag("--restart", restart,
               "kill the server after the window, restart it, time the returns");
  app.add_option("--restart-script", restartScript, "starts the server again on the same port");
  app.add_option("--first-delay-ms", firstDelayMs, "the reconnection's first delay ceiling");
  app.add_option("--longest-delay-ms", longestDelayMs, "its longest delay ceiling");
  app.add_option("--back-within", backWithin, "seconds the bots have to come back");
  std::string timeline;
  app.add_option("--timeline", timeline, "file for one line a second, for a plot");
  CLI11_PARSE(app, argc, argv);
  if (restart && (restartScript.empty() || serverPid.empty())) {
    std::fprintf(stderr, "--restart needs --restart-script and --server-pid\n");
    return 2;
  }
  if (count < 1 || duration < 0 || worlds > count) {
    std::fprintf(stderr,
                 "--bots must be 1 or more, --seconds 0 or more, --worlds at most --bots\n");
    return 2;
  }
  for (int w = 0; w < worlds; ++w) {
    run.worlds.push_back(worlds == 1 ? world : world + std::to_string(w + 1));
    run.firstOfWorld.push_back(static_cast<int>(static_cast<long>(count) * w / worlds));
  }
  run.firstOfWorld.push_back(count);
  raiseDescriptorLimit();
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  zel_init(ZEL_VERSION);
  zel_net_config net{};
  if (zel_net_epoll_init(&net) != ZEL_RC_SUCCESS) {
    std::fprintf(stderr, "the epoll back end cannot be set up\n");
    return 2;
  }
  std::mt19937 random(12345);
  std::uniform_real_distribution<double> wobble(-jitter, jitter);
  std::uniform_real_distribution<double> heading(0, 360);

  // A square lattice per world, well away from the entry point at the origin.
  const int largest = (count + worlds - 1) / worlds;
  const int side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(largest))));
  const double offset = 4 * spacing;
  const double rssBefore = statusKb("self", "VmRSS");
  const double heapBefore = heapKb();
  const double serverRssBefore = serverPid.empty() ? -1 : statusKb(serverPid, "VmRSS");

  run.bots.resize(static_cast<std::size_t>(count));
  for (int n = 0; n < count; ++n) {
    Bot& b = run.bots[static_cast<std::size_t>(n)];
    b.run = &run;
    b.index = n;
    while (n >= run.firstOfWorld[static_cast<std::size_t>(b.world) + 1]) b.world++;
    b.place = n - run.firstOfWorld[static_cast<std::size_t>(b.world)];
    b.homeX = offset + (b.place % side) * spacing;
    b.homeZ = offset + (b.place / side) * spacing;
    b.instance = zel_create(&net);
    if (!b.instance) {
      std::fprintf(stderr, "zel_create failed at bot %d\n", n);
      return 2;
    }
    zel_user_data_set(b.instance, &b);
    zel_string_set(b.instance, ZEL_APPLICATION_NAME, "scale-bots");
    zel_callback_set(b.instance, ZEL_CALLBACK_CONNECT_UNIVERSE, onConnect);
    zel_callback_set(b.instance, ZEL_CALLBACK_LOGIN, onLogin);
    zel_callback_set(b.instance, ZEL_CALLBACK_ENTER, onEnter);
    zel_event_set(b.instance, ZEL_EVENT_UNIVERSE_DISCONNECT, onUniverseLost);
    zel_event_set(b.instance, ZEL_EVENT_WORLD_DISCONNECT, onWorldLost);
    zel_event_set(b.instance, ZEL_EVENT_AVATAR_ADD, onAdd);
    zel_event_set(b.instance, ZEL_EVENT_AVATAR_CHANGE, onChange);
    zel_event_set(b.instance, ZEL_EVENT_AVATAR_DELETE, onDelete);
    // On before the login, which it must repeat.
    if (restart &&
        zel_reconnect_set(b.instance, firstDelayMs, longestDelayMs, 0, onReconnect) != 0) {
      std::fprintf(stderr, "zel_reconnect_set refused the delays\n");
      return 2;
    }
  }
  // Any instance of the shared table drives them all.
  zel_instance loop = run.bots[0].instance;
  const double rssCreated = statusKb("self", "VmRSS");
  const double heapCreated = heapKb();
  Progress progress(run, timeline);

  // Connect, log in and enter with a bounded number in flight.
  const auto start = Clock::now();
  std::size_t next = 0;
  auto lastCheck = start;
  while (true) {
    while (next < run.bots.size() && run.inFlight < maxInFlight) {
      Bot& b = run.bots[next++];
      enterStage(b, Stage::Connect);
      run.inFlight++;
      const int rc = zel_connect_universe(b.instance, "127.0.0.1", port);
      if (rc != ZEL_RC_SUCCESS) fail(b, Stage::Connect, rc);
    }
    if (next == run.bots.size() && run.inFlight == 0) break;
    if (zel_wait(loop, 10) != ZEL_RC_SUCCESS) {
      std::fprintf(stderr, "zel_wait failed\n");
      return 2;
    }
    progress.tick(0, "entering");
    const auto now = Clock::now();
    if (now - lastCheck >= std::chrono::seconds(1)) {
      lastCheck = now;
      for (Bot& b : run.bots) {
        const bool pending =
            b.stage == Stage::Connect || b.stage == Stage::Login || b.stage == Stage::Enter;
        if (pending && now - b.since > std::chrono::seconds(stageTimeout))
          fail(b, b.stage, ZEL_RC_TIMEOUT);
      }
    }
  }
  const auto allIn = Clock::now();
  const int entered = run.inWorld;
  // Let the placement moves settle before measuring.
  const auto settle = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < settle) {
    zel_wait(loop, 10);
    progress.tick(0, "settling");
  }
  const double rssIn = statusKb("self", "VmRSS");
  const double heapIn = heapKb();
  const double serverRssIn = serverPid.empty() ? -1 : statusKb(serverPid, "VmRSS");

  // Every bot moves once a second, spread evenly over the second.
  const double cpuStart = cpuSeconds();
  const double serverCpuStart = serverPid.empty() ? -1 : processCpuSeconds(serverPid);
  const double queuedStart = runQueueSeconds("self");
  const double serverQueuedStart = serverPid.empty() ? -1 : runQueueSeconds(serverPid);
  const auto walkStart = Clock::now();
  const long totalMoves = static_cast<long>(count) * duration;
  long scheduled = 0, sent = 0, refused = 0;
  run.moving = true;
  while (scheduled < totalMoves) {
    const double elapsed = seconds(Clock::now() - walkStart);
    const long due = std::min(totalMoves, static_cast<long>(elapsed * count));
    for (; scheduled < due; ++scheduled) {
      Bot& b = run.bots[static_cast<std::size_t>(scheduled % count)];
      if (b.stage != Stage::InWorld) continue;
      // A refusal means the world connection is gone; its event counts it.
      if (sendPosition(b, b.homeX + wobble(random), b.homeZ + wobble(random), heading(random)) ==
          ZEL_RC_SUCCESS)
        sent++;
      else
        refused++;
    }
    zel_wait(loop, 1);
    progress.tick(sent, "moving");
  }
  const auto walkEnd = Clock::now();
  run.moving = false;
  // What the window's moves caused and has not arrived yet, until two quiet
  // seconds (at most two minutes): a client or server that falls behind shows here.
  const long receivedBefore = run.all.total();
  auto lastEvent = Clock::now();
  long lastTotal = receivedBefore;
  while (Clock::now() - lastEvent < std::chrono::seconds(2) &&
         Clock::now() - walkEnd < std::chrono::seconds(120)) {
    zel_wait(loop, 10);
    progress.tick(sent, "draining");
    if (run.all.total() != lastTotal) {
      lastTotal = run.all.total();
      lastEvent = Clock::now();
    }
  }
  progress.finish();
  const long late = run.all.total() - receivedBefore;
  const double drained = seconds(lastEvent - walkEnd);
  const double cpuUsed = cpuSeconds() - cpuStart;
  const double queued = runQueueSeconds("self") - queuedStart;
  const double serverQueued =
      serverPid.empty() ? -1 : runQueueSeconds(serverPid) - serverQueuedStart;
  const double serverCpuUsed =
      serverPid.empty() ? -1 : processCpuSeconds(serverPid) - serverCpuStart;
  const double rssAfter = statusKb("self", "VmRSS");
  const double rssPeak = statusKb("self", "VmHWM");
  const double serverRssAfter = serverPid.empty() ? -1 : statusKb(serverPid, "VmRSS");
  const int stillIn = run.inWorld;

  const double walked = seconds(walkEnd - walkStart);
  const long received = run.during.total();
  const long messages = sent + received + late;
  const auto d = [](long v) { return static_cast<double>(v); };
  const long mismatches = visibilityMismatches(run, side, spacing, jitter, radius);
  const double perBot = 1.0 / count;
  std::printf("\n%-34s %d of %d\n", "bots in world", entered, count);
  std::printf("%-34s %d\n", "  still in after the movement", stillIn);
  std::printf("%-34s %.1f s (%.0f bots/s, %d in flight, descriptor limit %ld)\n",
              "time to get all in", seconds(allIn - start), entered / seconds(allIn - start),
              maxInFlight, static_cast<long>(files.rlim_cur));
  std::printf("%-34s %s\n", "memory per bot, all in world",
              kb((rssIn - rssBefore) * perBot).c_str());
  std::printf("%-34s %s\n", "memory per bot, after movement",
              kb((rssAfter - rssBefore) * perBot).c_str());
  std::printf("%-34s %s\n", "memory per bot, peak", kb((rssPeak - rssBefore) * perBot).c_str());
  std::printf("%-34s %s (all in world; RSS grows towards it as buffers fill)\n",
              "heap allocated per bot", kb((heapIn - heapBefore) * perBot).c_str());
  std::printf("%-34s %s RSS, %s heap (instances created, not connected)\n",
              "memory per bot, created", kb((rssCreated - rssBefore) * perBot).c_str(),
              kb((heapCreated - heapBefore) * perBot).c_str());
  std::printf("%-34s %.1f MB before the bots, %.1f MB peak\n", "process RSS", rssBefore / 1024.0,
              rssPeak / 1024.0);
  std::printf("%-34s %.1f s\n", "movement window", walked);
  std::printf("%-34s %ld (%.0f/s)\n", "moves sent", sent, d(sent) / walked);
  std::printf("%-34s %ld (%.0f/s; %.1f per bot per second)\n", "avatar messages received", received,
              d(received) / walked, d(received) / walked / std::max(1, entered));
  std::printf("%-34s add %ld, change %ld, delete %ld\n", "  of which", run.during.added,
              run.during.changed, run.during.deleted);
  std::printf("%-34s %ld, the last %.1f s after it\n", "received after the window", late, drained);
  std::printf("%-34s %.2f us (%.2f s user+sys, window and after, over %ld messages)\n",
              "CPU per message, client", messages ? cpuUsed / d(messages) * 1e6 : 0.0, cpuUsed,
              messages);
  std::printf("%-34s %.1f s of %.1f s (ready to run, every CPU busy)\n",
              "waiting for a CPU, client", queued, walked + drained);
  if (!serverPid.empty()) {
    std::printf("%-34s %.1f s\n", "waiting for a CPU, server", serverQueued);
    std::printf("%-34s %s in world, %s after movement\n", "server memory per bot",
                kb((serverRssIn - serverRssBefore) * perBot).c_str(),
                kb((serverRssAfter - serverRssBefore) * perBot).c_str());
    std::printf("%-34s %.2f us (%.2f s over the same messages)\n", "CPU per message, server",
                messages ? serverCpuUsed / d(messages) * 1e6 : 0.0, serverCpuUsed);
  }
  int failed = 0;
  for (const auto& f : run.failures) failed += f.second;
  std::printf("%-34s %d\n", "failures", failed);
  for (const auto& f : run.failures) {
    char what[64];
    std::snprintf(what, sizeof what, "  %s, reason %d", stageName(f.first.first), f.first.second);
    std::printf("%-34s %d (%s; the first: %s)\n", what, f.second, zel_result_text(f.first.second),
                run.firstDetail[f.first].c_str());
  }
  if (refused) std::printf("%-34s %ld\n", "moves refused", refused);
  // Bots placed as neighbours that hear nothing of each other are a fault too.
  const bool silent = entered > 1 && sent > 0 && received == 0;
  if (silent) std::printf("no avatar messages reached any bot\n");
  std::printf("%-34s %ld\n", "avatar messages out of order", run.misfits);
  std::printf("%-34s %ld (of %d bots in world)\n", "bots seeing the wrong avatars", mismatches,
              stillIn);

  int notBack = 0;
  if (restart) {
    // Killed, not stopped: no connection is closed in order, as in a crash.
    run.restarting = true;
    run.restartedAt = Clock::now();
    kill(std::atoi(serverPid.c_str()), SIGKILL);
    if (std::system(("bash '" + restartScript + "' &").c_str()) != 0) {
      std::fprintf(stderr, "the restart script could not be started\n");
    }
    const auto limit = run.restartedAt + std::chrono::seconds(backWithin);
    while (run.back + run.gaveUp < stillIn && Clock::now() < limit) zel_wait(loop, 10);
    const double took = seconds(Clock::now() - run.restartedAt);
    notBack = stillIn - run.back;
    int peak = 0;
    long peakSecond = 0;
    for (const auto& s : run.backPerSecond) {
      if (s.second > peak) peak = s.second, peakSecond = s.first;
    }
    std::printf("\n%-34s %d of %d (%d gave up)\n", "back in world after the restart", run.back,
                stillIn, run.gaveUp);
    std::printf("%-34s %.1f s after the kill\n", "time until all were back", took);
    std::printf("%-34s %d in second %ld (%.1f%% of the bots)\n", "most returns in one second", peak,
                peakSecond, 100.0 * peak / std::max(1, stillIn));
    std::printf("%-34s %ld (%.2f per bot)\n", "attempts announced", run.attempts,
                static_cast<double>(run.attempts) / std::max(1, stillIn));
    std::printf("%-34s", "returns per second");
    for (const auto& s : run.backPerSecond) std::printf(" %ld:%d", s.first, s.second);
    std::printf("\n");
  }

  for (Bot& b : run.bots) zel_destroy(b.instance);
  zel_net_epoll_destroy(&net);
  const bool ok = failed == 0 && entered == count && stillIn == count && !silent &&
                  run.misfits == 0 && mismatches == 0 && notBack == 0;
  return ok ? 0 : 1;
}
