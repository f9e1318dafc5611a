# SPDX-License-Identifier: Apache-2.0
# The Python and Node packages carry the CMake project's version, which the
# Debian packages take too: npm and pip read their own files, so the
# numbers are written there and compared here.
# Inputs: VERSION (the project's), SOURCE (the tree).
file(READ "${SOURCE}/node/package.json" packageJson)
string(JSON nodeVersion GET "${packageJson}" version)
file(STRINGS "${SOURCE}/python/pyproject.toml" pythonLine REGEX "^version = ")
string(REGEX REPLACE "^version = \"([^\"]*)\".*" "\\1" pythonVersion "${pythonLine}")
set(wrong)
if(NOT nodeVersion STREQUAL VERSION)
  list(APPEND wrong "node/package.json has ${nodeVersion}")
endif()
if(NOT pythonVersion STREQUAL VERSION)
  list(APPEND wrong "python/pyproject.toml has \"${pythonVersion}\"")
endif()
if(wrong)
  list(JOIN wrong "; " wrong)
  message(FATAL_ERROR "The project is version ${VERSION}, but ${wrong}")
endif()
