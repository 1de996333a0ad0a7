// simproc.h - process plumbing of the simulation tools: going into the
// background, and the local sockets that hand out a port's master side and
// carry the receiver simulator's commands.
#pragma once

#include <cstddef>

namespace serialsim {

// Detaches the caller: the parent ends at once with status 0, the child
// continues in a new session with its standard streams on /dev/null, so a
// caller that collects the output sees it end. Returns -1 when fork fails.
int goBackground();

// Path of a port's file of the given kind in the run directory: sockets
// "master" and "receiver", the receiver's "edges" log. 0 when it does not fit.
int runPath(const char *port, const char *kind, char *out, size_t size);

// A listening sequenced-packet socket at path (a stale one is replaced), or -1.
int listenAt(const char *path);

// A connection to the socket at path, or -1.
int connectTo(const char *path);

// Sends one message carrying the descriptor fd. Returns 0 or -1.
int sendFd(int sock, int fd);

// Receives a descriptor sent with sendFd, or -1.
int receiveFd(int sock);

// One request and its answer on a fresh connection to path: the answer is
// terminated in reply. Returns 0, or -1 with errno when nothing answered.
int request(const char *path, const char *message, char *reply, size_t replySize);

}  // namespace serialsim
