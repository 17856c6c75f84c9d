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
execute_process(COMMAND ${WORK_DIR}/app-build/outside_app RESULT_VARIABLE status
                OUTPUT_VARIABLE output)
if(NOT status EQUAL 0 OR NOT output STREQUAL "run ended with code 0 after 3 round-robin slices\n")
  message(FATAL_ERROR "outside application failed (status ${status}): ${output}")
endif()

# The host library: the application supplies only its tasks; one run, then q.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/outside_host_app
                        -B ${WORK_DIR}/host-app-build -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix
                        -DCMAKE_CXX_COMPILER=${CXX}
                COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/host-app-build
                COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
file(WRITE ${WORK_DIR}/q "q")
execute_process(COMMAND ${WORK_DIR}/host-app-build/outside_host_app INPUT_FILE ${WORK_DIR}/q
                WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE status OUTPUT_QUIET)
file(READ ${WORK_DIR}/debug_result.c trace)
string(FIND "${trace}" "\n task0: tick 3 \n # ON_OS_TERMINATE: \n " terminated)
string(FIND "${trace}" "\n\n OS Error Code = 0\n\n OS terminated ... quit: q \n\n\n --- END OF FILE ---"
       footer)
if(NOT status EQUAL 0 OR terminated EQUAL -1 OR NOT footer GREATER 0)
  message(FATAL_ERROR "outside host application failed (status ${status}): ${trace}")
endif()
