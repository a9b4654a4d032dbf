#include "common/available_memory.h"

#include <fmt/format.h>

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
