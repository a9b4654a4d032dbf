#ifndef KELVANE_PYTHON_BUILD_CONFIG_H_
#define KELVANE_PYTHON_BUILD_CONFIG_H_

#include <pybind11/pybind11.h>

namespace kelvane {
namespace python {

// Registers build_config(): the instruction-set level the kernels run at,
// the levels compiled in and the processor's, the vector widths of the
// running code, and the libraries compiled in or loaded.
void BindBuildConfig(pybind11::module_& m);

}  // namespace python
}  // namespace kelvane

#endif  // KELVANE_PYTHON_BUILD_CONFIG_H_
