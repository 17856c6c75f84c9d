# SPDX-License-Identifier: MIT
# toolchain.cmake - cross build for the Cortex-M3 of QEMU's mps2-an385 board with the
# arm-none-eabi GCC and newlib (the small "nano" flavour of the C library). The mps2-an386 board
# sets MPS2_CPU to its Cortex-M4 and includes this file.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

if(NOT DEFINED MPS2_CPU)
  set(MPS2_CPU cortex-m3)
endif()
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_CXX_FLAGS_INIT
    "-mcpu=${MPS2_CPU} -mthumb -ffunction-sections -fdata-sections -fno-exceptions -fno-rtti -fno-threadsafe-statics")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-mcpu=${MPS2_CPU} -mthumb --specs=nano.specs -nostartfiles -Wl,--gc-sections")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
