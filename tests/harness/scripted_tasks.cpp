// SPDX-License-Identifier: MIT
// scripted_tasks.cpp - Task0..Task3 for kernel tests: each runs the body the test chose.
//
// All four are alike, so the bodies' frames lie at one depth above OS_Execute as the switching
// requires.
#include "harness.h"

using harness::bodies;

void Task0(void)
{
    bodies[0]();
}
void Task1(void)
{
    bodies[1]();
}
void Task2(void)
{
    bodies[2]();
}
void Task3(void)
{
    bodies[3]();
}
