#ifndef KELVANE_PYTHON_NUMPY_ARRAYS_H_
#define KELVANE_PYTHON_NUMPY_ARRAYS_H_

#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace kelvane {
namespace python {

template <typename T>
using CArray = pybind11::array_t<T, pybind11::array::c_style>;

// Arrays that arrive through a serialisation (a cluster's messages, a
// buffer with an offset) may sit at addresses no T may have; those are
// copied, the others viewed.
template <typename T>
CArray<T> Aligned(CArray<T> array) {
  if (reinterpret_cast<std::uintptr_t>(array.data()) % alignof(T) == 0) {
    return array;
  }
  CArray<T> copy(std::vector<pybind11::ssize_t>(array.shape(),
                                                array.shape() + array.ndim()));
  std::memcpy(copy.mutable_data(), array.data(),
              static_cast<size_t>(array.size()) * sizeof(T));
  return copy;
}

// Thrown through the native frames when Python code called from them
// failed; the Python exception waits in the caller's exception_ptr.
struct PythonFailed {};

}  // namespace python
}  // namespace kelvane

#endif  // KELVANE_PYTHON_NUMPY_ARRAYS_H_
