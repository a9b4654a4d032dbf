/*
 * Answers the training code's requests for normal equations by calling methods of a Python object
 * and copying what they return into Eigen structures. Each request is a body run through Call,
 * which ends in one of three ways: a normal return, PythonFailed, or parallel::Cancelled when the
 * object gave up. The Read helpers run inside those bodies and compare array sizes with p_ and m_
 * before copying. An output argument may be partly written when a request throws, so its contents
 * count only after a normal return.
 */
#include "python/python_source.h"

#include <algorithm>
#include <stdexcept>

#include "parallel/cancellation.h"
#include "python/interpreter_lock.h"

namespace py = pybind11;

namespace kelvane {
namespace python {

template <typename F>
void PythonSource::Call(F&& body) {
  bool answered = false;
  // The body's result is kept apart from CallPython's: the lambda returns true whenever body
  // finishes, so a false from CallPython means a failure and not a source that gave up.
  if (!CallPython(error_, [&] {
        answered = body();
        return true;
      })) {
    throw PythonFailed{};
  }
  if (!answered) throw parallel::Cancelled{};
}

// Also wraps the direction v in Product, since it has p_ entries like the weights.
CArray<double> PythonSource::Weights(const double* weights) const {
  return CArray<double>(static_cast<py::ssize_t>(p_), weights);
}

void PythonSource::ReadEquations(const py::tuple& answer,
                                 lm::NormalEquations* out) const {
  const auto jtj = Aligned(answer[0].cast<CArray<double>>());
  const auto jtr = Aligned(answer[1].cast<CArray<double>>());
  const auto p = static_cast<py::ssize_t>(p_);
  // The maps below trust p for their extents, so the sizes must be settled first. jtr is compared
  // by element count alone, so a P x 1 array passes too.
  if (jtj.ndim() != 2 || jtj.shape(0) != p || jtj.shape(1) != p ||
      jtr.size() != p) {
    throw std::invalid_argument(
        "a normal-equation source answered with the wrong shapes");
  }
  // Symmetric: the row-major data read column-major is the same matrix.
  out->jtj = Eigen::Map<const Eigen::MatrixXd>(jtj.data(), p, p);
  out->jtr = Eigen::Map<const Eigen::VectorXd>(jtr.data(), p);
  // Left empty so that no diagonal from an earlier EvaluateGradient stays beside the full matrix.
  out->diagonal.resize(0);
  ReadSummary(answer, 2, out);
}

void PythonSource::ReadOutputs(const py::handle& answer,
                               Eigen::VectorXd* out) const {
  const auto values = Aligned(answer.cast<CArray<double>>());
  if (values.size() != static_cast<py::ssize_t>(m_)) {
    throw std::invalid_argument(
        "a normal-equation source answered with the wrong shapes");
  }
  *out = Eigen::Map<const Eigen::VectorXd>(values.data(), values.size());
}

void PythonSource::ReadSummary(const py::tuple& answer, size_t first,
                               lm::CostSummary* out) const {
  // The summary must end the tuple exactly: with first = 2 the answer has ten entries, cost at
  // index 2 and slope at index 9.
  if (answer.size() != first + 8) {
    throw std::invalid_argument(
        "a normal-equation source answered with the wrong shapes");
  }
  out->cost = answer[first].cast<double>();
  out->sum_squares = answer[first + 1].cast<double>();
  out->count = answer[first + 2].cast<size_t>();
  ReadOutputs(answer[first + 3], &out->output_cost);
  ReadOutputs(answer[first + 4], &out->output_squares);
  out->influence = answer[first + 5].cast<double>();
  out->influence_slope = answer[first + 6].cast<double>();
  out->slope = answer[first + 7].cast<double>();
}

void PythonSource::Evaluate(const double* weights, lm::NormalEquations* out) {
  Call([&] {
    const py::object answer = source_.attr("evaluate")(Weights(weights));
    if (answer.is_none()) return false;
    ReadEquations(answer.cast<py::tuple>(), out);
    return true;
  });
}

void PythonSource::ReadVector(const py::handle& answer, double* out) const {
  const auto vector = Aligned(answer.cast<CArray<double>>());
  if (vector.size() != static_cast<py::ssize_t>(p_)) {
    throw std::invalid_argument(
        "a normal-equation source answered with the wrong shapes");
  }
  std::copy_n(vector.data(), p_, out);
}

void PythonSource::EvaluateGradient(const double* weights,
                                    lm::NormalEquations* out) {
  Call([&] {
    const py::object answer = source_.attr("gradient")(Weights(weights));
    if (answer.is_none()) return false;
    const auto t = answer.cast<py::tuple>();
    // Must precede the reads: ReadVector writes p_ values through a raw pointer and cannot resize
    // its target.
    out->Reset(static_cast<Eigen::Index>(p_), static_cast<Eigen::Index>(m_),
               true);
    ReadVector(t[0], out->diagonal.data());
    ReadVector(t[1], out->jtr.data());
    ReadSummary(t, 2, out);
    return true;
  });
}

void PythonSource::Product(const double* weights, const double* v,
                           double* out) {
  Call([&] {
    const py::object answer =
        source_.attr("product")(Weights(weights), Weights(v));
    if (answer.is_none()) return false;
    ReadVector(answer, out);
    return true;
  });
}

void PythonSource::set_output_weights(const std::vector<double>& weights) {
  Call([&] {
    // A source without the method is skipped and still counts as answered, so the run goes on.
    if (py::hasattr(source_, "set_output_weights")) {
      py::list values;
      for (const double w : weights) values.append(w);
      source_.attr("set_output_weights")(values);
    }
    return true;
  });
}

void PythonSource::set_curvature_stride(size_t stride) {
  Call([&] {
    if (!py::hasattr(source_, "set_curvature_stride")) return true;
    // False: the source gave up for the time limit.
    const py::object answer = source_.attr("set_curvature_stride")(stride);
    // Only the False object itself ends the run; None, which a Python method without a return
    // statement gives, counts as success here, unlike in Evaluate.
    return !answer.is(py::bool_(false));
  });
}

lm::CostSummary PythonSource::Cost(const double* weights) {
  lm::CostSummary summary;
  Call([&] {
    const py::object answer = source_.attr("cost")(Weights(weights));
    if (answer.is_none()) return false;
    ReadSummary(answer.cast<py::tuple>(), 0, &summary);
    return true;
  });
  return summary;
}

}  // namespace python
}  // namespace kelvane
