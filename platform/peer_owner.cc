#include <string>

#include "platform/peer_owner.h"

namespace kavo::platform {

std::string ToString(const TcpEndpoint& endpoint) {
  return std::to_string(endpoint.address >> 24) + "." +
         std::to_string((endpoint.address >> 16) & 0xff) + "." +
         std::to_string((endpoint.address >> 8) & 0xff) + "." +
         std::to_string(endpoint.address & 0xff) + ":" +
         std::to_string(endpoint.port);
}

}  // namespace kavo::platform
