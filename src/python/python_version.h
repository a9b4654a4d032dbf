#ifndef KELVANE_PYTHON_PYTHON_VERSION_H_
#define KELVANE_PYTHON_PYTHON_VERSION_H_

// The release series "major.minor" as text, from the numbers of a build's
// headers: KELVANE_PYTHON_SERIES(PY_MAJOR_VERSION, PY_MINOR_VERSION) is
// "3.11" when compiled against Python 3.11.
#define KELVANE_PYTHON_TEXT(number) #number
#define KELVANE_PYTHON_SERIES(major, minor) \
  KELVANE_PYTHON_TEXT(major) "." KELVANE_PYTHON_TEXT(minor)

namespace kelvane {
namespace python {

// True when the interpreter version text (as Py_GetVersion gives it) belongs
// to the release series `series` (such as "3.11"): it starts with the series
// and the next character is not a digit, so for "3.11", "3.110" is refused
// like "3.12".
bool IsCompatiblePythonVersion(const char* version, const char* series);

}  // namespace python
}  // namespace kelvane

#endif  // KELVANE_PYTHON_PYTHON_VERSION_H_
