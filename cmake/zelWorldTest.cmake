# SPDX-License-Identifier: Apache-2.0
# zel_add_world_test(NAME name COMMAND command [args...] WORLD file.json
#                    [USER name PASSWORD password] [WORKING_DIRECTORY dir])
#
# Adds a CTest test that runs COMMAND against a fresh zel-devserver serving
# WORLD (the server's configuration format: accounts, worlds with settings,
# objects, terrain, grants; give worlds port 0 or none). The command finds
# the server in ZEL_HOST/ZEL_PORT (also ZEL_UNIVERSE_HOST/_PORT), the
# account in ZEL_USER/ZEL_PASSWORD (USER and PASSWORD, else a made-up one)
# and the first world's name in ZEL_WORLD. A COMMAND naming a target runs
# that target's file. The server stops when the command ends.
#
# The server and its certificates are the package's (ZEL_DEVSERVER and
# ZEL_DEVSERVER_PKI_DIR, which a project may set beforehand).

set(_zel_world_test_driver "${CMAKE_CURRENT_LIST_DIR}/zel-world-test.sh")

function(zel_add_world_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;WORLD;USER;PASSWORD;WORKING_DIRECTORY" "COMMAND")
  if(NOT arg_NAME OR NOT arg_COMMAND OR NOT arg_WORLD)
    message(FATAL_ERROR "zel_add_world_test needs NAME, COMMAND and WORLD")
  endif()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zel_add_world_test: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(arg_USER AND NOT DEFINED arg_PASSWORD)
    message(FATAL_ERROR "zel_add_world_test: USER needs PASSWORD")
  endif()
  if(NOT ZEL_DEVSERVER OR NOT EXISTS "${ZEL_DEVSERVER}")
    message(FATAL_ERROR "zel_add_world_test: zel-devserver not found (set ZEL_DEVSERVER)")
  endif()
  get_filename_component(world "${arg_WORLD}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT EXISTS "${world}")
    message(FATAL_ERROR "zel_add_world_test: no world file ${world}")
  endif()
  list(POP_FRONT arg_COMMAND program)
  if(TARGET "${program}")
    set(program "$<TARGET_FILE:${program}>")
  endif()
  set(directory)
  if(arg_WORKING_DIRECTORY)
    set(directory WORKING_DIRECTORY "${arg_WORKING_DIRECTORY}")
  endif()
  add_test(NAME ${arg_NAME}
           COMMAND bash "${_zel_world_test_driver}" "${ZEL_DEVSERVER}" "${ZEL_DEVSERVER_PKI_DIR}" "${world}"
                   "${arg_USER}" "${arg_PASSWORD}" -- "${program}" ${arg_COMMAND}
           ${directory})
endfunction()
