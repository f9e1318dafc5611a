// SPDX-License-Identifier: Apache-2.0
// zel-devserver: a universe and its worlds for local development and tests.
#include <CLI/CLI.hpp>
#include <exception>

#include "commands.hpp"
#include "replay.hpp"

using namespace zeldev;

// Declares the four subcommands with their options, parses the command line, and hands over to the
// function that does the chosen job. CLI11 keeps references to the fields of sv, rp, au and aw and
// fills them while parsing, so these structs must outlive the parse and are ready to use only
// after it. An option that is not given leaves its field at the struct's own default. After a
// successful parse the exit status is what the command returns, or 1 when it throws.
int main(int argc, char** argv) {
  CLI::App app{"zel-devserver: a universe and world server for local development and testing"};
  // Exactly one subcommand must be given, which is what lets the dispatch at the end treat serve
  // as the remaining case.
  app.require_subcommand(1);

  ServeOptions sv;
  auto serveCmd = app.add_subcommand("serve", "serve the universe and its worlds");
  serveCmd->add_option("--config", sv.data.config, "JSON configuration file")
      ->check(CLI::ExistingFile);
  auto dataOpt = serveCmd->add_option("--data-dir", sv.data.dataDir, "directory of the database");
  // Combining this with --data-dir is a parse error, which is why that option's handle is kept
  // above.
  serveCmd->add_flag("--memory", sv.memory, "keep everything in memory (tests)")->excludes(dataOpt);
  // The range includes both ends, so 0 and 65535 pass.
  serveCmd->add_option("--universe-port", sv.universePort, "universe port; 0 picks a free one")
      ->check(CLI::Range(0, 65535));
  serveCmd->add_option("--listen", sv.listen, "address to listen on (default 127.0.0.1)");
  serveCmd->add_option("--pki-dir", sv.pkiDir, "directory with the server certificates and keys");
  serveCmd->add_option("--ready-file", sv.readyFile,
                       "write the chosen ports here as JSON once listening");
  serveCmd->add_flag("--fast-hash", sv.data.fastHash,
                     "few hash iterations for seeded accounts (tests only)");
  serveCmd->add_flag("--quiet", sv.quiet, "no per-event log lines");
  serveCmd->add_option("--web", sv.web,
                       "serve a live web view on ADDRESS:PORT (port 0 picks a free one); off "
                       "loopback it asks for the token printed at start");
  // A count of 3 with the prefix bot means bot0, bot1 and bot2.
  serveCmd
      ->add_option("--test-accounts", sv.testAccounts,
                   "create accounts PREFIX0..PREFIX<N-1>, password NAME-pw (load tests)")
      ->check(CLI::Range(0, 1000000));
  serveCmd
      ->add_option("--test-account-prefix", sv.testPrefix,
                   "name prefix of the test accounts (default bot)")
      ->check([](const std::string& p) {
        // A CLI11 check returns the error text, and an empty string means the value is accepted.
        // The size is counted in bytes, so 200 passes and 201 fails.
        return p.empty() || p.size() > 200 ? std::string("1 to 200 bytes") : std::string();
      });

  serveCmd->add_option("--record", sv.record,
                       "record every connection's messages to FILE as JSON lines (a new file, "
                       "mode 0600; passwords and keys masked)");

  ReplayOptions rp;
  auto replayCmd = app.add_subcommand(
      "replay", "serve a recorded session back to a bot under test and report where it differs");
  replayCmd->add_option("FILE", rp.file, "a recording made by serve --record")->required();
  replayCmd->add_option("--as", rp.as,
                        "account of the bot under test (repeatable; default: every account "
                        "recorded); the others' sessions are played back around it");
  // Any other word is refused at parsing, so replay() sees one of these two or the struct's
  // default.
  replayCmd->add_option("--speed", rp.speed, "recorded (default) or fast")
      ->check(CLI::IsMember({"recorded", "fast"}));
  replayCmd->add_option("--universe-port", rp.universePort, "universe port; 0 (default) picks one")
      ->check(CLI::Range(0, 65535));
  replayCmd->add_option("--listen", rp.listen, "address to listen on (default 127.0.0.1)");
  replayCmd->add_option("--pki-dir", rp.pkiDir, "directory with the server certificates and keys");
  replayCmd->add_option("--ready-file", rp.readyFile,
                        "write the chosen ports here as JSON once listening");
  replayCmd->add_option("--report", rp.report, "write the outcome here as JSON");
  replayCmd->add_option("--timeout", rp.timeoutSeconds, "give up after this many seconds (300)")
      ->check(CLI::PositiveNumber);
  replayCmd->add_flag("--quiet", rp.quiet, "no per-event log lines");

  AddUserOptions au;
  auto addUserCmd =
      app.add_subcommand("add-user", "create an account (PASSWORD - reads it from standard input)");
  addUserCmd->add_option("NAME", au.name)->required();
  addUserCmd->add_option("PASSWORD", au.password)->required();
  addUserCmd->add_flag("--admin", au.admin, "all permissions in every world");
  addUserCmd->add_flag("--disabled", au.disabled, "the account exists but may not log in");
  // The file must exist at parsing time; the data directory has no such check here.
  addUserCmd->add_option("--config", au.data.config)->check(CLI::ExistingFile);
  addUserCmd->add_option("--data-dir", au.data.dataDir);
  addUserCmd->add_flag("--fast-hash", au.data.fastHash, "few hash iterations (tests only)");

  AddWorldOptions aw;
  auto addWorldCmd = app.add_subcommand("add-world", "create a world");
  addWorldCmd->add_option("NAME", aw.name)->required();
  // Bound to no field: --tls only states the default and lets CLI11 refuse it together with
  // --plain.
  auto tlsFlag = addWorldCmd->add_flag("--tls", "the world speaks TLS (default)");
  addWorldCmd->add_flag("--plain", aw.plain, "the world speaks plain TCP")->excludes(tlsFlag);
  addWorldCmd->add_option("--owner", aw.owner, "owning account: all permissions in this world");
  addWorldCmd->add_option("--port", aw.port, "fixed port; 0 picks a free one at every start")
      ->check(CLI::Range(0, 65535));
  addWorldCmd->add_option("--config", aw.data.config)->check(CLI::ExistingFile);
  addWorldCmd->add_option("--data-dir", aw.data.dataDir);

  // On a parse error, and also for --help, this macro prints the message and returns from main, so
  // nothing below runs.
  CLI11_PARSE(app, argc, argv);

  try {
    // A subcommand converts to true when it was given.
    if (*addUserCmd) return addUser(au);
    if (*addWorldCmd) return addWorld(aw);
    if (*replayCmd) return replay(rp);
    return serve(sv);
  } catch (const std::exception& e) {
    logLine(std::string("error: ") + e.what());
    return 1;
  }
}
