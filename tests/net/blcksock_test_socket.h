// Block sockets for the tests: the TCP socket's type and protocol (stream,
// TCP) and a datagram socket, as the derived socket classes answer them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "net/obx_snps_blcksock.h"

class TTestTcpSocket : public TBlockSocket {
 public:
  int32_t SocketTypeCode() const override { return SOCK_STREAM; }
  int32_t SocketProtocolCode() const override { return IPPROTO_TCP; }
};

class TTestUdpSocket : public TBlockSocket {
 public:
  int32_t SocketTypeCode() const override { return SOCK_DGRAM; }
  int32_t SocketProtocolCode() const override { return IPPROTO_UDP; }
};
