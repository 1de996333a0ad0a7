// registration.cpp - the module's entry points: the appliance's sixteen
// read-only objects under the vendor subtree and the antenna flags' sampler,
// registered and unregistered.
#include "vyrsnmp.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace {

constexpr oid kEnterpriseNumber = VYR_ENTERPRISE_NUMBER;
constexpr size_t kOidLength = 11;
using ObjectId = std::array<oid, kOidLength>;

// 1.3.6.1.4.1.E.1.1.group.member
constexpr ObjectId objectId(oid group, oid member)
{
    return {1, 3, 6, 1, 4, 1, kEnterpriseNumber, 1, 1, group, member};
}

struct HandledObject {
    const char *name;
    Netsnmp_Node_Handler *handler;
    ObjectId id;
};

constexpr ObjectId kFirmwareVersionId = objectId(0, 1);
constexpr ObjectId kFirmwareVersionValId = objectId(0, 2);

// In registration order.
constexpr std::array<HandledObject, 14> kHandledObjects = {{
    {"morvaneVYRModelName", handle_morvaneVYRModelName, objectId(0, 3)},
    {"morvaneVYRNTPRefclockName", handle_morvaneVYRNTPRefclockName, objectId(1, 3)},
    {"morvaneVYRNTPCurrentStateString", handle_morvaneVYRNTPCurrentStateString, objectId(1, 1)},
    {"morvaneVYRNTPCurrentState", handle_morvaneVYRNTPCurrentState, objectId(1, 2)},
    {"morvaneVYRNTPVersion", handle_morvaneVYRNTPVersion, objectId(1, 4)},
    {"morvaneVYRGpsAntennaState", handle_morvaneVYRGpsAntennaState, objectId(2, 1)},
    {"morvaneVYRGpsLastContact", handle_morvaneVYRGpsLastContact, objectId(2, 2)},
    {"morvaneVYRGpsDataStatus", handle_morvaneVYRGpsDataStatus, objectId(2, 3)},
    {"morvaneVYRRadioAntennaState", handle_morvaneVYRRadioAntennaState, objectId(3, 1)},
    {"morvaneVYRRadioLastContact", handle_morvaneVYRRadioLastContact, objectId(3, 2)},
    {"morvaneVYRDaemonGPSState", handle_morvaneVYRDaemonGPSState, objectId(4, 1)},
    {"morvaneVYRDaemonRadioState", handle_morvaneVYRDaemonRadioState, objectId(4, 2)},
    {"morvaneVYRDaemonNTPState", handle_morvaneVYRDaemonNTPState, objectId(4, 3)},
    {"morvaneVYRPSUState", handle_morvaneVYRPSUState, objectId(5, 1)},
}};

// Served by the agent library's watcher straight from these two.
char g_firmwareVersion[] = "v12";
int g_firmwareVersionVal = 12;

// The agent's alarm that samples the antenna flags while the module is
// loaded; 0 when none is registered.
unsigned int g_antennaSampler = 0;

void sampleAntennas(unsigned int, void *) { vyr::snmp::sampleAntennaFlags(); }

int registerStringInstance(const char *name, const oid *reg_oid, size_t reg_oid_len, char *data,
                           size_t data_len, Netsnmp_Node_Handler *subhandler, int modes)
{
    netsnmp_watcher_info *watcher =
        netsnmp_create_watcher_info(data, data_len, ASN_OCTET_STR, WATCHER_MAX_SIZE);
    netsnmp_handler_registration *registration =
        netsnmp_create_handler_registration(name, subhandler, reg_oid, reg_oid_len, modes);
    int result = netsnmp_register_watched_scalar(registration, watcher);
    // The agent library leaves the watcher to its creator. Once registered it
    // goes to the watcher's handler, so unregistering frees it with the rest;
    // a refused registration leaves nothing that could still use it.
    netsnmp_mib_handler *watcherHandler =
        result == MIB_REGISTERED_OK
            ? netsnmp_find_handler_by_name(registration, WATCHER_HANDLER_NAME)
            : nullptr;
    if (watcherHandler != nullptr)
        netsnmp_owns_watcher_info(watcherHandler);
    else
        free(watcher);
    return result;
}

}  // namespace

extern "C" {

int netsnmp_register_read_only_string_instance(const char *name, const oid *reg_oid,
                                               size_t reg_oid_len, char *data, size_t data_len,
                                               Netsnmp_Node_Handler *subhandler)
{
    return registerStringInstance(name, reg_oid, reg_oid_len, data, data_len, subhandler,
                                  HANDLER_CAN_RONLY);
}

int netsnmp_register_string_instance(const char *name, const oid *reg_oid, size_t reg_oid_len,
                                     char *data, size_t data_len, Netsnmp_Node_Handler *subhandler)
{
    return registerStringInstance(name, reg_oid, reg_oid_len, data, data_len, subhandler,
                                  HANDLER_CAN_RWRITE);
}

// A refused registration is left out; the others go ahead. The antenna
// objects answer from the flags seen since the load, so the first look is
// at once, before the sampler's first second has passed.
void init_morvaneVYRAgentPluginObject(void)
{
    vyr::snmp::sampleAntennaFlags();
    g_antennaSampler = snmp_alarm_register(vyr::snmp::kAntennaSamplePeriodSeconds, SA_REPEAT,
                                           sampleAntennas, nullptr);
    netsnmp_register_read_only_string_instance(
        "morvaneVYRFirmwareVersion", kFirmwareVersionId.data(), kOidLength, g_firmwareVersion,
        strlen(g_firmwareVersion), nullptr);
    netsnmp_register_read_only_int_instance("morvaneVYRFirmwareVersionVal",
                                            kFirmwareVersionValId.data(), kOidLength,
                                            &g_firmwareVersionVal, nullptr);
    for (const HandledObject &object : kHandledObjects) {
        netsnmp_register_scalar(netsnmp_create_handler_registration(
            object.name, object.handler, object.id.data(), kOidLength, HANDLER_CAN_RONLY));
    }
}

// Every registration must go: the agent would otherwise call into the
// unloaded object at the next request or alarm.
void deinit_morvaneVYRAgentPluginObject(void)
{
    if (g_antennaSampler != 0) {
        snmp_alarm_unregister(g_antennaSampler);
        g_antennaSampler = 0;
    }
    for (ObjectId id : {kFirmwareVersionId, kFirmwareVersionValId})
        unregister_mib(id.data(), kOidLength);
    for (const HandledObject &object : kHandledObjects) {
        ObjectId id = object.id;
        unregister_mib(id.data(), kOidLength);
    }
}

}  // extern "C"
