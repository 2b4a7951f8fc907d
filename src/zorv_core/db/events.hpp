// What other modules use of the event bus.
#pragma once

#include <pybind11/pybind11.h>

namespace zorv {

namespace py = pybind11;

// `handle_event(event_name, *args)`.
void handle_event(py::object event_name, py::args args);

// Announce the member `event` of `Events` (for example "PIPELINE_CREATED") with `subject`.
void announce(const char* event, py::object subject);

}  // namespace zorv
