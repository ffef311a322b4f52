#include "tests/support/harness.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace kavo::testing {

namespace {

// The words of $KAVO_TEST_SERVICE_RUNNER.
std::vector<std::string> Runner() {
  std::vector<std::string> words;
  const char* runner = std::getenv("KAVO_TEST_SERVICE_RUNNER");
  std::istringstream in(runner != nullptr ? runner : "");
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The runner's words followed by the service binary.
std::vector<std::string> ServiceCommand() {
  std::vector<std::string> command = Runner();
  const char* service = std::getenv("KAVO_TEST_SERVICE");
  command.push_back(service != nullptr && *service != '\0' ? service
                                                           : KAVO_BINARY_DIR
                        "/kavo-client-service");
  return command;
}

}  // namespace

std::string WinePath(const std::string& path) {
  std::string out = "Z:" + path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

bool UnderWine() {
  std::vector<std::string> runner = Runner();
  if (runner.empty()) return false;
  std::string name = std::filesystem::path(runner[0]).filename().string();
  return name.rfind("wine", 0) == 0;
}

bool WaitUntilUnlocked(const std::string& file,
                       std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&file] {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return true;  // no file, no lock
        struct flock probe = {};
        probe.l_type = F_WRLCK;  // conflicts with every lock of another
        probe.l_whence = SEEK_SET;
        probe.l_start = 0;
        probe.l_len = 0;  // the whole file
        const bool free =
            ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_UNLCK;
        ::close(fd);
        return free;
      },
      timeout);
}

TempDir::TempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "kavo-test-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) std::abort();
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

namespace {

// Reserves `port` for this process among the test processes that run at
// the same time (CTest runs several): a lock on a file named after it, held
// until the process ends, however it ends. A port that another test process
// handed out is never handed out here, even before its service has bound it.
bool ReservePort(int port) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / "kavo-test-ports";
  if (::mkdir(dir.c_str(), 01777) == 0) ::chmod(dir.c_str(), 01777);
  const std::string path = (dir / std::to_string(port)).string();
  int fd =
      ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open: the lock lasts as long
}

}  // namespace

int FreePort() {
  static std::mt19937 rng(std::random_device{}());
  static std::mutex mu;
  static std::set<int> handed_out;  // by this process, each once
  std::lock_guard<std::mutex> lock(mu);
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int tries = 0; tries < 200; ++tries) {
    int port = pick(rng);
    if (handed_out.contains(port) || !ReservePort(port)) continue;
    handed_out.insert(port);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool free =
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    if (free) return port;
  }
  std::abort();
}

