#include "support/recursion.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace support {

namespace {

// A level is refused when less than this much of the thread's stack is left: room for the
// refused call to raise and for its callers to handle the error on the way out (format it, log
// it with its traceback). A quarter of the stack at most, for threads with tiny stacks.
// Sanitizer builds take several times the stack per frame, so there the reserve may take half.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kStackReserve = std::size_t{256} << 10;
constexpr std::size_t kStackReserveShare = 2;
#else
constexpr std::size_t kStackReserve = std::size_t{64} << 10;
constexpr std::size_t kStackReserveShare = 4;
#endif

// The same for the interpreter's count of levels: a level is refused while this many more are
// still allowed, so that the callers of the refused call can handle the RecursionError with
// calls of their own (log it, change a state whose handlers run Python code). From 3.12 on, the
// count that Py_EnterRecursiveCall checks is that of C levels, under a limit of its own (1500 in
// 3.12), and every call from C into Python code takes a level of it: refused at the limit itself,
// a level's callers would be refused in turn while handling the error.
constexpr int kLevelReserve = 50;

struct StackRange {
    bool read = false;
    std::uintptr_t low = 0;   // the lowest address of the stack (it grows downwards)
    std::uintptr_t high = 0;  // one past its highest; 0 when the bounds are unknown
    std::size_t reserve = 0;
};

thread_local StackRange t_stack;

const StackRange& thread_stack() {
    if (t_stack.read) return t_stack;
    t_stack.read = true;
#if defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return t_stack;
    void* base = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &base, &size) == 0 && base != nullptr) {
        t_stack.low = reinterpret_cast<std::uintptr_t>(base);
        t_stack.high = t_stack.low + size;
        t_stack.reserve = std::min(kStackReserve, size / kStackReserveShare);
    }
    pthread_attr_destroy(&attr);
#endif
    return t_stack;
}

// Whether the caller's frame is within the reserve at the end of this thread's stack. A frame
// outside the bounds (code running on a stack of its own making) is not judged.
bool stack_nearly_full() {
    const StackRange& stack = thread_stack();
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return here > stack.low && here < stack.high && here - stack.low < stack.reserve;
}

}  // namespace

bool RecursionGuard::stack_allows(const char* where) {
    if (!stack_nearly_full()) return true;
    const std::string text =
        "maximum recursion depth exceeded" + std::string(where) + " (the thread's stack is nearly full)";
    PyErr_SetString(PyExc_RecursionError, text.c_str());
    return false;
}

bool RecursionGuard::enter(const char* where) {
    // The level is entered only while kLevelReserve more would be allowed after it: the reserve
    // is entered and left at once (a refused entry leaves the count as it was).
    int entered = 0;
    while (entered <= kLevelReserve && Py_EnterRecursiveCall(where) == 0) ++entered;
    const bool allowed = entered > kLevelReserve;
    for (int i = allowed ? 1 : 0; i < entered; ++i) Py_LeaveRecursiveCall();
    if (!allowed) return false;
    if (stack_allows(where)) return true;
    Py_LeaveRecursiveCall();
    return false;
}

}  // namespace support
