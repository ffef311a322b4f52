// kavo-dev-api: a development server of the remote API. See README.md.

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "absl/strings/numbers.h"
#include "platform/termination.h"
#include "tools/dev_api/dev_api_server.h"

namespace {

constexpr char kUsage[] =
    "usage: kavo-dev-api [--host ADDR] [--port N] [--profile FILE]\n"
    "\n"
    "A development server of the remote API (pb.Kavo), plaintext gRPC.\n"
    "\n"
    "  --host ADDR     address to listen on (default 127.0.0.1)\n"
    "  --port N        port to listen on (default 50051; 0: any free port)\n"
    "  --profile FILE  connect profile to issue (default: a built-in demo)\n"
    "  --help          print this help and exit\n"
    "\n"
    "Prints \"kavo-dev-api listening on HOST:PORT\" on standard output once\n"
    "it serves, and each one-time code on standard error. The demo account\n"
    "is demo@kavo.test, mobile +15550100 (password: see README.md).\n"
    "Stops on SIGINT, SIGTERM or SIGHUP (Windows: Ctrl-C, Ctrl-Break or\n"
    "the console's close).\n";

struct Flags {
  std::string host = "127.0.0.1";
  int port = 50051;
  std::optional<std::string> profile_path;
};

int UsageError(std::string_view message) {
  std::cerr << "kavo-dev-api: " << message << "\n" << kUsage;
  return 2;
}

// Parses argv into *flags; returns -1 to go on, or the exit code.
int ParseFlags(int argc, char** argv, Flags* flags) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (name != "--host" && name != "--port" && name != "--profile") {
      return UsageError("unknown argument: " + std::string(arg));
    }
    if (!value) {
      if (i + 1 == argc) {
        return UsageError(std::string(name) + " needs a value");
      }
      value = argv[++i];
    }
    if (name == "--host") {
      if (value->empty()) return UsageError("--host needs a value");
      flags->host = std::string(*value);
    } else if (name == "--port") {
      if (!absl::SimpleAtoi(absl::string_view(value->data(), value->size()),
                            &flags->port) ||
          flags->port < 0 || flags->port > 65535) {
        return UsageError("--port takes a number from 0 to 65535");
      }
    } else {
      flags->profile_path = std::string(*value);
    }
  }
  return -1;
}

bool ReadFile(const std::string& path, std::string* out) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char buffer[1 << 16];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    out->append(buffer, n);
  }
  const bool ok = std::ferror(file) == 0;
  const int saved = errno;
  std::fclose(file);
  errno = saved;
  return ok;
}

// The first request to stop, handed from the handler's thread to main.
// Safe for concurrent use.
class StopRequest {
 public:
  void Set(const char* request) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!request_.empty()) return;
      request_ = request;
    }
    cv_.notify_all();
  }

  // Blocks until Set was called; returns the request's name.
  std::string Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !request_.empty(); });
    return request_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string request_;  // guarded by mu_
};

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (int code = ParseFlags(argc, argv, &flags); code >= 0) return code;

  kavo::dev_api::Options options;
  if (flags.profile_path) {
    options.profile.clear();
    if (!ReadFile(*flags.profile_path, &options.profile)) {
      std::cerr << "kavo-dev-api: cannot read profile " << *flags.profile_path
                << ": " << std::strerror(errno) << "\n";
      return 1;
    }
  }

  // Requests to stop are held from before gRPC starts its threads, so that
  // none of them ends the process, and taken by the handler below.
  kavo::platform::HoldTerminationRequests();

  auto server =
      kavo::dev_api::DevApiServer::Start(flags.host, flags.port, options);
  if (!server.ok()) {
    std::cerr << "kavo-dev-api: " << server.status().message() << "\n";
    return 1;
  }

  // Never destroyed: the handler may run while the process exits.
  auto* stop = new StopRequest();
  if (std::string error = kavo::platform::OnTerminationRequest(
          [stop](const char* request) { stop->Set(request); });
      !error.empty()) {
    // A request now ends the process at once, without the clean stop.
    std::cerr << "kavo-dev-api: " << error << "\n";
  }
  std::cout << "kavo-dev-api listening on " << (*server)->address()
            << std::endl;

  const std::string request = stop->Wait();
  std::cerr << "kavo-dev-api: stopping on " << request << "\n";
  (*server)->Shutdown();
  return 0;
}
