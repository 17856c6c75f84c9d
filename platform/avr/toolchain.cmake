# SPDX-License-Identifier: MIT
# toolchain.cmake - cross build for an ATmega with Debian's avr-gcc 5.4 and avr-libc; the board's
# own toolchain.cmake sets AVR_MCU and includes this file. avr-gcc has no C++ library, so the
# firmware uses the C library's headers alone, and the C driver links.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR avr)

set(CMAKE_CXX_COMPILER avr-g++)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_CXX_STANDARD 14)

set(CMAKE_CXX_FLAGS_INIT
    "-mmcu=${AVR_MCU} -DF_CPU=16000000UL -ffunction-sections -fdata-sections -fno-exceptions -fno-rtti -fno-threadsafe-statics")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-mmcu=${AVR_MCU} -Wl,--gc-sections")
set(CMAKE_CXX_LINK_EXECUTABLE
    "avr-gcc <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
