// The order in which the writers store into the shared records, as the
// processor makes the stores: a reader in another process relies on the
// payload being in place before the flag that announces it.
#include "store_trace.h"
#include "vyrbase.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

#if VYR_STORE_TRACE

// The flag is stored once, last, after at least one store into the payload.
void expectFlagLast(const std::vector<size_t> &stores, size_t flag, size_t payloadStart,
                    size_t payloadEnd)
{
    // stores holds the offset of each store into the traced page, in the order the stores were
    // made.
    ASSERT_FALSE(stores.empty());
    EXPECT_EQ(stores.back(), flag) << "the flag is the last store";
    // A flag stored twice, or a payload never written, would let a reader see the flag with stale
    // data, so both are counted.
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
    // The writer's cached pointer is swapped for the traced page and restored afterwards, so later
    // tests use the real segment again.
    g_pDisplayMem[0] = trace.record<ShmDisplayLine>();
    auto stores = trace.stores([] { addDisplayLine(0, "GPS Antenna OK"); });
    auto formatted = trace.stores([] { addDisplayLinef(0, "GPS %s Data OK", "GP"); });
    g_pDisplayMem[0] = kept;

    // The payload runs from text to the end of the record.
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
    auto stores =
        trace.stores([] { addAlert(VYR_ALERT_LOSS, "NTP Server", "Synchronisation lost"); });
    g_pAlertMem = kept;

    // Here the payload runs from level to the end of the record, and pending must be the single
    // last store.
    expectFlagLast(stores, offsetof(ShmAlert, pending), offsetof(ShmAlert, level),
                   sizeof(ShmAlert));
    EXPECT_STREQ(trace.record<ShmAlert>()->message, "Synchronisation lost");
}

TEST(StoreOrder, ReferenceClockSampleInTheModeOneOrder)
{
    StoreTrace trace;
    ShmTime *unit = trace.record<ShmTime>();
    auto stores = trace.stores([unit] {
        setShmTimeS(unit, timeval{1, 0}, timeval{0, 5}, 0, 0.000001f);
    });
    // valid is cleared first, count is raised before and after the sample fields, and valid is set
    // last. A reader comparing count before and after therefore never accepts a half-written
    // sample.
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
    // Comparing the whole vector also checks that no other store happens, and that only count and
    // valid are stored twice.
    EXPECT_EQ(stores, expected);
}

#endif  // VYR_STORE_TRACE

}  // namespace
