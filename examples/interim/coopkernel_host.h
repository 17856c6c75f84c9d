#pragma once
#include "emu_timer.h"
#include "host.h"