void WriteFile(const std::string& path, std::string_view content, int mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {

// Copies the Windows stand-in of the tunnel program
// (KAVO_TEST_TUNNEL_STANDIN) to `<dir>/<name>` and returns the copy's
// Windows path: the service starts programs by full Windows path only.
std::string CopyWindowsStandin(const std::string& dir,
                               const std::string& name) {
  const char* standin = std::getenv("KAVO_TEST_TUNNEL_STANDIN");
  if (standin == nullptr) std::abort();
  const std::string path = dir + "/" + name;
  std::filesystem::copy_file(standin, path,
                             std::filesystem::copy_options::overwrite_existing);
  return WinePath(path);
}

}  // namespace

std::string WriteTunnelScript(const std::string& dir,
                              const std::string& behaviour) {
  if (UnderWine()) {
    return CopyWindowsStandin(dir, "tunnel-" + behaviour + ".exe");
  }
  std::string path = dir + "/tunnel-" + behaviour + ".sh";
  std::string on_int = behaviour == "honour"   ? "trap 'exit 0' INT"
                       : behaviour == "ignore" ? "trap '' INT"
                                               : "";
  std::string body =
      behaviour == "exit" ? "exit 3" : "while :; do sleep 0.05; done";
  WriteFile(path,
            "#!/bin/sh\n" + on_int + "\n" +
                "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + dir +
                "/tunnel-args'\n" + "echo --- >> '" + dir + "/tunnel-args'\n" +
                "echo $$ > '" + dir + "/tunnel-pid'\n" + body + "\n",
            0755);
  return path;
}

std::string WriteTunnelScriptWithChild(const std::string& dir,
                                       const std::string& behaviour) {
  if (UnderWine()) {
    // The stand-in starts its child from beside itself; each copy takes its
    // part from its name.
    CopyWindowsStandin(dir, "tunnel-child.exe");
    return CopyWindowsStandin(dir, "tunnel-" + behaviour + "-with-child.exe");
  }
  std::string tunnel = WriteTunnelScript(dir, behaviour);
  std::string path = dir + "/tunnel-" + behaviour + "-with-child.sh";
  std::string pid_file = dir + "/tunnel-child-pid";
  WriteFile(path,
            "#!/bin/sh\nsleep 300 &\necho $! > '" + pid_file + ".tmp'\nmv '" +
                pid_file + ".tmp' '" + pid_file + "'\nexec '" + tunnel +
                "' \"$@\"\n",
            0755);
  return path;
}

void WriteUrlHandlerScript(const std::string& dir) {
  WriteFile(dir + "/rundll32",
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                dir + "/rundll32-args'\necho --- >> '" + dir +
                "/rundll32-args'\n",
            0755);
}

namespace {

// Starts `argv[0]` in `workdir` with the inherited environment changed as
// `env` says, standard input on the null device and standard output and
// error appended to `log_path`. Returns the pid, or -1.
pid_t SpawnLogged(const std::string& workdir,
                  const std::map<std::string, std::optional<std::string>>& env,
                  std::vector<std::string> args, const std::string& log_path) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (env.count(name) == 0) entries.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value.has_value()) entries.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc =
      ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

std::unique_ptr<ServiceProcess> ServiceProcess::Spawn(
    const std::string& workdir,
    const std::map<std::string, std::optional<std::string>>& env) {
  std::string log_path = workdir + "/service.log";
  pid_t pid = SpawnLogged(workdir, env, ServiceCommand(), log_path);
  if (pid < 0) return nullptr;
  return std::unique_ptr<ServiceProcess>(new ServiceProcess(pid, log_path));
}

std::unique_ptr<ServiceProcess> ServiceProcess::SpawnWithDescriptorLimit(
    const std::string& workdir,
    const std::map<std::string, std::optional<std::string>>& env, int soft,
    int hard) {
  // The shell sets the limits and then becomes the service, so the pid is
  // the service's. The soft limit goes first: a hard limit below the soft
  // one in force would be refused.
  std::string script = "ulimit -S -n " + std::to_string(soft) +
                       " && ulimit -H -n " + std::to_string(hard) +
                       " && exec \"$0\" \"$@\"";
  std::string log_path = workdir + "/service.log";
  std::vector<std::string> args = {"/bin/sh", "-c", script};
  for (std::string& word : ServiceCommand()) args.push_back(std::move(word));
  pid_t pid = SpawnLogged(workdir, env, std::move(args), log_path);
  if (pid < 0) return nullptr;
  return std::unique_ptr<ServiceProcess>(new ServiceProcess(pid, log_path));
}

std::unique_ptr<ServiceProcess> ServiceProcess::SpawnWithPrefix(
    const std::string& workdir,
    const std::map<std::string, std::optional<std::string>>& env,
    const std::vector<std::string>& prefix) {
  std::string log_path = workdir + "/service.log";
  std::vector<std::string> args = prefix;
  for (std::string& word : ServiceCommand()) args.push_back(std::move(word));
  pid_t pid = SpawnLogged(workdir, env, std::move(args), log_path);
  if (pid < 0) return nullptr;
  return std::unique_ptr<ServiceProcess>(new ServiceProcess(pid, log_path));
}

ServiceProcess::~ServiceProcess() {
  if (!exit_.has_value()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string ServiceProcess::Log() const {
  std::string log = ReadFile(log_path_).value_or("");
  if (UnderWine()) {
    // Wine's own complaint, written to the program's standard error when a
    // thread of it is still talking to Wine's server while the process
    // ends ("wine client error:2b8: sendmsg: Bad file descriptor"): the
    // service's RPC threads are still busy when it exits at a refused
    // start. Windows itself writes nothing then, so it is not the service's
    // output. Such lines are kept when the service wrote nothing before
    // them: then Wine failed to run the program at all, and its complaint
    // is the only account of why.
    std::string own;
    own.reserve(log.size());
    bool service_wrote = false;
    for (size_t start = 0; start < log.size();) {
      size_t end = log.find('\n', start);
      end = end == std::string::npos ? log.size() : end + 1;
      std::string_view line(log.data() + start, end - start);
      const bool wine = line.rfind("wine client error:", 0) == 0;
      if (!wine || !service_wrote) own += line;
      service_wrote = service_wrote || !wine;
      start = end;
    }
    log = std::move(own);
  }
  return log;
}

int ServiceProcess::CountInLog(std::string_view needle) const {
  std::string log = Log();
  int n = 0;
  for (size_t at = log.find(needle); at != std::string::npos;
       at = log.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

bool ServiceProcess::WaitForLog(std::string_view needle,
                                std::chrono::milliseconds timeout) {
  bool found = false;
  WaitUntil(
      [&] {
        found = Log().find(needle) != std::string::npos;
        // A process that has ended writes nothing more.
        return found || WaitExit(std::chrono::milliseconds(0)).has_value();
      },
      timeout);
  return found || Log().find(needle) != std::string::npos;
}

std::optional<int> ServiceProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (exit_.has_value()) return exit_;
  int status = 0;
  bool done = WaitUntil(
      [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
  if (!done) return std::nullopt;
  exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exit_;
}

void ServiceProcess::Kill(int signal) {
  if (!exit_.has_value()) ::kill(pid_, signal);
}

std::unique_ptr<pb_kavo_sock::Kavo::Stub> ServiceProcess::Stub(
    const std::string& port) const {
  return pb_kavo_sock::Kavo::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + port, grpc::InsecureChannelCredentials()));
}

StderrCapture::StderrCapture() {
  std::fflush(stderr);
  saved_fd_ = ::dup(2);
  int fd = ::open((dir_ / "stderr").c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  ::dup2(fd, 2);
  ::close(fd);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  ::dup2(saved_fd_, 2);
  ::close(saved_fd_);
}

std::string StderrCapture::Text() const {
  return ReadFile(dir_ / "stderr").value_or("");
}

std::unique_ptr<grpc::ClientContext> Deadline(
    std::chrono::milliseconds timeout) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + timeout);
  return ctx;
}

namespace {

// Whether a /proc/PID/stat line names an ended process: its state follows
// the last ')', and Z and X have ended.
bool HasEnded(const std::string& stat) {
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() &&
         (stat[paren + 2] == 'Z' || stat[paren + 2] == 'X');
}

}  // namespace

std::vector<pid_t> RunningProcesses(std::string_view part) {
  std::vector<pid_t> found;
  const std::string wine_part =
      UnderWine() ? WinePath(std::string(part)) : std::string(part);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = ReadFile(entry.path() / "cmdline").value_or("");
    if (cmdline.find(part) == std::string::npos &&
        cmdline.find(wine_part) == std::string::npos) {
      continue;
    }
    if (HasEnded(ReadFile(entry.path() / "stat").value_or(""))) continue;
    found.push_back(std::atoi(name.c_str()));
  }
  return found;
}

bool Running(pid_t pid) {
  // kill(0 or less, 0) asks about a group or every process: never one.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::optional<std::string> stat =
      ReadFile("/proc/" + std::to_string(pid) + "/stat");
  return !stat.has_value() || !HasEnded(*stat);
}

int ThreadCount(pid_t pid) {
  std::string status =
      ReadFile("/proc/" + std::to_string(pid) + "/status").value_or("");
  size_t at = status.find("\nThreads:");
  if (at == std::string::npos) return -1;
  return std::atoi(status.c_str() + at + 9);
}

std::map<std::string, std::optional<std::string>> ServiceEnv(
    const TempDir& dir, int port) {
  return {{"OVPN_PATH", dir / "tunnel"},
          {"CONF_PATH", dir / "conf.ovpn"},
          {"PORT", std::to_string(port)},
          {"KAVO_GUI_CLIENT_ADDR", "127.0.0.1:9"},
          {"API_RPC_SERVER", "127.0.0.1"},
          {"API_RPC_PORT", std::to_string(FreePort())},
          {"API_RPC_TLS", std::nullopt}};
}

}  // namespace kavo::testing
