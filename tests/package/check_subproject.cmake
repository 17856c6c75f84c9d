# SPDX-License-Identifier: MIT
# Configures and builds a parent project that adds coopkernel with add_subdirectory while
# GoogleTest and nlohmann-json cannot be found, then runs the parent's application, a task set on
# the host library, once.
# Arguments: SOURCE_DIR, WORK_DIR, CXX.
# Everything is built, installed and run below WORK_DIR, a folder of the build tree: a missing or
# relative one would put it elsewhere (the root folder, the current one), so it stops the test.
if(NOT IS_ABSOLUTE "${WORK_DIR}" OR WORK_DIR MATCHES "^/+$")
  message(FATAL_ERROR "WORK_DIR must be an absolute folder of its own, not '${WORK_DIR}'")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/parent_project
                        -B ${WORK_DIR} -DCOOPKERNEL_SOURCE_DIR=${SOURCE_DIR}
                        -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
                        -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the parent project does not configure:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR} RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the parent project does not build:\n${out}")
endif()
file(WRITE ${WORK_DIR}/q "q")
execute_process(COMMAND ${WORK_DIR}/parent_app INPUT_FILE ${WORK_DIR}/q WORKING_DIRECTORY ${WORK_DIR}
                RESULT_VARIABLE status OUTPUT_QUIET)
file(READ ${WORK_DIR}/debug_result.c trace)
string(FIND "${trace}" "\n counter: wake-up 3 " counted)
string(FIND "${trace}" "\n\n OS Error Code = 0\n\n OS terminated ... quit: q \n" result)
if(NOT status EQUAL 0 OR counted EQUAL -1 OR result EQUAL -1)
  message(FATAL_ERROR "the parent's application failed (status ${status}): ${trace}")
endif()
