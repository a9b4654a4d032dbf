#include "common/available_memory.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>

namespace kelvane {
namespace {

// The number after `key` in /proc/meminfo, in bytes; 0 if absent.
size_t MemInfo(const std::string& key) {
  std::ifstream file("/proc/meminfo");
  std::string line;
  while (std::getline(file, line)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    std::istringstream fields(line.substr(key.size()));
    size_t kilobytes = 0;
    fields >> kilobytes;
    return kilobytes * 1024;
  }
  return 0;
}

// A number from a control group's file; max() for "max" or absent.
size_t CgroupValue(const char* path) {
  std::ifstream file(path);
  std::string text;
  if (!(file >> text) || text == "max") {
    return std::numeric_limits<size_t>::max();
  }
  return static_cast<size_t>(std::stoull(text));
}

// Address space left under this process's limit (ulimit -v, RLIMIT_AS):
// the limit less what is mapped now; max() without a limit.
size_t AddressSpaceLeft() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<size_t>::max();
  }
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  if (!(statm >> pages)) return std::numeric_limits<size_t>::max();
  const size_t mapped = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const auto cap = static_cast<size_t>(limit.rlim_cur);
  return mapped < cap ? cap - mapped : 0;
}

}  // namespace

size_t AvailableMemory() {
  size_t available = MemInfo("MemAvailable:");
  try {
    const size_t limit = CgroupValue("/sys/fs/cgroup/memory.max");
    if (limit != std::numeric_limits<size_t>::max()) {
      const size_t used = CgroupValue("/sys/fs/cgroup/memory.current");
      const size_t left = used < limit ? limit - used : 0;
      available = available == 0 ? left : std::min(available, left);
    }
  } catch (const std::exception&) {
    // An unreadable limit leaves the system's figure.
  }
  const size_t address_space = AddressSpaceLeft();
  if (address_space != std::numeric_limits<size_t>::max()) {
    // An exhausted address space reads as 1 byte: 0 would mean unknown.
    available = std::max<size_t>(
        1, available == 0 ? address_space : std::min(available, address_space));
  }
  return available;
}

std::string FormatBytes(double bytes) {
  const char* units[] = {"bytes", "kB", "MB", "GB", "TB", "PB", "EB"};
  size_t unit = 0;
  while (bytes >= 1000.0 && unit + 1 < std::size(units)) {
    bytes /= 1000.0;
    ++unit;
  }
  return fmt::format("{:.3g} {}", bytes, units[unit]);
}

}  // namespace kelvane
