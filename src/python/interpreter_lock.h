#ifndef KELVANE_PYTHON_INTERPRETER_LOCK_H_
#define KELVANE_PYTHON_INTERPRETER_LOCK_H_

#include <Python.h>

#include <chrono>
#include <thread>

namespace kelvane {
namespace python {

// Takes the interpreter lock back after native work. Once the interpreter
// is shutting down, taking it would end this thread from wherever it stands
// (in 3.11 by a forced unwind, fatal inside a destructor); such a thread waits
// instead for the process to end, holding nothing.
inline void RestoreInterpreterLock(PyThreadState* state) {
  if (_Py_IsFinalizing()) {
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

}  // namespace python
}  // namespace kelvane

#endif  // KELVANE_PYTHON_INTERPRETER_LOCK_H_
