// Record submission: while logged in, every stored record is sent to the dashboard as its
// object tree.
//
// The tree and the request body are made in the thread that stored the record (an encoding
// error is raised there); the requests are sent by one worker thread that takes them from a
// queue in order, so the server receives records in the order they were stored, and that
// ends when the queue is empty. Storing a record never waits for the network. A failed
// request is logged with its address and the status or the kind of error, never with the
// body or the token.
#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/modules.hpp"
#include "zorv_core/package.hpp"
#include "zorv_core/saas/package.hpp"

namespace zorv::saas {

namespace {

constexpr const char* kWorkerName = "zorv_core-dashboard";

void submit_data_to_server(py::object url, py::bytes body) {
    try {
        py::object response = post_json(url, body);
        const int status = response.attr("status_code").cast<int>();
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
            py::arg("daemon") = false);
        m.attr("_worker") = worker;
        try {
            worker.attr("start")();
        } catch (py::error_already_set&) {
            m.attr("_worker") = py::none();
            throw;
        }
    });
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
}

}  // namespace zorv::saas
