# Installs the kernel and the host library into a scratch prefix, then builds and runs small
# applications outside the source tree against it, found with find_package(coopkernel) and with
# pkg-config, and checks which versions the package accepts.
# Arguments: SOURCE_DIR, WORK_DIR, CXX, PKG_CONFIG.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

# Runs a command; any failure fails the test with the command's output.
function(must)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${command}\n${out}")
  endif()
endfunction()

# Checks the kernel application's exit status and output.
function(expect_kernel_app program)
  execute_process(COMMAND ${program} RESULT_VARIABLE status OUTPUT_VARIABLE output)
  if(NOT status EQUAL 0 OR NOT output STREQUAL "run ended with code 0 after 3 round-robin slices\n")
    message(FATAL_ERROR "${program} failed (status ${status}): ${output}")
  endif()
endfunction()

# Runs the host application in its own folder with input q and checks its trace.
function(expect_host_app program)
  get_filename_component(dir ${program} DIRECTORY)
  file(WRITE ${dir}/q "q")
  execute_process(COMMAND ${program} INPUT_FILE ${dir}/q WORKING_DIRECTORY ${dir}
                  RESULT_VARIABLE status OUTPUT_QUIET)
  file(READ ${dir}/debug_result.c trace)
  string(FIND "${trace}" "\n task0: tick 3 \n # ON_OS_TERMINATE: \n " terminated)
  string(FIND "${trace}" "\n\n OS Error Code = 0\n\n OS terminated ... quit: q \n\n\n --- END OF FILE ---"
         footer)
  if(NOT status EQUAL 0 OR terminated EQUAL -1 OR NOT footer GREATER 0)
    message(FATAL_ERROR "${program} failed (status ${status}): ${trace}")
  endif()
endfunction()

must(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/kernel-build -DBUILD_TESTING=OFF
     -DCOOPKERNEL_TRACE=OFF -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_CXX_COMPILER=${CXX})
must(${CMAKE_COMMAND} --build ${WORK_DIR}/kernel-build)
must(${CMAKE_COMMAND} --install ${WORK_DIR}/kernel-build --prefix ${prefix})

# find_package: the kernel alone, and the host library with the application's tasks.
foreach(app outside_app outside_host_app)
  must(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/${app} -B ${WORK_DIR}/${app}-build
       -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX})
  must(${CMAKE_COMMAND} --build ${WORK_DIR}/${app}-build)
endforeach()
expect_kernel_app(${WORK_DIR}/outside_app-build/outside_app)
expect_host_app(${WORK_DIR}/outside_host_app-build/outside_host_app)

# pkg-config: the same two applications compiled and linked with its flags alone.
foreach(case "outside_app;main.cpp;coopkernel" "outside_host_app;tasks.cpp;coopkernel-host")
  list(GET case 0 app)
  list(GET case 1 source)
  list(GET case 2 module)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/lib/pkgconfig
                          ${PKG_CONFIG} --cflags --libs ${module}
                  RESULT_VARIABLE status OUTPUT_VARIABLE flags ERROR_VARIABLE error
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pkg-config --cflags --libs ${module} failed: ${error}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  file(MAKE_DIRECTORY ${WORK_DIR}/${app}-pkg-config)
  must(${CXX} -std=c++17 -o ${WORK_DIR}/${app}-pkg-config/${app}
       ${CMAKE_CURRENT_LIST_DIR}/${app}/${source} ${flags})
endforeach()
expect_kernel_app(${WORK_DIR}/outside_app-pkg-config/outside_app)
expect_host_app(${WORK_DIR}/outside_host_app-pkg-config/outside_host_app)

# Versions: before 1.0 only the same minor version is accepted.
foreach(case "0.1:1" "0.1.0:1" "0.0:0" "0.2:0" "1.0:0")
  string(REPLACE ":" ";" case ${case})
  list(GET case 0 want)
  list(GET case 1 accepted)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/outside_app
                          -B ${WORK_DIR}/version-${want} -DCOOPKERNEL_WANT=${want}
                          -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(accepted AND NOT status EQUAL 0)
    message(FATAL_ERROR "installed 0.1.0 refused a request for ${want}:\n${out}")
  elseif(NOT accepted AND (status EQUAL 0 OR NOT out MATCHES "compatible with requested version"))
    message(FATAL_ERROR "installed 0.1.0 accepted a request for ${want}:\n${out}")
  endif()
endforeach()
