// main.cpp - entry point of the coopkernel console program.
#include "host.h"

int main(void)
{
    return HOST_Main();
}
