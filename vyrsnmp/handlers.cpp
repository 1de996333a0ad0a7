// handlers.cpp - node handlers: each runs its probe, then answers a GET with
// the probe's value at the width and type its object is served with.
#include "vyrpsu.h"
#include "vyrsnmp.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace {

using TextBuffer = std::array<char, kVyrSnmpTextSize>;

// The probe has already run: a request in an unexpected mode still pays for it.
int answer(const netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests, u_char type,
           const void *value, size_t length, const char *handlerName)
{
    // A GETNEXT or any SET phase is refused here with a general error and one logged line naming
    // the handler; no value is set on the binding in that case.
    if (reqinfo->mode != MODE_GET) {
        snmp_log(LOG_ERR, "unknown mode (%d) in %s\n", reqinfo->mode, handlerName);
        return SNMP_ERR_GENERR;
    }
    // The value's octets and the length pass straight through, so the C type each wrapper below
    // picks decides how many octets the answer carries.
    snmp_set_var_typed_value(requests->requestvb, type, value, length);
    return SNMP_ERR_NOERROR;
}

// Texts go out as the whole zero-filled buffer, whatever the text's length.
int answerText(const netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests,
               const TextBuffer &text, const char *handlerName)
{
    // A short text still goes out at the full buffer size: ".GPS." becomes its five characters
    // followed by zero octets up to kVyrSnmpTextSize.
    return answer(reqinfo, requests, ASN_OCTET_STR, text.data(), text.size(), handlerName);
}

// Taking an int32_t fixes the answer at four octets; probes returning int (sync state 0-3, daemon
// 0 or 1, supply -1) are narrowed to it here.
int answerInteger(const netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests,
                  int32_t value, const char *handlerName)
{
    // The address of the by-value parameter is handed over, so the octets must be taken during
    // this call; they are not valid once it returns.
    return answer(reqinfo, requests, ASN_INTEGER, &value, sizeof value, handlerName);
}

// The antenna presence, 0 or 1, is answered as ASN_INTEGER but eight octets wide, the width the
// tests check with octetsOf<uint64_t>.
int answerAntenna(const netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests,
                  unsigned int present, const char *handlerName)
{
    // The copy into a uint64_t is what makes sizeof give eight octets; passing present directly
    // would send only the width of unsigned int.
    const uint64_t wide = present;
    return answer(reqinfo, requests, ASN_INTEGER, &wide, sizeof wide, handlerName);
}

// Seconds since the epoch, not the hundredths that TimeTicks usually carry.
int answerTime(const netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests,
               time_t seconds, const char *handlerName)
{
    // The width is that of time_t on the build's platform; a contact file that is missing or not a
    // regular file yields 0.
    return answer(reqinfo, requests, ASN_TIMETICKS, &seconds, sizeof seconds, handlerName);
}

}  // namespace

