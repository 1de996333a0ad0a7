// store_trace.h - for unit tests: the stores a writer makes into a shared
// record, one by one, in the order the processor makes them.
#pragma once

#if defined(__x86_64__)
#define VYR_STORE_TRACE 1

#include <array>
#include <csignal>
#include <cstddef>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

// Every store into one page, in program order: the page is read-only, so
// each store faults; the fault handler opens the page and sets the trap
// flag, the store goes through, and the trap right after it closes the page
// again.
class StoreTrace {
public:
    StoreTrace()
    {
        size_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        page_ = static_cast<unsigned char *>(
            mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        active_ = this;
    }
    ~StoreTrace()
    {
        munmap(page_, size_);
        active_ = nullptr;
    }
    StoreTrace(const StoreTrace &) = delete;
    StoreTrace &operator=(const StoreTrace &) = delete;

    template <typename Record>
    Record *record() const
    {
        return reinterpret_cast<Record *>(page_);
    }

    // Runs write with the page traced; the offsets of its stores, in order.
    template <typename Write>
    std::vector<size_t> stores(Write write)
    {
        count_ = 0;
        struct sigaction fault = {}, step = {};
        fault.sa_sigaction = onFault;
        step.sa_sigaction = onStep;
        fault.sa_flags = step.sa_flags = SA_SIGINFO;
        struct sigaction oldFault = {}, oldStep = {};
        sigaction(SIGSEGV, &fault, &oldFault);
        sigaction(SIGTRAP, &step, &oldStep);
        mprotect(page_, size_, PROT_READ);
        write();
        mprotect(page_, size_, PROT_READ | PROT_WRITE);
        sigaction(SIGTRAP, &oldStep, nullptr);
        sigaction(SIGSEGV, &oldFault, nullptr);
        return {offsets_.begin(), offsets_.begin() + static_cast<std::ptrdiff_t>(count_)};
    }

private:
    static constexpr long long kTrapFlag = 0x100;

    static void onFault(int, siginfo_t *info, void *context)
    {
        StoreTrace *self = active_;
        auto *address = static_cast<unsigned char *>(info->si_addr);
        if (self == nullptr || address < self->page_ || address >= self->page_ + self->size_) {
            signal(SIGSEGV, SIG_DFL);  // a real fault: it recurs and ends the test
            return;
        }
        if (self->count_ < self->offsets_.size())
            self->offsets_[self->count_++] = static_cast<size_t>(address - self->page_);
        mprotect(self->page_, self->size_, PROT_READ | PROT_WRITE);
        static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
    }

    static void onStep(int, siginfo_t *, void *context)
    {
        StoreTrace *self = active_;
        mprotect(self->page_, self->size_, PROT_READ);
        static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
    }

    static inline StoreTrace *active_ = nullptr;
    unsigned char *page_ = nullptr;
    size_t size_ = 0;
    std::array<size_t, 1024> offsets_{};
    size_t count_ = 0;
};

#else
#define VYR_STORE_TRACE 0
#endif  // __x86_64__
