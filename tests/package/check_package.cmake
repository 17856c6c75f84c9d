# SPDX-License-Identifier: MIT
# Installs the package (kernel, host library and, when the tree has it, the viewer) into a
# scratch prefix, then builds and runs the README's own task set outside the source tree against
# it, found with find_package(coopkernel) and with pkg-config, has the installed viewer read its
# trace, builds the examples on their own, and checks which versions the package accepts.
# Arguments: SOURCE_DIR, WORK_DIR, CXX, PKG_CONFIG, WITH_VIEWER (ON or OFF).
# Everything is built, installed and run below WORK_DIR, a folder of the build tree: a missing or
# relative one would put it elsewhere (the root folder, the current one), so it stops the test.
if(NOT IS_ABSOLUTE "${WORK_DIR}" OR WORK_DIR MATCHES "^/+$")
  message(FATAL_ERROR "WORK_DIR must be an absolute folder of its own, not '${WORK_DIR}'")
endif()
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

# Runs the task set in a folder of its own with input q; checks its exit status, its own lines
# in order between the kernel's, its end and the result; with the viewer, the viewer's summary.
function(expect_task_set program)
  get_filename_component(dir ${program} DIRECTORY)
  file(MAKE_DIRECTORY ${dir}/run)
  file(WRITE ${dir}/run/q "q")
  execute_process(COMMAND ${program} INPUT_FILE ${dir}/run/q WORKING_DIRECTORY ${dir}/run
                  RESULT_VARIABLE status OUTPUT_QUIET)
  file(READ ${dir}/run/debug_result.c trace)
  string(REGEX MATCHALL "\n (blinker|counter): [^\n]*" lines "${trace}")
  string(REPLACE "\n" "" lines "${lines}")
  set(expected " blinker: lamp on ; counter: wake-up 1 ; blinker: lamp off ; counter: wake-up 2 "
               " blinker: lamp on ; counter: wake-up 3 ; blinker: lamp off ")
  string(JOIN ";" expected ${expected})
  string(FIND "${trace}" "\n # ON_OS_TERMINATE: \n \n ON_EXECUTE_SETJMP_ENTRY" terminated)
  string(FIND "${trace}" "\n\n OS Error Code = 0\n\n OS terminated ... quit: q \n\n\n --- END OF FILE ---"
         footer)
  if(NOT status EQUAL 0 OR NOT lines STREQUAL expected OR terminated EQUAL -1 OR footer EQUAL -1)
    message(FATAL_ERROR "${program} failed (status ${status}), its lines: ${lines}")
  endif()
  if(WITH_VIEWER)
    execute_process(COMMAND ${prefix}/bin/coopkernel-trace summary debug_result.c
                    WORKING_DIRECTORY ${dir}/run RESULT_VARIABLE status OUTPUT_VARIABLE summary
                    ERROR_VARIABLE errors)
    string(FIND "${summary}" "\n  app lines      7: task 0 4, task 1 3\n" shown)
    string(FIND "${summary}" "\n  termination    OS_Terminate by task 0 at tick 8, line " ended)
    if(NOT status EQUAL 0 OR shown EQUAL -1 OR ended EQUAL -1)
      message(FATAL_ERROR "the installed viewer failed on ${program}'s trace (status ${status}): "
                          "${errors}${summary}")
    endif()
  endif()
endfunction()

must(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/package-build -DBUILD_TESTING=OFF
     -DCOOPKERNEL_TRACE=${WITH_VIEWER} -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_LIBDIR=lib
     -DCMAKE_CXX_COMPILER=${CXX})
must(${CMAKE_COMMAND} --build ${WORK_DIR}/package-build --parallel)
must(${CMAKE_COMMAND} --install ${WORK_DIR}/package-build --prefix ${prefix})

# find_package: the task set on the host library, as README shows it.
must(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/outside_app -B ${WORK_DIR}/cmake-app
     -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX})
must(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-app)
expect_task_set(${WORK_DIR}/cmake-app/outside_app)

# pkg-config: the kernel's flags alone, then the same task set compiled and linked with the host
# library's flags alone.
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs coopkernel RESULT_VARIABLE status
                OUTPUT_VARIABLE flags ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0 OR NOT flags MATCHES "-I[^ ]*/include" OR NOT flags MATCHES "-lcoopkernel( |$)")
  message(FATAL_ERROR "pkg-config --cflags --libs coopkernel: status ${status}, '${flags}' ${error}")
endif()
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs coopkernel-host RESULT_VARIABLE status
                OUTPUT_VARIABLE flags ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg-config --cflags --libs coopkernel-host failed: ${error}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
file(MAKE_DIRECTORY ${WORK_DIR}/pkg-config-app)
must(${CXX} -std=c++17 -o ${WORK_DIR}/pkg-config-app/outside_app
     ${CMAKE_CURRENT_LIST_DIR}/outside_app/main.cpp ${flags})
