// The order in which the writers store into the shared records, as the
// processor makes the stores: a reader in another process relies on the
// payload being in place before the flag that announces it.
#include "vyrbase.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

namespace {

#if defined(__x86_64__)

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

// The flag is stored once, last, after at least one store into the payload.
void expectFlagLast(const std::vector<size_t> &stores, size_t flag, size_t payloadStart, size_t payloadEnd)
{
    ASSERT_FALSE(stores.empty());
    EXPECT_EQ(stores.back(), flag) << "the flag is the last store";
    size_t flagStores = 0, payloadStores = 0;
    for (size_t offset : stores) {
        flagStores += offset == flag;
        payloadStores += offset >= payloadStart && offset < payloadEnd;
    }
    EXPECT_EQ(flagStores, 1u);
    EXPECT_GT(payloadStores, 0u);
}

TEST(StoreOrder, DisplayTextBeforeItsUpdatedFlag)
{
    StoreTrace trace;
    ShmDisplayLine *kept = g_pDisplayMem[0];
    g_pDisplayMem[0] = trace.record<ShmDisplayLine>();
    auto stores = trace.stores([] { addDisplayLine(0, "GPS Antenna OK"); });
    auto formatted = trace.stores([] { addDisplayLinef(0, "GPS %s Data OK", "GP"); });
    g_pDisplayMem[0] = kept;

    expectFlagLast(stores, offsetof(ShmDisplayLine, updated), offsetof(ShmDisplayLine, text),
                   sizeof(ShmDisplayLine));
    expectFlagLast(formatted, offsetof(ShmDisplayLine, updated), offsetof(ShmDisplayLine, text),
                   sizeof(ShmDisplayLine));
    EXPECT_STREQ(trace.record<ShmDisplayLine>()->text, "GPS GP Data OK");
}

TEST(StoreOrder, AlertBeforeItsPendingFlag)
{
    StoreTrace trace;
    ShmAlert *kept = g_pAlertMem;
    g_pAlertMem = trace.record<ShmAlert>();
    auto stores = trace.stores([] { addAlert(VYR_ALERT_LOSS, "NTP Server", "Synchronisation lost"); });
    g_pAlertMem = kept;

    expectFlagLast(stores, offsetof(ShmAlert, pending), offsetof(ShmAlert, level), sizeof(ShmAlert));
    EXPECT_STREQ(trace.record<ShmAlert>()->message, "Synchronisation lost");
}

TEST(StoreOrder, ReferenceClockSampleInTheModeOneOrder)
{
    StoreTrace trace;
    ShmTime *unit = trace.record<ShmTime>();
    auto stores = trace.stores([unit] { setShmTimeS(unit, timeval{1, 0}, timeval{0, 5}, 0, 0.000001f); });
    const std::vector<size_t> expected = {
        offsetof(ShmTime, valid),
        offsetof(ShmTime, mode),
        offsetof(ShmTime, count),
        offsetof(ShmTime, clockTimeStampSec),
        offsetof(ShmTime, clockTimeStampUSec),
        offsetof(ShmTime, receiveTimeStampSec),
        offsetof(ShmTime, receiveTimeStampUSec),
        offsetof(ShmTime, leap),
        offsetof(ShmTime, precision),
        offsetof(ShmTime, count),
        offsetof(ShmTime, valid),
    };
    EXPECT_EQ(stores, expected);
}

#endif  // __x86_64__

}  // namespace
