// SPDX-License-Identifier: Apache-2.0
#include "microsocks.h"

#include <vector>

namespace e2e {

// Runs microsocks on loopback at the port its child process helper proposes; the user name and
// password are passed only if user is not empty.
std::string Microsocks::start(const std::string& user, const std::string& password) {
  std::string why = child_.start([&](unsigned short p) {
    std::vector<std::string> args = {kMicrosocks, "-i", "127.0.0.1", "-p", std::to_string(p)};
    if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", password});
    return args;
  });
  port = child_.port;
  return why;
}

}  // namespace e2e
