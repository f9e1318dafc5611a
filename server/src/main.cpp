// zel-devserver: a universe and its worlds for local development and tests.
#include "config.hpp"
#include "server.hpp"

#include <CLI/CLI.hpp>

#include <strings.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

using namespace zeldev;
using nlohmann::json;

namespace {

void logLine(const std::string& s) { std::fprintf(stderr, "zel-devserver: %s\n", s.c_str()); }

// Thousands of bots need thousands of descriptors. Says so when the limit
// is below max_connections: the sockets over it would fail to be accepted.
void raiseDescriptorLimit(size_t maxConnections) {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    if (rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < maxConnections)
        logLine("descriptor limit " + std::to_string(rl.rlim_cur) + " is below max_connections " +
                std::to_string(maxConnections) + ": connections past it will be refused");
}

// Load-test accounts PREFIXn, password PREFIXn-pw, n from 0. Their
// passwords are public by construction: a slow hash would only slow seeding.
void seedTestAccounts(Store& store, const std::string& prefix, int count) {
    int created = 0;
    for (int i = 0; i < count; ++i) {
        std::string name = prefix + std::to_string(i);
        if (store.userByName(name)) continue;
        store.createUser(name, hashPassword(name + "-pw", kFastIterations), false, false);
        ++created;
    }
    logLine("test accounts " + prefix + "0.." + prefix + std::to_string(count - 1) + ": " + std::to_string(created) +
            " created");
}

struct DataOptions {
    std::string config, dataDir;
    bool fastHash = false;
};

Config baseConfig(const DataOptions& d) {
    Config c = d.config.empty() ? Config{} : loadConfig(d.config);
    if (!d.dataDir.empty()) c.dataDir = d.dataDir;
    return c;
}

void writeReadyFile(const std::string& path, const Server& s, const std::string& host) {
    json j;
    j["universe_port"] = s.universePort();
    j["host"] = host;
    j["worlds"] = json::array();
    for (auto& w : s.worldPorts()) j["worlds"].push_back({{"name", w.name}, {"port", w.port}, {"tls", w.tls}});
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp);
        out << j.dump() << "\n";
    }
    std::filesystem::rename(tmp, path);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"zel-devserver: a universe and world server for local development and testing"};
    app.require_subcommand(1);

    DataOptions serveData;
    bool memory = false, quiet = false;
    int universePort = -1;
    int testAccounts = 0;
    std::string pkiDir, listen, readyFile, testPrefix = "bot";
    auto serve = app.add_subcommand("serve", "serve the universe and its worlds");
    serve->add_option("--config", serveData.config, "JSON configuration file")->check(CLI::ExistingFile);
    auto dataOpt = serve->add_option("--data-dir", serveData.dataDir, "directory of the database");
    serve->add_flag("--memory", memory, "keep everything in memory (tests)")->excludes(dataOpt);
    serve->add_option("--universe-port", universePort, "universe port; 0 picks a free one")->check(CLI::Range(0, 65535));
    serve->add_option("--listen", listen, "address to listen on (default 127.0.0.1)");
    serve->add_option("--pki-dir", pkiDir, "directory with the server certificates and keys");
    serve->add_option("--ready-file", readyFile, "write the chosen ports here as JSON once listening");
    serve->add_flag("--fast-hash", serveData.fastHash, "few hash iterations for seeded accounts (tests only)");
    serve->add_flag("--quiet", quiet, "no per-event log lines");
    serve->add_option("--test-accounts", testAccounts, "create accounts PREFIX0..PREFIX<N-1>, password NAME-pw (load tests)")
        ->check(CLI::Range(0, 1000000));
    serve->add_option("--test-account-prefix", testPrefix, "name prefix of the test accounts (default bot)")
        ->check([](const std::string& p) { return p.empty() || p.size() > 200 ? std::string("1 to 200 bytes") : std::string(); });

    DataOptions userData;
    std::string userName, password;
    bool admin = false, disabled = false;
    auto addUser = app.add_subcommand("add-user", "create an account (PASSWORD - reads it from standard input)");
    addUser->add_option("NAME", userName)->required();
    addUser->add_option("PASSWORD", password)->required();
    addUser->add_flag("--admin", admin, "all permissions in every world");
    addUser->add_flag("--disabled", disabled, "the account exists but may not log in");
    addUser->add_option("--config", userData.config)->check(CLI::ExistingFile);
    addUser->add_option("--data-dir", userData.dataDir);
    addUser->add_flag("--fast-hash", userData.fastHash, "few hash iterations (tests only)");

    DataOptions worldData;
    std::string worldName, owner;
    bool tls = false, plain = false;
    int worldPort = 0;
    auto addWorld = app.add_subcommand("add-world", "create a world");
    addWorld->add_option("NAME", worldName)->required();
    auto tlsFlag = addWorld->add_flag("--tls", tls, "the world speaks TLS (default)");
    addWorld->add_flag("--plain", plain, "the world speaks plain TCP")->excludes(tlsFlag);
    addWorld->add_option("--owner", owner, "owning account: all permissions in this world");
    addWorld->add_option("--port", worldPort, "fixed port; 0 picks a free one at every start")->check(CLI::Range(0, 65535));
    addWorld->add_option("--config", worldData.config)->check(CLI::ExistingFile);
    addWorld->add_option("--data-dir", worldData.dataDir);

    CLI11_PARSE(app, argc, argv);

    try {
        if (*addUser) {
            Config c = baseConfig(userData);
            if (c.dataDir.empty()) throw std::runtime_error("add-user needs --data-dir or a --config with data_dir");
            if (password == "-") std::getline(std::cin, password);
            Store store(databasePath(c.dataDir));
            if (store.userByName(userName)) throw std::runtime_error("account " + userName + " exists already");
            int id = store.createUser(userName, hashPassword(password, userData.fastHash ? kFastIterations : kDefaultIterations),
                                      admin, disabled);
            logLine("created account " + userName + " with id " + std::to_string(id));
            return 0;
        }
        if (*addWorld) {
            Config c = baseConfig(worldData);
            if (c.dataDir.empty()) throw std::runtime_error("add-world needs --data-dir or a --config with data_dir");
            Store store(databasePath(c.dataDir));
            for (auto& w : store.worlds())
                if (strcasecmp(w.name.c_str(), worldName.c_str()) == 0) throw std::runtime_error("world exists already");
            json w = {{"name", worldName}, {"tls", !plain}, {"port", worldPort}};
            if (!owner.empty()) w["owner"] = owner;
            seed(store, json{{"worlds", json::array({w})}}, kDefaultIterations, logLine);
            return 0;
        }

        Config c = baseConfig(serveData);
        Options& o = c.options;
        if (universePort >= 0) o.universePort = static_cast<uint16_t>(universePort);
        if (!listen.empty()) o.listenAddress = listen;
        if (!pkiDir.empty()) o.pkiDir = pkiDir;
        if (o.pkiDir.empty()) o.pkiDir = ".deps/pki";
        o.quiet = quiet;
        if (!memory && c.dataDir.empty()) throw std::runtime_error("serve needs --data-dir, --memory or a --config with data_dir");
        std::string dbPath = memory ? ":memory:" : databasePath(c.dataDir);
        Store store(dbPath);
        seed(store, c.seed, serveData.fastHash ? kFastIterations : kDefaultIterations, logLine);
        if (testAccounts > 0) seedTestAccounts(store, testPrefix, testAccounts);

        raiseDescriptorLimit(o.maxConnections);
        std::signal(SIGPIPE, SIG_IGN);
        asio::io_context io;
        Server server(io, store, o);
        server.start();
        asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](const asio::error_code& ec, int sig) {
            if (ec) return;
            logLine(std::string("shutting down on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
            server.stop();
        });
        // The ready file exists before the line appears, so a test that waits
        // for either finds both.
        if (!readyFile.empty()) writeReadyFile(readyFile, server, o.listenAddress);
        std::string line = "listening universe " + std::to_string(server.universePort());
        for (auto& w : server.worldPorts())
            line += " world " + w.name + " " + std::to_string(w.port) + (w.tls ? " tls" : " plain");
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        io.run();
        logLine("stopped");
        return 0;
    } catch (const std::exception& e) {
        logLine(std::string("error: ") + e.what());
        return 1;
    }
}
