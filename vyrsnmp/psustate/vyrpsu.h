/*
 * vyrpsu.h - the power supplies' state as supplyd last published it, for
 * readers outside the daemon (the SNMP plug-in).
 */
#ifndef VYRPSU_H
#define VYRPSU_H

#ifdef __cplusplus
extern "C" {
#endif

/* The supply state of the last change supplyd published (0-3), or -1 when
 * no supply record exists or it cannot be attached. */
__attribute__((visibility("default"))) int getPSUState(void);

#ifdef __cplusplus
}
#endif

#endif /* VYRPSU_H */
