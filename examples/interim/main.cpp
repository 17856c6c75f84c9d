/*
 * Hands control to HOST_Main, whose return value becomes the exit status.
 */
#include "host.h"
int main(void)
{
    return HOST_Main();
}
