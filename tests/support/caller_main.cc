// kavo-test-caller: a client of the local control server that the
// end-to-end tests run as other accounts (through setpriv).
//
//   kavo-test-caller call PORT     one IsLoggedIn on a connection of its own;
//                                  prints "ok", or "error <code>: <message>"
//                                  and exits 1
//   kavo-test-caller hold PORT N   opens N plain TCP connections that send
//                                  nothing, prints "held <opened>", and keeps
//                                  them until its standard input ends
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pb/client_sock.grpc.pb.h"

namespace {

int Call(const std::string& port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto stub = pb_kavo_sock::Kavo::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + port, grpc::InsecureChannelCredentials(), args));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  pb_kavo_sock::IsLoggedInResponse res;
  grpc::Status st = stub->IsLoggedIn(&ctx, pb_kavo_sock::EmptyReq(), &res);
  if (st.ok()) {
    std::printf("ok\n");
    return 0;
  }
  std::printf("error %d: %s\n", static_cast<int>(st.error_code()),
              st.error_message().c_str());
  return 1;
}

int Hold(int port, int count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::vector<int> held;
  for (int i = 0; i < count; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    timeval timeout{.tv_sec = 1, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      continue;
    }
    held.push_back(fd);
  }
  std::printf("held %zu\n", held.size());
  std::fflush(stdout);
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  for (int fd : held) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "call" && argc == 3) return Call(argv[2]);
  if (mode == "hold" && argc == 4) {
    return Hold(std::atoi(argv[2]), std::atoi(argv[3]));
  }
  std::fprintf(stderr,
               "usage: kavo-test-caller call PORT | hold PORT N\n");
  return 2;
}
