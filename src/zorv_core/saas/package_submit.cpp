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
        logger().attr("warning")("Could not submit a record to the dashboard at %s: %s", url,
                                 py::type::of(error.value()).attr("__name__"));
    }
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
        if (item.is_none()) return;
        submit_data_to_server(item[py::int_(0)], item[py::int_(1)]);
    }
}

void enqueue(const py::object& url, const py::bytes& body) {
    const py::object& m = module();
    support::with_block(m.attr("_lock"), [&](const py::object&) {
        m.attr("_pending").attr("append")(py::make_tuple(url, body));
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
    });
}

// The exit handler: lets the worker send what is queued for EXIT_TIMEOUT seconds, then drops
// what is left, logging it as not sent, and cuts the request in flight short.
void wait_at_exit() {
    const py::object& m = module();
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
    enqueue(support::lazy_attr<"urllib.parse", "urljoin">()(server, "/api/submit"), encoded);
}

}  // namespace

void define_submission(py::module_& m) {
    m.attr("_pending") = support::lazy_attr<"collections", "deque">()();
    m.attr("_lock") = support::lazy_attr<"threading", "Lock">()();
    m.attr("_worker") = py::none();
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
    py::object at_exit =
        support::def_function(m, "_wait_at_exit", &wait_at_exit,
                              "Run at interpreter exit: wait up to EXIT_TIMEOUT seconds for the queued\n"
                              "submissions, then log those still queued as not sent and cut the one in\n"
                              "flight short.");
    support::lazy_attr<"atexit", "register">()(at_exit);
}

}  // namespace zorv::saas
