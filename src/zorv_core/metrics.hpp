// What the files of zorv_core.metrics share.
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <limits>

namespace zorv::metrics {

namespace py = pybind11;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr const char* kIndividualFairnessCf = "individual_fairness_cf";

// NumPy's decimal rounding of a float64 (scale, round half to even, unscale): 3 of 200
// gives 0.02 where the correctly rounded decimal would be 0.01.
inline double numpy_round2(double x) { return std::nearbyint(x * 100.0) / 100.0; }

// A metric's result: a new dict with the one entry `name`: `value`.
py::dict one_entry(const char* name, py::object value);

// The individual-fairness metrics (metrics_individual.cpp).
py::dict individual_fairness(py::object data, py::object pred, const py::args&, const py::kwargs&);
py::dict individual_fairness_cf(py::object pred, py::object data, py::object protected_,
                                py::object privileged, py::object unprivileged, py::object positive,
                                py::object negative, const py::args&, const py::kwargs&);

}  // namespace zorv::metrics
