/*
 * Tests whether an interpreter's version text belongs to a release series.
 */
#include "python/python_version.h"

#include <cstring>

namespace kelvane {
namespace python {

bool IsCompatiblePythonVersion(const char* version, const char* series) {
  const size_t length = std::strlen(series);
  if (version == nullptr || std::strncmp(version, series, length) != 0) {
    return false;
  }
  // After a full match this is at worst the terminator, so "3.11" alone passes.
  const char next = version[length];
  return next < '0' || next > '9';
}

}  // namespace python
}  // namespace kelvane
