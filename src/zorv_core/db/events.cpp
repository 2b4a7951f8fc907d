// The in-process event bus: pipelines and projects announce what happened to them, and the
// handlers registered for the event run at once, in the announcer's call.
#include "zorv_core/db/events.hpp"

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/init_functions.hpp"
#include "zorv_core/pipeline.hpp"
#include "zorv_core/require.hpp"

namespace zorv {

namespace {

// The registry is looked up as the module's global at every call, so code that swaps in
// a new map (a test isolating its handlers) is obeyed.
py::object event_handlers() {
    const py::object module = require("db.events");
    return module.attr("EVENT_HANDLERS");
}

void register_handler(py::object event_type, py::object handler) {
    event_handlers().attr("setdefault")(event_type, py::list()).attr("append")(handler);
}

}  // namespace

void handle_event(py::object event_name, py::args args) {
    py::object handlers = event_handlers().attr("get")(event_name);
    if (handlers.is_none()) return;
    // What a handler does (a pipeline it runs, a data set it appends) is not done on behalf
    // of a run that announced the event, or during which it was announced.
    const OutsideRuns outside;
    // The registry's own list, iterated live like a Python for loop.
    for (py::handle handler : handlers) handler(*args);
}

void announce(const char* event, py::object subject) {
    const py::object events = module_attr("db.events", "Events");
    handle_event(events.attr(event), py::make_tuple(subject));
}

void init_db_events(py::module_& m) {
    support::define_enum(m, "Events",
                         {
                             {"PIPELINE_CREATED", py::str("pipeline-created")},
                             {"PIPELINE_FINISHED", py::str("pipeline-finished")},
                             {"PROJECT_CREATED", py::str("project-created")},
                             {"PROJECT_UPDATED", py::str("project-updated")},
                             {"PROJECT_KPIS_UPDATED", py::str("project-kpis-updated")},
                             {"ASSIGN_FINAL", py::str("assign-final-pipeline")},
                             {"DB_RECORD_CREATED", py::str("db-record-created")},
                         },
                         "What pipelines and projects announce on the event bus.");
    m.attr("EVENT_HANDLERS") = py::dict();
    support::def_function(m, "handle_event", &handle_event, py::arg("event_name"),
                          "Announce `event_name`: call every handler registered for it, in the order\n"
                          "they were registered, with `args`. A handler's error stops the\n"
                          "announcement and reaches the caller.");
    support::def_function(m, "register_handler", &register_handler, py::arg("event_type"), py::arg("handler"),
                          "Call `handler` on every later announcement of `event_type`, after the\n"
                          "handlers registered before it.");
    py::list names;
    for (const char* name : {"handle_event", "register_handler", "Events"}) names.append(py::str(name));
    m.attr("__all__") = names;
}

}  // namespace zorv
