// psustate.cpp - reads the supply state from supplyd's shared record without
// ever creating the record.
#include "vyrbase.h"
#include "vyrpsu.h"
#include "vyrutil.h"

#include <sys/shm.h>

namespace {

constexpr int kNoRecord = -1;

// Kept for the life of the reader, like every attachment in the firmware.
const ShmPSU *g_psuRecord = nullptr;

// Attaching without IPC_CREAT: a reader that created the record would answer
// a fresh 0 (single supply) for an appliance whose monitor never ran.
const ShmPSU *attachExistingRecord()
{
    int id = shmget(static_cast<key_t>(VYR_PSU_KEY), sizeof(ShmPSU), 0);
    if (id < 0)
        return nullptr;
    void *address = shmat(id, nullptr, SHM_RDONLY);
    if (address == reinterpret_cast<void *>(-1))
        return nullptr;
    return static_cast<const ShmPSU *>(address);
}

}  // namespace

extern "C" int getPSUState(void)
{
    if (g_psuRecord == nullptr)
        g_psuRecord = attachExistingRecord();
    // supplyd stores state last, after updated: the acquire load pairs with
    // that store, so the state read is one supplyd finished publishing.
    return g_psuRecord == nullptr ? kNoRecord : vyr::observe(g_psuRecord->state);
}
