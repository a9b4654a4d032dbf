#ifndef KELVANE_PYTHON_INTERPRETER_LOCK_H_
#define KELVANE_PYTHON_INTERPRETER_LOCK_H_

#include <Python.h>
#include <cxxabi.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <exception>
#include <thread>

namespace kelvane {
namespace python {

// Whether the interpreter is shutting down (a private call until 3.13
// made it public and removed the old name).
inline bool InterpreterFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Takes the interpreter lock back after native work. Once the interpreter
// is shutting down, taking it would end this thread from wherever it stands
// (in 3.11 by a forced unwind, fatal inside a destructor); such a thread waits
// instead for the process to end, holding nothing.
inline void RestoreInterpreterLock(PyThreadState* state) {
  if (InterpreterFinalizing()) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  PyEval_RestoreThread(state);
}

// Runs work() without the interpreter lock. The lock is taken back in
// ordinary code rather than in a destructor (see RestoreInterpreterLock).
template <typename F>
void WithoutInterpreterLock(F&& work) {
  PyThreadState* state = PyEval_SaveThread();
  try {
    work();
  } catch (...) {
    RestoreInterpreterLock(state);
    throw;
  }
  RestoreInterpreterLock(state);
}

// For progress callbacks that native training calls without the lock: takes
// the lock and runs body(), which calls into Python and says whether to go
// on, then checks for a pending signal such as Ctrl-C (which a built-in
// callable would never notice). An exception (from body or the signal) ends
// the run and is kept in *error for the caller to raise once the native call
// has returned, so nothing crosses the native frames. During interpreter
// shutdown the lock cannot be had; the run stops instead.
template <typename F>
bool CallPython(std::exception_ptr* error, F&& body) {
  if (InterpreterFinalizing()) return false;
  pybind11::gil_scoped_acquire acquire;
  try {
    const bool go_on = body();
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
    return go_on;
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended; let it unwind
  } catch (...) {
    *error = std::current_exception();
    return false;
  }
}

}  // namespace python
}  // namespace kelvane

#endif  // KELVANE_PYTHON_INTERPRETER_LOCK_H_
