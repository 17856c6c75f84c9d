# SPDX-License-Identifier: MIT
# toolchain.cmake - cross build for the atmega328p with avr-gcc (platform/avr/toolchain.cmake).
set(AVR_MCU atmega328p)
include(${CMAKE_CURRENT_LIST_DIR}/../avr/toolchain.cmake)
