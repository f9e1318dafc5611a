// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <string>

namespace davize {

// One line of the wire trace: connection, direction, message name and
// number, length and fields. Passwords and session keys are masked.
// A message type's name, or "unknown".
const char* messageName(unsigned char type);

// The failure detail for a message that arrived in plain on a connection
// still waiting for its TLS handshake.
std::string plainBeforeTls(const char* connection, unsigned char type);

std::string traceLine(const char* connection, bool outgoing, const char* body, std::size_t length);

}  // namespace davize
