#include "bench/soak_census.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "bench/support.h"

namespace kavo::bench {
namespace {

constexpr int64_t kDefaultGraceNs = 5'000'000'000;
constexpr int64_t kMaxGraceNs = 30'000'000'000;

std::string ReadLink(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// CLOCK_BOOTTIME minus CLOCK_MONOTONIC now: the time the machine slept.
int64_t SleptNs() {
  timespec boot, mono;
  clock_gettime(CLOCK_BOOTTIME, &boot);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  return (boot.tv_sec - mono.tv_sec) * 1'000'000'000LL +
         (boot.tv_nsec - mono.tv_nsec);
}

// The state, process group and creation time (ProcEntry::started_ns) of
// `pid` from /proc/<pid>/stat; false when the process is gone. The name may
// hold blanks and parentheses, so the fields are read after the last ')'.
bool ReadStat(pid_t pid, char* state, pid_t* pgid, int64_t* started_ns) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return false;
  int ppid = 0, group = 0;
  unsigned long long ticks = 0;  // field 22: clock ticks after boot
  if (std::sscanf(stat.c_str() + paren + 1,
                  " %c %d %d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d "
                  "%*d %*d %*d %*d %llu",
                  state, &ppid, &group, &ticks) != 4) {
    return false;
  }
  *pgid = group;
  static const long hz = sysconf(_SC_CLK_TCK);
  *started_ns = hz > 0 ? static_cast<int64_t>(ticks) *
                                 (1'000'000'000LL / hz) -
                             SleptNs()
                       : 0;
  return true;
}

std::string Comm(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(in, comm);
  return comm;
}

bool Ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

}  // namespace

TunnelCensus Classify(const std::vector<ProcEntry>& entries) {
  TunnelCensus t;
  std::set<pid_t> leaders;
  for (const ProcEntry& e : entries) {
    if (!e.standin_in_dir || Ended(e.state) || e.comm == kTreeGuardName) {
      continue;
    }
    if (e.pgid == e.pid) {
      t.programs.push_back(e.pid);
      leaders.insert(e.pid);
    } else {
      t.helpers.push_back(e.pid);
    }
  }
  for (const ProcEntry& e : entries) {
    if (std::find(t.helpers.begin(), t.helpers.end(), e.pid) !=
            t.helpers.end() &&
        leaders.count(e.pgid) == 0) {
      t.orphans.push_back(e.pid);
    }
  }
  return t;
}

Census::Census(std::string standin, std::string dir)
    : standin_(std::move(standin)), dir_(std::move(dir)) {}

TunnelCensus Census::Scan() {
  std::vector<ProcEntry> entries;
  // Each entry's time of reading, by its index in `entries`.
  std::vector<int64_t> read_at;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      const std::string base = "/proc/" + std::string(e->d_name);
      if (ReadLink(base + "/exe") != standin_) continue;
      if (ReadLink(base + "/cwd") != dir_) continue;
      ProcEntry entry;
      entry.pid = pid;
      entry.standin_in_dir = true;
      // Taken before the state is read: a running state then proves the
      // process ran at this time or later.
      const int64_t before = NowNs();
      if (!ReadStat(pid, &entry.state, &entry.pgid, &entry.started_ns)) {
        continue;
      }
      entry.comm = Comm(pid);
      entries.push_back(entry);
      read_at.push_back(before);
    }
    closedir(d);
  }
  TunnelCensus t = Classify(entries);
  MutexLock lock(&mu_);
  for (size_t i = 0; i < entries.size(); ++i) {
    const ProcEntry& e = entries[i];
    const int64_t at = read_at[i];
    if (std::find(t.programs.begin(), t.programs.end(), e.pid) ==
        t.programs.end()) {
      continue;
    }
    auto [first, last] = seen_.equal_range(e.pid);
    auto same = std::find_if(first, last, [&e](const auto& seen) {
      return seen.second.started_ns == e.started_ns;
    });
    if (same == last) {
      seen_.emplace(e.pid, SeenAlive{at, at, e.started_ns});
    } else {
      same->second.first_ns = std::min(same->second.first_ns, at);
      same->second.last_ns = std::max(same->second.last_ns, at);
    }
  }
  return t;
}

SeenHistory Census::History() {
  MutexLock lock(&mu_);
  return seen_;
}

std::vector<StartStamp> ReadStartStamps(const std::string& path) {
  std::vector<StartStamp> stamps;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    long long ns = 0, pid = 0;
    // A line may be half written while the stand-in appends it; only a
    // line that ends in a newline counts, and getline drops that newline,
    // so a last line without it is skipped below.
    if (std::sscanf(line.c_str(), "%lld %lld", &ns, &pid) >= 1 && ns > 0) {
      stamps.push_back({static_cast<int64_t>(ns), static_cast<pid_t>(pid)});
    }
  }
  if (!stamps.empty() && in.eof()) {
    // getline reached the end: see whether the file ended with a newline.
    std::ifstream again(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = again.tellg();
    if (size > 0) {
      again.seekg(size - 1);
      if (again.get() != '\n') stamps.pop_back();
    }
  }
  return stamps;
}

