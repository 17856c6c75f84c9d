# SPDX-License-Identifier: MIT
# toolchain.cmake - cross build for the Cortex-M4 of QEMU's mps2-an386 board: the mps2-an385
# toolchain with the other core (integer code only, so no floating-point unit is used).
set(MPS2_CPU cortex-m4)
include(${CMAKE_CURRENT_LIST_DIR}/../mps2-an385/toolchain.cmake)
