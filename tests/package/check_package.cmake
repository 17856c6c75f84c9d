# Installs the kernel and the host library into a scratch prefix, then configures, builds and runs
# small applications outside the source tree that find them with find_package(coopkernel).
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/kernel-build
                        -DBUILD_TESTING=OFF -DCOOPKERNEL_TRACE=OFF -DCMAKE_CXX_COMPILER=${CXX}
                COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/kernel-build COMMAND_ERROR_IS_FATAL ANY
                OUTPUT_QUIET)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${WORK_DIR}/kernel-build
                        --prefix ${WORK_DIR}/prefix COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/outside_app
                        -B ${WORK_DIR}/app-build -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix
                        -DCMAKE_CXX_COMPILER=${CXX}
                COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/app-build COMMAND_ERROR_IS_FATAL ANY
                OUTPUT_QUIET)
# The README's own task set: one run, then q; its lines, in order, between the kernel's.
file(WRITE ${WORK_DIR}/q "q")
file(MAKE_DIRECTORY ${WORK_DIR}/app-run)
execute_process(COMMAND ${WORK_DIR}/app-build/outside_app INPUT_FILE ${WORK_DIR}/q
                WORKING_DIRECTORY ${WORK_DIR}/app-run RESULT_VARIABLE status OUTPUT_QUIET)
file(READ ${WORK_DIR}/app-run/debug_result.c trace)
string(REGEX MATCHALL "\n (blinker|counter): [^\n]*" lines "${trace}")
string(REPLACE "\n" "" lines "${lines}")
set(expected " blinker: lamp on ; counter: wake-up 1 ; blinker: lamp off ; counter: wake-up 2 "
             " blinker: lamp on ; counter: wake-up 3 ; blinker: lamp off ")
string(JOIN ";" expected ${expected})
string(FIND "${trace}" "\n # ON_OS_TERMINATE: \n \n ON_EXECUTE_SETJMP_ENTRY" terminated)
string(FIND "${trace}" "\n\n OS Error Code = 0\n\n OS terminated ... quit: q \n" result)
if(NOT status EQUAL 0 OR NOT lines STREQUAL expected OR terminated EQUAL -1 OR result EQUAL -1)
  message(FATAL_ERROR "outside application failed (status ${status}), its lines: ${lines}")
endif()
# The trace viewer of the tree, when built, reads the application's trace, its lines included.
if(VIEWER)
  execute_process(COMMAND ${VIEWER} summary debug_result.c WORKING_DIRECTORY ${WORK_DIR}/app-run
                  RESULT_VARIABLE status OUTPUT_VARIABLE summary ERROR_VARIABLE errors)
  string(FIND "${summary}" "\n  app lines      7: task 0 4, task 1 3\n" shown)
  string(FIND "${summary}" "\n  termination    OS_Terminate by task 0 at tick 8, line " ended)
  if(NOT status EQUAL 0 OR shown EQUAL -1 OR ended EQUAL -1)
    message(FATAL_ERROR "the viewer failed on the outside application's trace (status ${status}): "
                        "${errors}${summary}")
  endif()
endif()

# The examples build on their own against the package.
foreach(example pipeline semaphores)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/${example}
                          -B ${WORK_DIR}/${example}-build -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix
                          -DCMAKE_CXX_COMPILER=${CXX}
                  COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/${example}-build
                  COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
endforeach()

# The host library: the application supplies only its tasks; one run, then q.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/outside_host_app
                        -B ${WORK_DIR}/host-app-build -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix
                        -DCMAKE_CXX_COMPILER=${CXX}
                COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/host-app-build
                COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
execute_process(COMMAND ${WORK_DIR}/host-app-build/outside_host_app INPUT_FILE ${WORK_DIR}/q
                WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE status OUTPUT_QUIET)
file(READ ${WORK_DIR}/debug_result.c trace)
string(FIND "${trace}" "\n task0: tick 3 \n # ON_OS_TERMINATE: \n " terminated)
string(FIND "${trace}" "\n\n OS Error Code = 0\n\n OS terminated ... quit: q \n\n\n --- END OF FILE ---"
       footer)
if(NOT status EQUAL 0 OR terminated EQUAL -1 OR NOT footer GREATER 0)
  message(FATAL_ERROR "outside host application failed (status ${status}): ${trace}")
endif()
