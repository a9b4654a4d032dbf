#ifndef KELVANE_PYTHON_ANN_MODULE_H_
#define KELVANE_PYTHON_ANN_MODULE_H_

#include <pybind11/pybind11.h>

namespace kelvane {
namespace python {

// Registers the module's functions. Failures leave as exceptions.
void InitANN(pybind11::module_* module);

}  // namespace python
}  // namespace kelvane

#endif  // KELVANE_PYTHON_ANN_MODULE_H_