extern "C" {

int handle_morvaneVYRModelName(netsnmp_mib_handler *, netsnmp_handler_registration *,
                               netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests)
{
    TextBuffer text{};
    // The probe writes into the zero-filled buffer, and any octets it leaves untouched go out as
    // zeros; the test expects the kernel's uname version text here.
    getModelName(text.data(), text.size());
    return answerText(reqinfo, requests, text, __func__);
}

int handle_morvaneVYRNTPRefclockName(netsnmp_mib_handler *, netsnmp_handler_registration *,
                                     netsnmp_agent_request_info *reqinfo,
                                     netsnmp_request_info *requests)
{
    TextBuffer text{};
    // The probe's status is not looked at: when no line is read the buffer stays all zeros and the
    // GET still succeeds with that empty text.
    checkNTPRefTimeSource(text.data(), static_cast<int>(text.size()));
    return answerText(reqinfo, requests, text, __func__);
}

int handle_morvaneVYRNTPVersion(netsnmp_mib_handler *, netsnmp_handler_registration *,
                                netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests)
{
    TextBuffer text{};
    // Unlike the reference-clock name, the version keeps its final newline, since no last
    // character is dropped on this path.
    getNTPVersion(text.data(), static_cast<int>(text.size()));
    return answerText(reqinfo, requests, text, __func__);
}

int handle_morvaneVYRNTPCurrentStateString(netsnmp_mib_handler *, netsnmp_handler_registration *,
                                           netsnmp_agent_request_info *reqinfo,
                                           netsnmp_request_info *requests)
{
    // stateText maps any out-of-range state to "Unknown", so text is never null here; it goes out
    // unpadded at its own length, e.g. 18 octets for "Synchronised (GPS)".
    const char *text = vyr::snmp::stateText(getNTPCurrentState());
    return answer(reqinfo, requests, ASN_OCTET_STR, text, strlen(text), __func__);
}

int handle_morvaneVYRNTPCurrentState(netsnmp_mib_handler *, netsnmp_handler_registration *,
                                     netsnmp_agent_request_info *reqinfo,
                                     netsnmp_request_info *requests)
{
    // The state comes from a second read of the reference identifier; within a second it is served
    // by the same shared run as the reference-clock name, so the two agree.
    return answerInteger(reqinfo, requests, getNTPCurrentState(), __func__);
}

int handle_morvaneVYRGpsAntennaState(netsnmp_mib_handler *, netsnmp_handler_registration *,
                                     netsnmp_agent_request_info *reqinfo,
                                     netsnmp_request_info *requests)
{
    // antennaState looks at the flag once more before checking the window, so a flag present right
    // now answers 1 even between sampler ticks.
    return answerAntenna(reqinfo, requests, checkGPSAntenna(), __func__);
}

int handle_morvaneVYRRadioAntennaState(netsnmp_mib_handler *, netsnmp_handler_registration *,
                                       netsnmp_agent_request_info *reqinfo,
                                       netsnmp_request_info *requests)
{
    return answerAntenna(reqinfo, requests, checkRadioAntenna(), __func__);
}

int handle_morvaneVYRGpsLastContact(netsnmp_mib_handler *, netsnmp_handler_registration *,
                                    netsnmp_agent_request_info *reqinfo,
                                    netsnmp_request_info *requests)
{
    return answerTime(reqinfo, requests, lastContactGPS(), __func__);
}

int handle_morvaneVYRRadioLastContact(netsnmp_mib_handler *, netsnmp_handler_registration *,
                                      netsnmp_agent_request_info *reqinfo,
                                      netsnmp_request_info *requests)
{
    return answerTime(reqinfo, requests, lastContactRadio(), __func__);
}

// Logs under the name handle_morvaneGpsDataValid on purpose: not a slip to correct.
int handle_morvaneVYRGpsDataStatus(netsnmp_mib_handler *, netsnmp_handler_registration *,
                                   netsnmp_agent_request_info *reqinfo,
                                   netsnmp_request_info *requests)
{
    // The value is 1 while the GPS-valid flag file is present, otherwise 0.
    return answerInteger(reqinfo, requests, checkGPSDataValid(), "handle_morvaneGpsDataValid");
}

int handle_morvaneVYRDaemonNTPState(netsnmp_mib_handler *, netsnmp_handler_registration *,
                                    netsnmp_agent_request_info *reqinfo,
                                    netsnmp_request_info *requests)
{
    // Daemon states come from shared process-list runs, so a daemon that started or stopped within
    // the last second may still read as before.
    return answerInteger(reqinfo, requests, checkNTPDaemon(), __func__);
}

int handle_morvaneVYRDaemonGPSState(netsnmp_mib_handler *, netsnmp_handler_registration *,
                                    netsnmp_agent_request_info *reqinfo,
                                    netsnmp_request_info *requests)
{
    return answerInteger(reqinfo, requests, checkGPSDaemon(), __func__);
}

int handle_morvaneVYRDaemonRadioState(netsnmp_mib_handler *, netsnmp_handler_registration *,
                                      netsnmp_agent_request_info *reqinfo,
                                      netsnmp_request_info *requests)
{
    return answerInteger(reqinfo, requests, checkRadioDaemon(), __func__);
}

int handle_morvaneVYRPSUState(netsnmp_mib_handler *, netsnmp_handler_registration *,
                              netsnmp_agent_request_info *reqinfo, netsnmp_request_info *requests)
{
    // With no supply record attached this answers -1, which is what the test expects in its
    // private root.
    return answerInteger(reqinfo, requests, getPSUState(), __func__);
}

}  // extern "C"
