#pragma once

#include <cstddef>
#include <string>

namespace davize {

// One line of the wire trace: connection, direction, message name and
// number, length and fields. Passwords and session keys are masked.
std::string traceLine(const char* connection, bool outgoing, const char* body, std::size_t length);

}  // namespace davize
