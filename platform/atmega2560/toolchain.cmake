# SPDX-License-Identifier: MIT
# toolchain.cmake - cross build for the atmega2560 with avr-gcc (platform/avr/toolchain.cmake).
set(AVR_MCU atmega2560)
include(${CMAKE_CURRENT_LIST_DIR}/../avr/toolchain.cmake)
