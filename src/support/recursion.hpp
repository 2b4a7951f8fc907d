// Library code that Python code can enter again before it returns: every call into the
// library (an event handler that announces its own event, a pipeline among the items of a
// pipeline) and the C++ walks that recurse into the objects they are given.
#pragma once

#include <pybind11/pybind11.h>

namespace support {

namespace py = pybind11;

// One level of such recursion, for the guard's lifetime. It counts against the interpreter's
// recursion limit as a Python call does, and is refused with the same RecursionError a little
// before that limit (leaving its callers room to handle the error) and when the thread's C stack
// is nearly used up: the limit counts calls, not bytes, and a level of
// library code takes far more stack than a Python call, so a thread with a small stack
// (`threading.stack_size`) would otherwise overflow long before the limit.
//
//     support::RecursionGuard level(" while running a phase");  // the text after "exceeded"
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (!enter(where)) throw py::error_already_set();
    }
    ~RecursionGuard() { leave(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;

    // The same for C entry points: false, with RecursionError set, when the level is refused;
    // each `enter` that succeeds is paired with one `leave`.
    [[nodiscard]] static bool enter(const char* where);
    static void leave() { Py_LeaveRecursiveCall(); }

    // Only the stack's part, for a level the interpreter counts itself (the call of a
    // built-in function): false, with RecursionError set, when the stack is nearly used up.
    [[nodiscard]] static bool stack_allows(const char* where);
};

}  // namespace support
