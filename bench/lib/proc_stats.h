// What the benchmarks read of a server process and how they place their own
// client: its peak resident memory and CPU time from /proc, and the pinning
// of the calling thread to the client cores. Header only.
#pragma once

#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace benchsupport {

struct ProcStats {
  long peak_kib = -1;  // VmHWM
  double cpu_s = -1;   // user + system time so far
};

// Of process `pid`; -1s for what cannot be read.
inline ProcStats ReadProcStats(pid_t pid) {
  ProcStats out;
  const std::string dir = "/proc/" + std::to_string(pid);
  FILE* f = std::fopen((dir + "/stat").c_str(), "r");
  if (f == nullptr) return out;
  char line[512];
  size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  line[n] = 0;
  // pid (comm) state ppid ...; comm may hold spaces, so parse after ')'.
  // Fields 14 and 15 (utime, stime) in clock ticks; ours start at field 3.
  const char* close = std::strrchr(line, ')');
  unsigned long long ut = 0, st = 0;
  if (close && std::sscanf(close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) == 2) {
    out.cpu_s = static_cast<double>(ut + st) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  FILE* s = std::fopen((dir + "/status").c_str(), "r");
  if (s == nullptr) return out;
  while (std::fgets(line, sizeof line, s) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) out.peak_kib = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(s);
  return out;
}

// Cores 2-5, the benchmarks' client cores, where this machine has them (the
// servers run on 0 and 1).
inline void PinToClientCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  for (int c = 2; c <= 5 && c < n; ++c) CPU_SET(c, &set);
  if (CPU_COUNT(&set) > 0) ::sched_setaffinity(0, sizeof set, &set);
}

}  // namespace benchsupport
