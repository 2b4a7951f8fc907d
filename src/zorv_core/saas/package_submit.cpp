// Record submission: while logged in, every stored record is sent to the dashboard as its
// object tree.
//
// The tree and the request body are made in the thread that stored the record (an encoding
// error is raised there); the requests are sent by one worker thread that takes them from a
// queue in order, so the server receives records in the order they were stored, and that
// ends when the queue is empty. Storing a record never waits for the network, and the
// server's answer is never read beyond its status. A failed request is logged with its
// address and the status or the kind of error, never with the body or the token.
//
// The worker is a daemon thread, so the interpreter does not wait for it on its own; instead
// an exit handler gives it EXIT_TIMEOUT seconds to send what is queued, then logs the
// records still queued as not sent and cuts the request in flight short.
//
// The queue is bounded. Each body carries every row its record reaches (a project's record
// reaches all of the project's rows), so while the server does not answer, a record whose
// rows are all in a newer record's body for the same address is dropped when that one is
// queued: the newer body sends the same rows in their newer state. Beyond that, the bodies
// waiting may take MAX_QUEUE_SIZE bytes; the oldest go first, and the newest always stays.
// What was dropped is logged once per address and reason when the queue has emptied, or at
// exit. What is sent keeps the order in which it was stored.
//
// A child made with os.fork() starts with an empty queue, a new lock and no worker: the
// parent's worker does not exist there, its lock may have been held at the fork, and the
// parent's queued records are the parent's to send.
#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/init_functions.hpp"
#include "zorv_core/require.hpp"
#include "zorv_core/saas/package.hpp"

