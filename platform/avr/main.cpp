// SPDX-License-Identifier: MIT
// main.cpp - the ATmega boards' entry point: the board, then the host program, whose result ends
// the simulation as its exit status. There is no command line, so HOST_Main is run directly.
#include "board.h"
#include "host.h"

int main(void)
{
    BOARD_Start();
    BOARD_Exit(HOST_Main());
}
