// psustate_test.cpp - getPSUState against supplyd's record in a private IPC
// namespace, where no record exists until the test makes one.
#include "vyrbase.h"
#include "vyrpsu.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/shm.h>

namespace {

int recordId(int flags) { return shmget(static_cast<key_t>(VYR_PSU_KEY), sizeof(ShmPSU), flags); }

// One process, one attachment: the steps must run in this order.
TEST(PsuState, UnknownUntilTheMonitorsRecordExistsThenFollowsIt)
{
    ASSERT_EQ(recordId(0), -1) << "the private namespace already holds a supply record";

    EXPECT_EQ(getPSUState(), -1);
    EXPECT_EQ(getPSUState(), -1);
    EXPECT_EQ(recordId(0), -1) << "reading must not create the record";
    EXPECT_EQ(errno, ENOENT);

    // What supplyd does on its first change: the library creates the record.
    ShmPSU *record = getShmPSU();
    ASSERT_NE(record, nullptr);
    record->updated = 1;
    record->state = VYR_PSU_2_OFF;
    EXPECT_EQ(getPSUState(), VYR_PSU_2_OFF);

    for (int state : {VYR_PSU_BOTH_ON, VYR_PSU_1_OFF, VYR_PSU_SINGLE}) {
        record->state = state;
        EXPECT_EQ(getPSUState(), state);
    }
    // Clearing the change flag is a reader's affair; the state stays readable.
    record->updated = 0;
    EXPECT_EQ(getPSUState(), VYR_PSU_SINGLE);
}

}  // namespace
