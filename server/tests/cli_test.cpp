// SPDX-License-Identifier: Apache-2.0
// The program as tests and bot authors run it: sub-commands, the listening
// line, the ready file and a clean stop on SIGTERM.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support.hpp"

using namespace zeldev;
using namespace zeldev::test;

namespace {

// Owns a child process and the read end of its output. A pid of -1 means there is nothing left to
// kill or reap.
struct Process {
  pid_t pid = -1;
  FILE* out = nullptr;
  ~Process() {
    // Reached with a live child when a failed assertion leaves the test early. The guard matters
    // because kill with -1 would signal every process it may.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out) fclose(out);
  }
  // Returns the exit code, or -1 when the signal itself killed the child, so an expected 0 proves
  // that the program handled the signal and ended by itself.
  int stop(int sig) {
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// Returns void because the ASSERT macros can only be used in such functions. The results are left
// in p.
void start(Process& p, std::vector<std::string> args) {
  int fds[2] = {};
  ASSERT_EQ(pipe(fds), 0);
  p.pid = fork();
  if (p.pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    // argv points into bin and args, which both live until execv replaces the process. The list
    // must end with a null pointer.
    std::vector<char*> argv;
    std::string bin = ZEL_DEVSERVER_BINARY;
    argv.push_back(bin.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output that the
    // child copied from the test process.
    _exit(127);
  }
  // If the parent kept the write end open, fgets would wait forever, instead of seeing the end of
  // the output, when the child dies without printing.
  close(fds[1]);
  p.out = fdopen(fds[0], "r");
}

// For commands that end by themselves; their output is not read. Clearing pid after the wait keeps
// the destructor from signalling a number the system may have reused.
int run(std::vector<std::string> args) {
  Process p;
  start(p, std::move(args));
  int status = 0;
  waitpid(p.pid, &status, 0);
  p.pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Turns "listening universe 7000 world Garden 7001 x" into universe 7000 and Garden 7001. The word
// after a world's port is read only to step over it.
std::map<std::string, uint16_t> parseListening(const std::string& line) {
  std::istringstream in(line);
  std::string word, name;
  std::map<std::string, uint16_t> ports;
  in >> word;
  EXPECT_EQ(word, "listening");
  while (in >> word) {
    int port = 0;
    if (word == "universe") {
      in >> port;
      ports["universe"] = uint16_t(port);
    }
    if (word == "world") {
      std::string kind;
      in >> name >> port >> kind;
      ports[name] = uint16_t(port);
    }
  }
  return ports;
}

TEST(Cli, DemoConfigServesAndStopsCleanlyOnSigterm) {
  TempDir dir;
  std::string ready = dir.path + "/ready.json";
  Process p;
  start(p, {"serve", "--config", ZEL_DEVSERVER_DEMO, "--memory", "--universe-port", "0",
            "--pki-dir", pki().dir, "--fast-hash", "--quiet", "--ready-file", ready});
  char line[512] = {0};
  // Blocks until the server prints its line, which serves as the wait for startup. The ports and
  // the ready file are read only after it.
  ASSERT_TRUE(fgets(line, sizeof line, p.out));
  auto ports = parseListening(line);
  // Indexing adds a 0 for a missing name, so this also catches a line without a universe. The 3
  // below is the universe and two worlds.
  ASSERT_GT(ports["universe"], 0);
  ASSERT_EQ(ports.size(), 3u) << line;
  std::ifstream in(ready);
  auto j = nlohmann::json::parse(in);
  EXPECT_EQ(j["universe_port"], ports["universe"]);
  EXPECT_EQ(j["worlds"].size(), 2u);

  Client c;
  ASSERT_TRUE(c.universe(ports["universe"]));
  ASSERT_EQ(c.login("alice", "alice-pw"), 0);
  // The demonstration worlds come with objects and terrain.
  EnterReply e = c.requestEnter(j["worlds"][0]["name"].get<std::string>());
  Client w;
  ASSERT_TRUE(w.world(e));
  w.send(Writer(kCell).i32(0).i32(0).i32(0));
  EXPECT_TRUE(w.expect(kObject));
  EXPECT_EQ(p.stop(SIGTERM), 0);
}

// Off loopback the printed addresses are ones a visitor can reach, and the
// ready file holds the token, readable by its owner only.
TEST(Cli, OffLoopbackTheWebLinesNameReachableHostsAndTheReadyFileTheToken) {
  TempDir dir;
  std::string ready = dir.path + "/ready.json";
  Process p;
  start(p,
        {"serve", "--config", ZEL_DEVSERVER_DEMO, "--memory", "--universe-port", "0", "--pki-dir",
         pki().dir, "--fast-hash", "--quiet", "--ready-file", ready, "--web", "0.0.0.0:0"});
  char line[512] = {0};
  ASSERT_TRUE(fgets(line, sizeof line, p.out));  // the listening line
  std::ifstream in(ready);
  auto j = nlohmann::json::parse(in);
  // A missing token becomes an empty string and fails the length check.
  std::string token = j.value("web_token", "");
  ASSERT_EQ(token.size(), 32u);
  struct stat st {};
  ASSERT_EQ(stat(ready.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_GE(j["web_urls"].size(), 1u);
  for (size_t i = 0; i < j["web_urls"].size(); ++i) {
    // The web lines follow the listening line, one for each URL and in the order of the ready
    // file.
    ASSERT_TRUE(fgets(line, sizeof line, p.out));
    std::string printed = line;
    std::string url = j["web_urls"][i];
    EXPECT_EQ(printed, "web " + url + "\n");
    EXPECT_EQ(url.find("0.0.0.0"), std::string::npos) << url;
    EXPECT_NE(url.find("?token=" + token), std::string::npos) << url;
    // Reachable: the front page answers there.
    std::string host = url.substr(7, url.rfind(':') - 7);
    if (host.front() == '[') host = host.substr(1, host.size() - 2);
    httplib::Client http(host, j["web_port"].get<int>());
    auto r = http.Get(("/api/worlds?token=" + token).c_str());
    ASSERT_TRUE(r) << url;
    EXPECT_EQ(r->status, 200) << url;
  }
  EXPECT_EQ(p.stop(SIGTERM), 0);
}

TEST(Cli, AddUserAndAddWorldThenServeFromTheDataDirectory) {
  TempDir dir;
  // Each command is a process of its own, so the directory is all that carries the user and the
  // world over to the server. Repeated names and an unknown owner must fail.
  ASSERT_EQ(run({"add-user", "dave", "dave-pw", "--data-dir", dir.path, "--fast-hash"}), 0);
  EXPECT_NE(run({"add-user", "dave", "other", "--data-dir", dir.path, "--fast-hash"}), 0);
  ASSERT_EQ(run({"add-world", "Garden", "--plain", "--owner", "dave", "--data-dir", dir.path}), 0);
  EXPECT_NE(run({"add-world", "Garden", "--data-dir", dir.path}), 0);
  EXPECT_NE(run({"add-world", "Nobody", "--owner", "ghost", "--data-dir", dir.path}), 0);

  Process p;
  start(p, {"serve", "--data-dir", dir.path, "--universe-port", "0", "--pki-dir", pki().dir,
            "--quiet"});
  char line[512] = {0};
  ASSERT_TRUE(fgets(line, sizeof line, p.out));
  auto ports = parseListening(line);
  ASSERT_EQ(ports.count("Garden"), 1u) << line;
  Client c;
  ASSERT_TRUE(c.universe(ports["universe"]));
  ASSERT_EQ(c.login("dave", "dave-pw"), 0);
  Client w;
  EnterReply e = c.requestEnter("Garden");
  EXPECT_EQ(e.flags, 0);
  ASSERT_TRUE(w.world(e));
  EXPECT_EQ(p.stop(SIGINT), 0);
}

TEST(Cli, RefusesToServeWithoutCertificates) {
  TempDir dir;
  // Here the directory holds no certificates. The exact code 1 sets a refusal apart from 127, a
  // program that did not start, and -1, a death by signal.
  EXPECT_EQ(run({"serve", "--memory", "--universe-port", "0", "--pki-dir", dir.path, "--quiet"}),
            1);
}

}  // namespace

TEST(Cli, TestAccountsLogInWithTheirNamedPasswordsAndSurviveARestart) {
  TempDir dir;
  for (int round = 0; round < 2; ++round) {  // the second start finds them made
    Process p;
    start(p, {"serve", "--data-dir", dir.path, "--universe-port", "0", "--pki-dir", pki().dir,
              "--quiet", "--test-accounts", "3", "--test-account-prefix", "lt"});
    char line[512] = {0};
    ASSERT_TRUE(fgets(line, sizeof line, p.out)) << "round " << round;
    auto ports = parseListening(line);
    struct Case {
      const char* user;
      const char* password;
      uint8_t status;
    };
    // Three accounts are numbered 0 to 2. lt1 with another account's password gives 1, and lt3,
    // one past the end, gives 2 as an unknown user.
    for (Case k : {Case{"lt0", "lt0-pw", 0}, Case{"lt2", "lt2-pw", 0}, Case{"lt1", "lt0-pw", 1},
                   Case{"lt3", "lt3-pw", 2}}) {
      Client c;
      ASSERT_TRUE(c.universe(ports["universe"]));
      EXPECT_EQ(c.login(k.user, k.password), k.status) << k.user << " round " << round;
    }
    // The server must be gone before the next round opens the same directory.
    EXPECT_EQ(p.stop(SIGTERM), 0);
  }
  EXPECT_NE(run({"serve", "--memory", "--pki-dir", pki().dir, "--test-accounts", "-1"}), 0);
}
