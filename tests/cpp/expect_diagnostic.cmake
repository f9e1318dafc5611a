# SPDX-License-Identifier: Apache-2.0
# Compiles one misuse case and passes only when the compiler refuses it with
# the expected diagnostic: cmake -DCASE=n -DEXPECT=regex -DCOMPILE=command -P this
execute_process(COMMAND ${COMPILE} -DCASE=${CASE} RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(status EQUAL 0)
  message(FATAL_ERROR "case ${CASE} compiled")
endif()
if(NOT "${out}${err}" MATCHES "${EXPECT}")
  message(FATAL_ERROR "case ${CASE} failed without '${EXPECT}':\n${err}")
endif()
