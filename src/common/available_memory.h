#ifndef KELVANE_COMMON_AVAILABLE_MEMORY_H_
#define KELVANE_COMMON_AVAILABLE_MEMORY_H_

#include <cstddef>
#include <string>

namespace kelvane {

// Bytes this process could still allocate without swapping or being killed:
// the system's available memory, or less under a control group's limit or
// an address-space limit (RLIMIT_AS). 0 when unknown.
size_t AvailableMemory();

// "8.7 GB", "512 MB": an amount for messages.
std::string FormatBytes(double bytes);

}  // namespace kelvane

#endif  // KELVANE_COMMON_AVAILABLE_MEMORY_H_
