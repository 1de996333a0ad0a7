// shmflag.h - loads and stores of the flags in the appliance's shared
// records, in program order as the writers' protocol requires.
#pragma once

#include <atomic>

namespace vyrtools {

template <typename T>
void publish(T &field, T value)
{
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

template <typename T>
T observe(T &field)
{
    return std::atomic_ref<T>(field).load(std::memory_order_acquire);
}

}  // namespace vyrtools
