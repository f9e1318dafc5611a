// SPDX-License-Identifier: Apache-2.0
// The sub-commands of zel-devserver, each given its parsed options.
#pragma once

#include <string>

namespace zeldev {

struct DataOptions {
  std::string config, dataDir;
  bool fastHash = false;
};

struct ServeOptions {
  DataOptions data;
  bool memory = false, quiet = false;
  int universePort = -1;  // -1: from the file or the default
  std::string pkiDir, listen, readyFile;
  int testAccounts = 0;  // load-test accounts made at start
  std::string testPrefix = "bot";
  std::string web;     // ADDRESS:PORT of the web view; empty: none
  std::string record;  // a recording of every connection; empty: none
};

struct AddUserOptions {
  DataOptions data;
  std::string name, password;  // password "-": read from standard input
  bool admin = false, disabled = false;
};

struct AddWorldOptions {
  DataOptions data;
  std::string name, owner;
  bool plain = false;
  int port = 0;
};

// Each returns the exit status; they throw on a failure worth a message.
int serve(const ServeOptions& o);
int addUser(AddUserOptions o);
int addWorld(const AddWorldOptions& o);

void logLine(const std::string& s);

class Server;
class WebView;
// The chosen ports as JSON, for scripts that start a server.
void writeReadyFile(const std::string& path, const Server& s, const std::string& host,
                    const WebView* web);

}  // namespace zeldev
