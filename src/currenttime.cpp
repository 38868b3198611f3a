/*
 * The clock starts at zero and moves only when set_current_time refreshes it.
 */
#include "currenttime.hpp"

#include <ctime>

int32_t currenttime;

int32_t get_current_time()
{
    return currenttime;
}

void set_current_time()
{
    currenttime = static_cast<int32_t>(time(nullptr));
}
