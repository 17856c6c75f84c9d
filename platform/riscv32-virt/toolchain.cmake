# SPDX-License-Identifier: MIT
# toolchain.cmake - cross build for the RV32IMAC core of QEMU's RISC-V virt machine with
# Debian's riscv64-unknown-elf GCC and picolibc. That compiler has no C++ library, so the
# firmware uses the C library's headers alone. picolibc's start-up code and linker script are
# used (the hosted start-up, which passes the result of main to exit), with the program in the first 2 MB of the machine's RAM at 0x80000000 and the data, heap
# and stack in the next 2 MB.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR riscv32)

set(CMAKE_CXX_COMPILER riscv64-unknown-elf-g++)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_CXX_STANDARD 14)

# The compile flags go to the link as well, so the specs are named once, here.
set(RV32_FLAGS "-march=rv32imac -mabi=ilp32 -mcmodel=medany")
set(CMAKE_CXX_FLAGS_INIT
    "${RV32_FLAGS} --specs=picolibc.specs -ffunction-sections -fdata-sections -fno-exceptions -fno-rtti -fno-threadsafe-statics")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "${RV32_FLAGS} --crt0=hosted -Wl,--gc-sections -Wl,--defsym=__flash=0x80000000 -Wl,--defsym=__flash_size=0x200000 -Wl,--defsym=__ram=0x80200000 -Wl,--defsym=__ram_size=0x200000 -Wl,--defsym=__stack_size=0x4000")

# The C driver links, since the C++ one asks for a C++ library that this toolchain lacks.
set(CMAKE_CXX_LINK_EXECUTABLE
    "riscv64-unknown-elf-gcc <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
