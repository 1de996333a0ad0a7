// timed_signal.h - a signal this test process sends itself after a delay.
#pragma once

#include <csignal>
#include <ctime>

// Arms a one-shot timer that sends sig to this process after delayMs.
class TimedSignal {
public:
    TimedSignal(int sig, long delayMs)
    {
        sigevent event = {};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = sig;
        armed_ = timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
        itimerspec when = {};
        when.it_value.tv_sec = delayMs / 1000;
        when.it_value.tv_nsec = (delayMs % 1000) * 1000000L;
        armed_ = armed_ && timer_settime(timer_, 0, &when, nullptr) == 0;
    }
    TimedSignal(const TimedSignal &) = delete;
    TimedSignal &operator=(const TimedSignal &) = delete;
    ~TimedSignal()
    {
        if (armed_)
            timer_delete(timer_);
    }
    bool armed() const { return armed_; }

private:
    timer_t timer_{};
    bool armed_ = false;
};
