// The port number that a socket's own address holds, IPv4 or IPv6: the
// system's address structures have the same members on every system, so
// each socket file reads them through this one piece.
#pragma once

template <typename V4, typename V6, typename Storage, typename ToHost>
int BoundPortOf(const Storage& address, int v6Family, ToHost toHost) {
    return address.ss_family == v6Family ? toHost(reinterpret_cast<const V6*>(&address)->sin6_port)
                                         : toHost(reinterpret_cast<const V4*>(&address)->sin_port);
}