namespace zorv::saas {

namespace {

constexpr const char* kWorkerName = "zorv_core-dashboard";
// How long the exit waits for the worker once its request in flight was cut short.
constexpr double kCutShortWait = 1.0;

void submit_data_to_server(py::object url, py::bytes body) {
    try {
        const int status = post_json(url, body, false).status.cast<int>();
        if (status < 200 || status >= 300)
            logger().attr("warning")("The dashboard at %s answered a record submission with status %s", url,
                                     status);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        // The kind of error; with the reason when it is the client's own (a refused redirect),
        // whose text names no secret.
        py::object value = error.value();
        py::object kind = py::type::of(value).attr("__name__");
        if (support::truthy(support::attr_or_none(value, kOwnReason)))
            kind = py::str("{}: {}").format(kind, value);
        logger().attr("warning")("Could not submit a record to the dashboard at %s: %s", url, kind);
    }
}

// One queued request: its address, its body and the rows the body holds (table, id).
struct Queued {
    py::object url;
    py::bytes body;
    py::object rows;  // a frozenset
};

Queued queued(const py::handle& item) { return {item[py::int_(0)], item[py::int_(1)], item[py::int_(2)]}; }

constexpr const char* kSuperseded = "newer records that hold all their rows were queued after them";
constexpr const char* kQueueFull = "the queue of records waiting to be sent was full";

// Count a record dropped from the queue for `url`, for the log.
void count_dropped(const py::object& url, const char* reason) {
    py::dict dropped = module().attr("_dropped");
    py::tuple key = py::make_tuple(url, reason);
    dropped[key] = py::int_(dropped.contains(key) ? dropped[key].cast<long>() + 1 : 1);
}

// Log what was dropped since the last time, one line for each address and reason.
void log_dropped() {
    const py::object& m = module();
    py::dict dropped = support::with_block(m.attr("_lock"), [&](const py::object&) {
        py::dict counts = m.attr("_dropped");
        m.attr("_dropped") = py::dict();
        return counts;
    });
    for (auto [key, count] : dropped)
        logger().attr("warning")("%s record(s) queued for the dashboard at %s were not sent: %s", count,
                                 key[py::int_(0)], key[py::int_(1)]);
}

// The worker: sends the queued requests in order and ends when the queue is empty.
void drain_submissions() {
    const py::object& m = module();
    while (true) {
        py::object item = support::with_block(m.attr("_lock"), [&](const py::object&) -> py::object {
            py::object pending = m.attr("_pending");
            if (py::len(pending) == 0) {
                m.attr("_worker") = py::none();
                return py::none();
            }
            return pending.attr("popleft")();
        });
        if (item.is_none()) break;
        submit_data_to_server(item[py::int_(0)], item[py::int_(1)]);
    }
    log_dropped();
}

// Drop from `pending` the requests to `next.url` whose rows `next` holds too, then, while the
// bodies take more than MAX_QUEUE_SIZE bytes, the oldest but `next`; then queue `next`.
void queue_bounded(const py::object& pending, const Queued& next) {
    py::list kept;
    Py_ssize_t size = py::len(next.body);
    for (py::handle item : pending) {
        const Queued waiting = queued(item);
        if (waiting.url.equal(next.url) && support::truthy(waiting.rows.attr("issubset")(next.rows))) {
            count_dropped(waiting.url, kSuperseded);
            continue;
        }
        size += py::len(waiting.body);
        kept.append(item);
    }
    const auto limit = module().attr("MAX_QUEUE_SIZE").cast<Py_ssize_t>();
    Py_ssize_t first = 0;
    for (; first < static_cast<Py_ssize_t>(kept.size()) && size > limit; ++first) {
        const Queued oldest = queued(kept[first]);
        size -= py::len(oldest.body);
        count_dropped(oldest.url, kQueueFull);
    }
    pending.attr("clear")();
    for (Py_ssize_t i = first; i < static_cast<Py_ssize_t>(kept.size()); ++i) pending.attr("append")(kept[i]);
    pending.attr("append")(py::make_tuple(next.url, next.body, next.rows));
}

const py::object& current_pid() { return support::lazy_attr<"os", "getpid">(); }

// A process that multiprocessing started ends with os._exit(), which runs no exit handler but
// multiprocessing's own finalizers: the exit wait is registered there too, once per process.
void wait_at_process_exit(const py::object& m) {
    py::dict modules = support::module_state<"sys", "modules">();
    if (!modules.contains("multiprocessing") || modules["multiprocessing"].attr("parent_process")().is_none())
        return;
    py::object pid = current_pid()();
    if (py::object(m.attr("_exit_registered")).equal(pid)) return;
    support::lazy_attr<"multiprocessing.util", "Finalize">()(py::none(), m.attr("_wait_at_exit"),
                                                             py::arg("exitpriority") = 0);
    m.attr("_exit_registered") = pid;
}

void enqueue(const Queued& next) {
    const py::object& m = module();
    support::with_block(m.attr("_lock"), [&](const py::object&) {
        queue_bounded(m.attr("_pending"), next);
        if (!m.attr("_worker").is_none()) return;
        py::object worker = support::lazy_attr<"threading", "Thread">()(
            py::arg("target") = m.attr("_drain_submissions"), py::arg("name") = kWorkerName,
            py::arg("daemon") = true);
        m.attr("_worker") = worker;
        try {
            worker.attr("start")();
        } catch (py::error_already_set&) {
            m.attr("_worker") = py::none();
            throw;
        }
        wait_at_process_exit(m);
    });
}

// The exit handler: lets the worker send what is queued for EXIT_TIMEOUT seconds, then drops
// what is left, logging it as not sent, and cuts the request in flight short.
void wait_at_exit() {
    const py::object& m = module();
    py::object pid = current_pid()();
    if (py::object(m.attr("_exit_waited")).equal(pid)) return;  // a multiprocessing child that exits normally
    m.attr("_exit_waited") = pid;
    py::object worker = m.attr("_worker");
    if (worker.is_none()) return;
    worker.attr("join")(m.attr("EXIT_TIMEOUT"));
    if (!support::truthy(worker.attr("is_alive")())) return;
    py::list left = support::with_block(m.attr("_lock"), [&](const py::object&) {
        py::list items(m.attr("_pending"));
        m.attr("_pending").attr("clear")();
        return items;
    });
    expire_requests();
    worker.attr("join")(kCutShortWait);
    // One line for each address, in the order the records were queued.
    py::dict counts;
    for (py::handle item : left) {
        py::object url = item[py::int_(0)];
        counts[url] = py::int_(counts.contains(url) ? counts[url].cast<long>() + 1 : 1);
    }
    for (auto [url, count] : counts)
        logger().attr("warning")(
            "%s record(s) queued for the dashboard at %s were not sent: the interpreter is exiting", count,
            url);
    log_dropped();
}

// The rows `tree` holds, as (table, id) pairs.
py::object rows_of(const py::dict& tree) {
    py::list rows;
    for (auto [table, by_id] : tree)
        for (py::handle id : by_id) rows.append(py::make_tuple(table, id));
    PyObject* set = PyFrozenSet_New(rows.ptr());
    if (set == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(set);
}

// A fresh queue, lock and worker slot (and no record of drops), at import and in a forked child.
void reset_submissions(const py::object& m) {
    m.attr("_pending") = support::lazy_attr<"collections", "deque">()();
    m.attr("_lock") = support::lazy_attr<"threading", "Lock">()();
    m.attr("_worker") = py::none();
    m.attr("_dropped") = py::dict();
    m.attr("_exit_registered") = py::none();
    m.attr("_exit_waited") = py::none();
}

void reset_after_fork() {
    reset_submissions(module());
    forget_requests();
}

void submit_record_to_dashboard(py::object record) {
    py::object config = module().attr("get_server_config")();
    py::object server = config[py::int_(0)];
    if (server.is_none()) return;
    py::object tree =
        support::with_block(module_attr("db.models", "get_session")(), [&](const py::object& session) {
            session.attr("add")(record);
            return module_attr("saas.serialize", "create_object_tree")(record);
        });
    py::dict body;
    body["record"] = tree;
    body["token"] = config[py::int_(1)];
    py::bytes encoded = encode_json(body);
    enqueue({support::lazy_attr<"urllib.parse", "urljoin">()(server, "/api/submit"), encoded, rows_of(tree)});
}

}  // namespace

void define_submission(py::module_& m) {
    reset_submissions(m);
    support::def_function(m, "submit_record_to_dashboard", &submit_record_to_dashboard, py::arg("record"),
                          "Send the stored `record` with everything it reaches to the dashboard when\n"
                          "logged in; do nothing otherwise. The body is made here and sent by the\n"
                          "submission worker, after the records submitted before it.");
    support::def_function(m, "_submit_data_to_server", &submit_data_to_server, py::arg("url"),
                          py::arg("body"),
                          "POST the encoded JSON `body` to `url`; the answer is not read. A failure\n"
                          "is logged at warning level with the address and the status or the kind\n"
                          "of error.");
    support::def_function(m, "_drain_submissions", &drain_submissions,
                          "The submission worker's body: send the queued requests in order and end\n"
                          "when none is left.");
    at_exit(support::def_function(m, "_wait_at_exit", &wait_at_exit,
                                  "Run at interpreter exit: wait up to EXIT_TIMEOUT seconds for the queued\n"
                                  "submissions, then log those still queued as not sent and cut the one in\n"
                                  "flight short."));
    after_fork_in_child(
        support::def_function(m, "_reset_after_fork", &reset_after_fork,
                              "Run in a child made with os.fork(): an empty submission queue, a new lock\n"
                              "and no worker; the parent's requests in progress are the parent's."));
}

}  // namespace zorv::saas
