// currenttime.hpp: the cached clock, whole seconds since the epoch. Main thread only.
#pragma once
#include <cstdint>

extern int32_t currenttime;

int32_t get_current_time();
void set_current_time();
