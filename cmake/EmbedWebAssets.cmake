# SPDX-License-Identifier: Apache-2.0
# Writes a C++ source holding the web view's page files as byte arrays, so
# that the development server serves them without reading any file.
# Inputs: OUTPUT (source file), DIR (the directory of .html, .js and .css
# files), EXTRA_DIR (optional: generated files, such as three.js from npm).
file(GLOB FILES "${DIR}/*.html" "${DIR}/*.js" "${DIR}/*.css")
if(EXTRA_DIR)
  file(GLOB extra "${EXTRA_DIR}/*.js" "${EXTRA_DIR}/*.txt")
  list(APPEND FILES ${extra})
endif()
list(SORT FILES)
set(arrays "")
set(table "")
set(index 0)
foreach(path IN LISTS FILES)
  get_filename_component(name "${path}" NAME)
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n  " bytes "${bytes}")
  string(APPEND arrays "const unsigned char asset${index}[] = {\n  ${bytes}0x00};\n")
  string(APPEND table "    {\"${name}\", asset${index}, sizeof(asset${index}) - 1},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
"// Generated from server/web; do not edit.\n#include \"webassets.hpp\"\n\nnamespace zeldev {\n\nnamespace {\n\n${arrays}\n}  // namespace\n\nconst WebAsset kWebAssets[] = {\n${table}};\nconst std::size_t kWebAssetCount = ${index};\n\n}  // namespace zeldev\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
