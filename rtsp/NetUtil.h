// Socket helpers of the RTSP library: datagram sockets for RTP/RTCP, receive
// buffer sizing, address text.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "rtsp/UsageEnvironment.h"

namespace corvane::rtsp {

// A non-blocking, close-on-exec UDP socket bound to localAddress (numeric;
// empty means any address of the family) and port (0 for any). -1 with the
// environment's result message set on failure.
int setupDatagramSocket(UsageEnvironment &env, const std::string &localAddress, uint16_t port,
                        int family = AF_INET);
uint16_t boundPort(int socket);

// The kernel's receive buffer size of a socket, in bytes.
unsigned getReceiveBufferSize(UsageEnvironment &env, int socket);
// Asks for requestedSize (privileged form first, then the normal one, halving
// until accepted); returns the size now in effect.
unsigned increaseReceiveBufferTo(UsageEnvironment &env, int socket, unsigned requestedSize);

std::string addressText(const sockaddr_storage &addr);
// True when both hold the same IP address (ports are ignored).
bool sameHost(const sockaddr_storage &a, const sockaddr_storage &b);
void setPort(sockaddr_storage &addr, uint16_t port);

}  // namespace corvane::rtsp
