// What can be learnt of a connected socket's peer without reading from it.
#pragma once

#include "platform/listener.h"

namespace helper::platform {

// Whether the peer of the connected `socket` has closed its side or reset
// the connection, asked without waiting and without taking any octet from
// it. Octets the peer sent and that are still unread mean it has not (yet)
// been seen to close: false. Safe while no other operation reads the socket.
bool PeerHasClosed(NativeSocket socket);

}  // namespace helper::platform
