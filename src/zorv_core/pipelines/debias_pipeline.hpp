// What the debias pipeline module's files share.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv {

namespace py = pybind11;

// EvaluateSourcesBiasStep, the step that reruns a debias pipeline's identification on the
// repaired data set it made (evaluate_sources_step.cpp).
void define_evaluate_sources_bias_step(py::module_& m);

}  // namespace zorv
