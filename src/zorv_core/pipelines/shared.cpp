// The pipeline classes' call of the Pipeline constructor (see shared.hpp).
#include "zorv_core/pipelines/shared.hpp"

#include <pybind11/eval.h>

#include "support/lazy.hpp"
#include "zorv_core/package.hpp"

namespace zorv {

void init_pipeline_base(const py::object& self, const py::dict& named, const py::kwargs& kwargs) {
    const py::object& call = support::lazy([] {
        py::dict scope;
        scope["__builtins__"] = py::module_::import("builtins");
        return py::object(py::eval("lambda init, self, named, kwargs: init(self, **named, **kwargs)", scope));
    });
    call(module_attr("pipeline", "Pipeline").attr("__init__"), self, named, kwargs);
}

}  // namespace zorv
