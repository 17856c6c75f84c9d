// SPDX-License-Identifier: MIT
// main.cpp - entry point of a program on the host library; an application may bring its own.
#include "host.h"

int main(int argc, char* argv[])
{
    return HOST_Start(argc, argv);
}
