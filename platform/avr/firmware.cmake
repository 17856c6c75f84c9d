# SPDX-License-Identifier: MIT
# The firmware for an ATmega under simavr, included by the board's CMakeLists.txt with
# AVR_TRACE_DEFINITION set (and AVR_SIZE_TARGETS, the footprint targets of `size`, where it has
# them): the kernel, the host program, the emulated timer with its hooks and
# the demonstration tasks on this folder's board code, host system and main.
set(APP_DIR ${PROJECT_SOURCE_DIR}/app)
set(AVR_DIR ${PROJECT_SOURCE_DIR}/platform/avr)

add_executable(firmware
  ${AVR_DIR}/board.cpp ${AVR_DIR}/host_system.cpp ${AVR_DIR}/libc.cpp ${AVR_DIR}/main.cpp
  ${APP_DIR}/host.cpp ${APP_DIR}/emu_timer.cpp ${APP_DIR}/hook_entry.cpp ${APP_DIR}/hook_idle.cpp
  ${APP_DIR}/tick_hook.cpp ${APP_DIR}/scripted_clock.cpp ${APP_DIR}/demo_tasks.cpp)
target_compile_definitions(firmware PRIVATE COOPKERNEL_VERSION="${PROJECT_VERSION}"
                                            ${AVR_TRACE_DEFINITION})
target_include_directories(firmware PRIVATE ${AVR_DIR} ${APP_DIR})
# The host program's sources name the C library's headers in their C++ form, which avr-gcc
# lacks; platform/cstd gives them.
target_include_directories(firmware SYSTEM PRIVATE ${PROJECT_SOURCE_DIR}/platform/cstd)
target_link_libraries(firmware PRIVATE kernel)
set_target_properties(firmware PROPERTIES OUTPUT_NAME coopkernel SUFFIX .elf)
target_link_options(firmware PRIVATE -Wl,-Map=$<TARGET_FILE_DIR:firmware>/coopkernel.map)

find_program(AVR_SIZE avr-size REQUIRED)
add_custom_target(size COMMAND bash ${PROJECT_SOURCE_DIR}/platform/size.sh ${AVR_SIZE} ${CMAKE_NM}
                               $<TARGET_FILE:kernel> $<TARGET_FILE:firmware> ${AVR_SIZE_TARGETS}
                  DEPENDS kernel firmware VERBATIM)
