# Installs the kernel into a scratch prefix, then configures, builds and runs a small
# application outside the source tree that finds it with find_package(coopkernel).
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/kernel-build
                        -DCOOPKERNEL_HOST=OFF -DCMAKE_CXX_COMPILER=${CXX}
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
