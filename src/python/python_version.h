#ifndef KELVANE_PYTHON_PYTHON_VERSION_H_
#define KELVANE_PYTHON_PYTHON_VERSION_H_

namespace kelvane {
namespace python {

// The release series the module is built for.
inline constexpr char kPythonSeries[] = "3.11";

// True when the interpreter version text (as Py_GetVersion gives it) belongs
// to the 3.11 series: it starts with "3.11" and the next character is not a
// digit, so "3.110" is refused like "3.12".
bool IsCompatiblePythonVersion(const char* version);

}  // namespace python
}  // namespace kelvane

#endif  // KELVANE_PYTHON_PYTHON_VERSION_H_