std::vector<Overlap> FindOverlaps(const std::vector<StartStamp>& stamps,
                                  const SeenHistory& seen) {
  std::vector<Overlap> found;
  std::map<pid_t, int> uses;
  for (const StartStamp& s : stamps) ++uses[s.pid];
  for (size_t i = 0; i + 1 < stamps.size(); ++i) {
    // A pid that two stamps name: its readings may belong to either program.
    if (stamps[i].pid == 0 || uses[stamps[i].pid] > 1) continue;
    int64_t last_ns = 0;
    auto [first, last] = seen.equal_range(stamps[i].pid);
    for (auto it = first; it != last; ++it) {
      // Created after this program stamped its start: another process.
      // (The creation is rounded down to a clock tick; a pid cannot come
      // round again within one.)
      if (it->second.started_ns > stamps[i].ns) continue;
      last_ns = std::max(last_ns, it->second.last_ns);
    }
    if (last_ns > stamps[i + 1].ns) {
      found.push_back({stamps[i], stamps[i + 1], last_ns});
    }
  }
  return found;
}

int64_t KillGraceNs(const std::string& path) {
  std::ifstream in(path);
  int64_t notify_s = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key;
    long long n = 0;
    if (words >> key && key == "explicit-exit-notify") {
      // The directive without a number means 1.
      notify_s = (words >> n) ? n : 1;
    }
  }
  if (notify_s <= 0) return kDefaultGraceNs;
  return std::min<int64_t>((notify_s + 2) * 1'000'000'000, kMaxGraceNs);
}

size_t CountLines(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += !line.empty();
  return n;
}

Usage UsageOf(pid_t pid) {
  Usage u;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) u.threads = std::atol(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kb = std::atol(line.c_str() + 6);
    if (line.rfind("RssAnon:", 0) == 0) {
      u.rss_anon_kb = std::atol(line.c_str() + 8);
    }
    if (line.rfind("RssFile:", 0) == 0) {
      u.rss_file_kb = std::atol(line.c_str() + 8);
    }
  }
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    u.fds = 0;
    while (dirent* e = readdir(d)) u.fds += e->d_name[0] != '.';
    closedir(d);
  }
  return u;
}

std::string FdKinds(pid_t pid) {
  std::map<std::string, int> kinds;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string target = ReadLink(dir + "/" + e->d_name);
      std::string kind = target.substr(0, target.find(':'));
      if (!kind.empty() && kind[0] == '/') kind = "file";
      ++kinds[kind.empty() ? "?" : kind];
    }
    closedir(d);
  }
  std::string out;
  for (auto& [kind, n] : kinds) {
    out += (out.empty() ? "" : ", ") + kind + " " + std::to_string(n);
  }
  return out;
}

std::string TcpPeers(pid_t pid, int local_port, int api_port) {
  std::set<std::string> inodes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string target = ReadLink(dir + "/" + e->d_name);
      if (target.rfind("socket:[", 0) == 0) {
        inodes.insert(target.substr(8, target.size() - 9));
      }
    }
    closedir(d);
  }
  std::map<std::string, int> kinds;
  std::set<std::string> seen;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      char local[64], remote[64];
      unsigned state = 0;
      char inode[32];
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
      if (std::sscanf(line.c_str(), "%*s %63s %63s %x %*s %*s %*s %*s %*s %31s",
                      local, remote, &state, inode) != 4 ||
          inodes.count(inode) == 0 || !seen.insert(inode).second) {
        continue;
      }
      const int lport = static_cast<int>(
          std::strtol(std::strrchr(local, ':') + 1, nullptr, 16));
      const int rport = static_cast<int>(
          std::strtol(std::strrchr(remote, ':') + 1, nullptr, 16));
      if (state == 0x0A) {
        ++kinds["listening"];
      } else if (lport == local_port) {
        ++kinds["local clients"];
      } else if (rport == api_port) {
        ++kinds["remote API"];
      } else {
        ++kinds["other"];
      }
    }
  }
  if (inodes.size() > seen.size()) {
    kinds["closed or other"] = static_cast<int>(inodes.size() - seen.size());
  }
  std::string out;
  for (auto& [kind, n] : kinds) {
    out += (out.empty() ? "" : ", ") + kind + " " + std::to_string(n);
  }
  return out.empty() ? "none" : out;
}

}  // namespace kavo::bench