expect_task_set(${WORK_DIR}/pkg-config-app/outside_app)

# Links object, compiled with a setting, into program against the installed libraries. With
# fails "builds" the link must succeed; with "link" it must fail naming both guard symbols, the
# library's and the application's. what names the setting in a failure's message.
function(expect_link_guard object program fails what library_symbol application_symbol)
  execute_process(COMMAND ${CXX} -o ${program} ${object}
                          -L${prefix}/lib -lcoopkernel_host -lcoopkernel
                  RESULT_VARIABLE linked OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(fails STREQUAL "builds" AND NOT linked EQUAL 0)
    message(FATAL_ERROR "${what}, the library's own, did not link:\n${out}")
  elseif(fails STREQUAL "link" AND (linked EQUAL 0
         OR NOT out MATCHES "${library_symbol}"
         OR NOT out MATCHES "${application_symbol}"))
    message(FATAL_ERROR "${what} was not refused at link time with both named:\n${out}")
  endif()
endfunction()

# FRAME_ROOM sets the layout of the task records: the task set compiled with another size than
# the library's 1024 does not link, with both sizes named; a size outside 16..65535 does not
# compile. 1024 itself, on the same command lines, builds.
file(MAKE_DIRECTORY ${WORK_DIR}/frame-room)
foreach(case "1024:builds" "4096:link" "16:link" "8:compile" "65536:compile")
  string(REPLACE ":" ";" case ${case})
  list(GET case 0 room)
  list(GET case 1 fails)
  set(object ${WORK_DIR}/frame-room/main-${room}.o)
  execute_process(COMMAND ${CXX} -std=c++17 -c -o ${object} -DCOOPKERNEL_FRAME_ROOM=${room}
                          -I${prefix}/include -I${prefix}/include/coopkernel
                          ${CMAKE_CURRENT_LIST_DIR}/outside_app/main.cpp
                  RESULT_VARIABLE compiled OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(fails STREQUAL "compile")
    if(compiled EQUAL 0 OR NOT out MATCHES "COOPKERNEL_FRAME_ROOM must lie in 16\\.\\.65535")
      message(FATAL_ERROR "FRAME_ROOM ${room} was not refused at compile time:\n${out}")
    endif()
    continue()
  elseif(NOT compiled EQUAL 0)
    message(FATAL_ERROR "FRAME_ROOM ${room} did not compile:\n${out}")
  endif()
  expect_link_guard(${object} ${WORK_DIR}/frame-room/app-${room} ${fails}
                    "FRAME_ROOM ${room} against the library's 1024"
                    "coopkernel_frame_room_${room}_in_the_library"
                    "coopkernel_frame_room_1024_in_the_application")
endforeach()

# The switch setting sets the layout of the task records and what a switch saves: the task set
# compiled with the builtin switch against the installed standard library does not link, with
# both settings named; with the library's own setting, on the same command lines, it builds.
file(MAKE_DIRECTORY ${WORK_DIR}/switch)
foreach(case "standard:builds" "builtin:link")
  string(REPLACE ":" ";" case ${case})
  list(GET case 0 setting)
  list(GET case 1 fails)
  set(define)
  if(setting STREQUAL "builtin")
    set(define -DCOOPKERNEL_SWITCH_BUILTIN)
  endif()
  set(object ${WORK_DIR}/switch/main-${setting}.o)
  must(${CXX} -std=c++17 -c -o ${object} ${define} -I${prefix}/include
       -I${prefix}/include/coopkernel ${CMAKE_CURRENT_LIST_DIR}/outside_app/main.cpp)
  expect_link_guard(${object} ${WORK_DIR}/switch/app-${setting} ${fails}
                    "the ${setting} switch against the library's standard one"
                    "coopkernel_switch_${setting}_in_the_library"
                    "coopkernel_switch_standard_in_the_application")
endforeach()

# The examples build on their own against the package.
foreach(example pipeline semaphores)
  must(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/${example} -B ${WORK_DIR}/${example}-build
       -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX})
  must(${CMAKE_COMMAND} --build ${WORK_DIR}/${example}-build)
endforeach()

# Versions: before 1.0 only the same minor version is accepted.
foreach(case "0.1:1" "0.1.0:1" "0.0:0" "0.2:0" "1.0:0")
  string(REPLACE ":" ";" case ${case})
  list(GET case 0 want)
  list(GET case 1 accepted)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/version_probe
                          -B ${WORK_DIR}/version-${want} -DCOOPKERNEL_WANT=${want}
                          -DCMAKE_PREFIX_PATH=${prefix}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(accepted AND NOT status EQUAL 0)
    message(FATAL_ERROR "installed 0.1.0 refused a request for ${want}:\n${out}")
  elseif(NOT accepted AND (status EQUAL 0 OR NOT out MATCHES "compatible with requested version"))
    message(FATAL_ERROR "installed 0.1.0 accepted a request for ${want}:\n${out}")
  endif()
endforeach()
