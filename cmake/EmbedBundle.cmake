# SPDX-License-Identifier: Apache-2.0
# Writes a C++ source defining one trust bundle as a byte array with a
# terminating zero byte, which the length counts: the certificate parser
# reads a buffer as PEM only when its last counted byte is that zero.
# Inputs: INPUT (PEM file), OUTPUT (source file), SYMBOL (array name).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexLength)
if(hexLength EQUAL 0)
  message(FATAL_ERROR "Trust bundle ${INPUT} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.\n#include <cstddef>\n\nnamespace davize {\n\nextern const unsigned char ${SYMBOL}[] = {\n  ${bytes}0x00};\nextern const std::size_t ${SYMBOL}Length = sizeof(${SYMBOL});\n\n}  // namespace davize\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
