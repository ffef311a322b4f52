// Probing a TCP listening address before a server takes it.
#ifndef KAVO_PLATFORM_LISTEN_H_
#define KAVO_PLATFORM_LISTEN_H_

#include <string>

namespace kavo::platform {

// Tries to bind and listen on host:port (port is a number or a service name)
// and releases the socket at once. Returns the empty text when that worked,
// otherwise the reason in the form
// "listen tcp <host>:<port>: <operation>: <system reason>".
std::string ProbeListen(const std::string& host, const std::string& port);

}  // namespace kavo::platform

#endif  // KAVO_PLATFORM_LISTEN_H_
