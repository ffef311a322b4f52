#include "bench/soak_census.h"

#include <dirent.h>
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

// The state and process group of `pid` from /proc/<pid>/stat; false when
// the process is gone. The name may hold blanks and parentheses, so the
// fields are read after the last ')'.
bool ReadStat(pid_t pid, char* state, pid_t* pgid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return false;
  int ppid = 0, group = 0;
  if (std::sscanf(stat.c_str() + paren + 1, " %c %d %d", state, &ppid,
                  &group) != 3) {
    return false;
  }
  *pgid = group;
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
  std::vector<std::pair<pid_t, int64_t>> read_at;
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
      if (!ReadStat(pid, &entry.state, &entry.pgid)) continue;
      entry.comm = Comm(pid);
      entries.push_back(entry);
      read_at.emplace_back(pid, before);
    }
    closedir(d);
  }
  TunnelCensus t = Classify(entries);
  MutexLock lock(&mu_);
  for (auto& [pid, at] : read_at) {
    if (std::find(t.programs.begin(), t.programs.end(), pid) ==
        t.programs.end()) {
      continue;
    }
    auto [it, fresh] = seen_.emplace(pid, SeenAlive{at, at});
    if (!fresh) {
      it->second.first_ns = std::min(it->second.first_ns, at);
      it->second.last_ns = std::max(it->second.last_ns, at);
    }
  }
  return t;
}

std::map<pid_t, SeenAlive> Census::History() {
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
                                  const std::map<pid_t, SeenAlive>& seen) {
  std::vector<Overlap> found;
  std::map<pid_t, int> uses;
  for (const StartStamp& s : stamps) ++uses[s.pid];
  for (size_t i = 0; i + 1 < stamps.size(); ++i) {
    auto it = seen.find(stamps[i].pid);
    // A reused pid's readings may belong to either program.
    if (stamps[i].pid == 0 || it == seen.end() || uses[stamps[i].pid] > 1) {
      continue;
    }
    if (it->second.last_ns > stamps[i + 1].ns) {
      found.push_back({stamps[i], stamps[i + 1], it->second.last_ns});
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
