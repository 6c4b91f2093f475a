// Which system interfaces the data path uses. The native path takes what the
// host offers (on Linux: TUN offloads with a virtio-net header, UDP GSO and
// GRO, recvmmsg/sendmmsg); the portable path takes only what macOS also has
// (one packet per TUN read or write, one datagram per socket call), so that
// the path a Mac takes can be run and measured on Linux.
#pragma once

namespace wg {

enum class DataPath { native, portable };

}  // namespace wg
