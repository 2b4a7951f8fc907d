// How the dashboard client talks to the server: JSON POST requests that carry the access
// token, so they go only where the user pointed them, to a server the library does not
// control. An address with user information is refused, plain HTTP is allowed only to
// loopback addresses, and a redirect is followed only within the same origin (a 307 would
// send the body, token included, to the new host).
//
// Every request ends within REQUEST_TIMEOUT seconds, whatever the server does. The
// per-operation CONNECT_TIMEOUT and READ_TIMEOUT alone never stop a server that sends one
// byte at a time, so each socket a request opens is also watched: at the deadline a timer
// shuts the socket down, which ends whatever the request is doing on it (TLS handshake,
// sending, reading the status line, the headers or the body), and the request fails as a
// timeout. Answers are asked for unencoded, and an answer's body is read in chunks as it comes
// over the wire, never inflated: at most MAX_RESPONSE_SIZE bytes of it (the bodies of redirect
// answers too); a longer one fails the request, and a compressed one sent anyway is refused.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/require.hpp"
#include "zorv_core/saas/package.hpp"

namespace zorv::saas {

namespace {

constexpr const char* kLocalhost = "localhost";
constexpr Py_ssize_t kChunkSize = 8192;

const py::object& parse() { return support::lazy_attr<"urllib.parse", "urlsplit">(); }

// Raise the HTTP client's error `type` with `text`, marked as the library's own reason
// (`kOwnReason`): its text names no secret, so a log line may show it.
[[noreturn]] void raise_request_error(const py::object& type, const std::string& text) {
    py::object error = type(text);
    error.attr(kOwnReason) = py::bool_(true);
    PyErr_SetObject(type.ptr(), error.ptr());
    throw py::error_already_set();
}

// The client's error for an address or redirect it refuses.
[[noreturn]] void refuse(const std::string& text) {
    raise_request_error(support::lazy_attr<"requests", "exceptions.InvalidURL">(), text);
}

bool is_loopback(const py::object& host) {
    if (host.is_none()) return false;
    if (host.equal(py::str(kLocalhost))) return true;
    try {
        return support::truthy(support::lazy_attr<"ipaddress", "ip_address">()(host).attr("is_loopback"));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) throw;
        return false;
    }
}

void check_address(const py::object& url) {
    py::object parts = parse()(url);
    if (support::contains(py::object(parts.attr("netloc")), py::str("@")))
        refuse("The dashboard address must not contain user information");
    if (py::object(parts.attr("scheme")).equal(py::str("http")) && !is_loopback(parts.attr("hostname")))
        refuse("The dashboard address must use https (http is accepted only for loopback addresses)");
}

// The deadline of one request and the sockets it opened. Touched only with the GIL held, by
// the requesting thread and by the watchdog timer's thread.
class Deadline {
public:
    explicit Deadline(double seconds)
        : end_(Clock::now() +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))) {}

    double remaining() const { return std::chrono::duration<double>(end_ - Clock::now()).count(); }
    bool expired() const { return expired_; }

    // Watch `sock`, a socket the request has just connected. A duplicate of its descriptor is
    // kept: shutting that down ends every operation on the socket, and being ours it cannot be
    // closed and reused for something else while the request runs.
    void watch(const py::object& sock) {
        py::object dup = sock.attr("dup")();
        // No Python call between the two steps: the watchdog either saw this socket or the
        // flag it set is seen here.
        sockets_.push_back(dup);
        if (expired_) shut(dup);
    }

    // The deadline has passed (or the interpreter is exiting): end the request.
    void expire() {
        if (expired_) return;
        expired_ = true;
        // A copy: shutting a socket down releases the GIL, and the request may watch another.
        const std::vector<py::object> sockets = sockets_;
        for (const auto& sock : sockets) shut(sock);
    }

    void close_sockets() {
        for (const auto& sock : sockets_) sock.attr("close")();
        sockets_.clear();
    }

private:
    using Clock = std::chrono::steady_clock;

    static void shut(const py::object& sock) {
        try {
            sock.attr("shutdown")(support::lazy_attr<"socket", "SHUT_RDWR">());
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_OSError)) throw;  // already disconnected
        }
    }

    Clock::time_point end_;
    bool expired_ = false;
    std::vector<py::object> sockets_;
};

// The request the calling thread is making (the connection class reads it), every request in
// progress, and whether the interpreter is exiting (then every request has run out of time).
// Changed only with the GIL held.
thread_local Deadline* current_request = nullptr;
bool exiting = false;
std::vector<std::weak_ptr<Deadline>>& active_requests() {
    static std::vector<std::weak_ptr<Deadline>> active;
    return active;
}

// One request's watch, from the start of the request to its end: a timer that expires the
// deadline, and the request made known to the connection class. Construction and destruction
// change only C++ state once the timer runs; `finish` stops the timer and closes the watched
// sockets.
class Watch {
public:
    Watch(const std::shared_ptr<Deadline>& deadline, double seconds) : deadline_(deadline) {
        py::object timer = support::lazy_attr<"threading", "Timer">()(
            seconds, py::cpp_function([deadline] { deadline->expire(); }));
        timer.attr("daemon") = true;
        if (start_timer(timer)) timer_ = timer;
        previous_ = current_request;
        current_request = deadline.get();
        active_requests().push_back(deadline);
        if (exiting) deadline->expire();
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() {
        current_request = previous_;
        std::erase_if(active_requests(), [this](const std::weak_ptr<Deadline>& entry) {
            const auto deadline = entry.lock();
            return !deadline || deadline == deadline_;
        });
    }

    void finish() {
        if (timer_) {
            timer_.attr("cancel")();
            timer_.attr("join")();
        }
        deadline_->close_sockets();
    }

private:
    // Starts the request's timer; false when the interpreter refused the thread because it is
    // running its exit handlers (3.12 refuses new threads there, with RuntimeError) while the
    // exit wait runs: that wait ends every request still in progress at its own end
    // (`expire_requests`), so the request goes on without a timer of its own.
    static bool start_timer(const py::object& timer) {
        try {
            timer.attr("start")();
            return true;
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_RuntimeError) ||
                !py::object(module().attr("_exit_waited")).equal(support::lazy_attr<"os", "getpid">()()))
                throw;
            return false;
        }
    }

    std::shared_ptr<Deadline> deadline_;
    Deadline* previous_ = nullptr;
    py::object timer_;
};

// `_new_conn` of the connection classes: connects within what is left of the request's
// deadline, then watches the socket. (HTTPSConnection inherits HTTPConnection's `_new_conn`;
// the TLS handshake runs on the socket it returns, so the handshake is watched too.)
py::object connection_new_conn(py::object self) {
    Deadline* deadline = current_request;
    if (deadline != nullptr) {
        const double left = deadline->remaining();
        if (left <= 0) deadline->expire();  // the timer may not have run yet
        if (deadline->expired()) support::raise(PyExc_TimeoutError, "timed out");
        py::object timeout = self.attr("timeout");
        const bool number = PyFloat_Check(timeout.ptr()) || PyLong_Check(timeout.ptr());
        if (timeout.is_none() || (number && timeout.cast<double>() > left))
            self.attr("timeout") = py::float_(left);
    }
    py::object sock = support::lazy_attr<"urllib3.connection", "HTTPConnection._new_conn">()(self);
    if (deadline != nullptr) deadline->watch(sock);
    return sock;
}

py::object watching_pool(const char* name, const char* connection_name, const py::object& pool_base,
                         const py::object& connection_base) {
    py::object connection =
        support::ClassBuilder(module(), connection_name, "A connection whose socket is watched.")
            .base(connection_base)
            .method("_new_conn", &connection_new_conn)
            .build();
    return support::ClassBuilder(module(), name, "A pool of watched connections.")
        .base(pool_base)
        .entry("ConnectionCls", connection)
        .build();
}

// The pool classes by scheme, made at the first request.
const py::object& watching_pools() {
    return package_lazy([] {
        py::dict pools;
        pools["http"] = watching_pool("_WatchedHTTPConnectionPool", "_WatchedHTTPConnection",
                                      support::lazy_attr<"urllib3.connectionpool", "HTTPConnectionPool">(),
                                      support::lazy_attr<"urllib3.connection", "HTTPConnection">());
        pools["https"] = watching_pool("_WatchedHTTPSConnectionPool", "_WatchedHTTPSConnection",
                                       support::lazy_attr<"urllib3.connectionpool", "HTTPSConnectionPool">(),
                                       support::lazy_attr<"urllib3.connection", "HTTPSConnection">());
        return py::object(pools);
    });
}

// Give `manager` the watching pool classes, unless it has pools of its own (a SOCKS proxy).
void use_watching_pools(const py::object& manager) {
    py::object pools = manager.attr("pool_classes_by_scheme");
    if (pools.is(support::module_state<"urllib3.poolmanager", "pool_classes_by_scheme">()))
        manager.attr("pool_classes_by_scheme") = watching_pools();
}

void adapter_init_poolmanager(py::object self, const py::args& args, const py::kwargs& kwargs) {
    support::lazy_attr<"requests.adapters", "HTTPAdapter.init_poolmanager">()(self, *args, **kwargs);
    use_watching_pools(self.attr("poolmanager"));
}

py::object adapter_proxy_manager_for(py::object self, const py::args& args, const py::kwargs& kwargs) {
    py::object manager =
        support::lazy_attr<"requests.adapters", "HTTPAdapter.proxy_manager_for">()(self, *args, **kwargs);
    use_watching_pools(manager);
    return manager;
}

// The client's adapter with watching pool managers (the proxies' ones too), made at the
// first request.
const py::object& watching_adapter() {
    return package_lazy([] {
        return support::ClassBuilder(module(), "_WatchedAdapter", "An adapter whose connections are watched.")
            .base(support::lazy_attr<"requests.adapters", "HTTPAdapter">())
            .method("init_poolmanager", &adapter_init_poolmanager)
            .method("proxy_manager_for", &adapter_proxy_manager_for)
            .build();
    });
}

// A urllib3 error met while reading a body, as the HTTP client's error of the same meaning.
[[noreturn]] void raise_as_request_error(py::error_already_set& error) {
    const py::object& errors = support::lazy_module<"urllib3.exceptions">();
    py::object type;
    if (error.matches(errors.attr("ProtocolError")))
        type = support::lazy_attr<"requests", "exceptions.ChunkedEncodingError">();
    else if (error.matches(errors.attr("SSLError")))
        type = support::lazy_attr<"requests", "exceptions.SSLError">();
    else
        type = support::lazy_attr<"requests", "exceptions.ConnectionError">();
    py::raise_from(error, type.ptr(), support::str_text(error.value()).c_str());
    throw py::error_already_set();
}

// The body of `response` as the server sent it, read in chunks and never decompressed, so that
// MAX_RESPONSE_SIZE counts the bytes that came over the wire: more of them fail the request.
py::bytes read_body(const py::object& response) {
    const auto limit = module().attr("MAX_RESPONSE_SIZE").cast<Py_ssize_t>();
    py::list chunks;
    Py_ssize_t size = 0;
    try {
        py::object stream = response.attr("raw").attr("stream")(std::min(kChunkSize, limit + 1),
                                                                py::arg("decode_content") = false);
        for (py::handle chunk : stream) {
            size += py::len(chunk);
            if (size > limit)
                raise_request_error(
                    support::lazy_attr<"requests", "exceptions.RequestException">(),
                    "The dashboard's answer is larger than " + std::to_string(limit) + " bytes");
            chunks.append(chunk);
        }
    } catch (py::error_already_set& error) {
        if (!error.matches(support::lazy_attr<"urllib3", "exceptions.HTTPError">())) throw;
        raise_as_request_error(error);
    }
    return py::bytes("").attr("join")(chunks);
}

// The body of the final answer. It was asked for unencoded; one that comes compressed anyway
// is refused rather than inflated.
py::bytes read_plain_body(const py::object& response) {
    const auto encoding = py::str(response.attr("headers").attr("get")("Content-Encoding", ""))
                              .attr("strip")()
                              .attr("lower")()
                              .cast<std::string>();
    if (!encoding.empty() && encoding != "identity")
        raise_request_error(support::lazy_attr<"requests", "exceptions.ContentDecodingError">(),
                            "The dashboard's answer is compressed, though an uncompressed one was asked for");
    return read_body(response);
}

// A response hook: runs on every answer before the client follows a redirect. A redirect to
// another origin is refused; the body of one that is followed is read here, within the size
// limit, rather than by the client, which would read all of it.
void check_redirect(py::object response, py::kwargs /*settings*/) {
    if (!support::truthy(response.attr("is_redirect"))) return;
    py::object here = response.attr("url");
    py::object target =
        support::lazy_attr<"urllib.parse", "urljoin">()(here, response.attr("headers")["location"]);
    if (origin(target) != origin(here))
        refuse("Redirect to another origin refused: " + shown_address(reduced_address(target)));
    read_body(response);
}

Answer send(const py::object& url, const py::bytes& body, bool with_body, double limit) {
    const py::object& m = module();
    py::dict headers;
    headers["Content-Type"] = "application/json";
    // Answers are read as they come over the wire and never inflated: a small compressed body
    // can inflate to gigabytes.
    headers["Accept-Encoding"] = "identity";
    py::dict hooks;
    hooks["response"] = py::cpp_function(&check_redirect);
    py::object timeouts = py::make_tuple(std::min(m.attr("CONNECT_TIMEOUT").cast<double>(), limit),
                                         std::min(m.attr("READ_TIMEOUT").cast<double>(), limit));
    Answer answer;
    support::with_block(support::lazy_attr<"requests", "Session">()(), [&](const py::object& session) {
        py::object adapter = watching_adapter()();
        session.attr("mount")("http://", adapter);
        session.attr("mount")("https://", adapter);
        py::object response = session.attr("post")(url, py::arg("data") = body, py::arg("headers") = headers,
                                                   py::arg("hooks") = hooks, py::arg("timeout") = timeouts,
                                                   py::arg("stream") = true);
        support::with_block(response, [&](const py::object&) {
            answer.status = response.attr("status_code");
            answer.content = with_body ? py::object(read_plain_body(response)) : py::object(py::none());
        });
    });
    return answer;
}

}  // namespace

std::string reduced_address(const py::object& server) {
    py::object parts = parse()(server);
    return parts.attr("scheme").cast<std::string>() + "://" + parts.attr("netloc").cast<std::string>();
}

std::string origin(const py::object& url) {
    py::object parts = parse()(url);
    return parts.attr("scheme").cast<std::string>() + "://" +
           parts.attr("netloc").attr("lower")().cast<std::string>();
}

std::string shown_address(const std::string& address) {
    const auto scheme_end = address.find("://");
    const auto host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    const auto at = address.rfind('@');
    if (at == std::string::npos || at < host_start) return address;
    return address.substr(0, host_start) + address.substr(at + 1);
}

py::bytes encode_json(const py::object& value) {
    py::object text = support::lazy_attr<"json", "dumps">()(value, py::arg("allow_nan") = false);
    return text.attr("encode")("utf-8");
}

const py::object& logger() {
    return support::lazy([] { return support::lazy_attr<"logging", "getLogger">()("zorv_core.saas"); });
}

Answer post_json(const py::object& url, const py::bytes& body, bool with_body) {
    check_address(url);
    const double limit = module().attr("REQUEST_TIMEOUT").cast<double>();
    auto deadline = std::make_shared<Deadline>(limit);
    std::optional<Answer> answer;
    std::optional<py::error_already_set> error;
    {
        Watch watch(deadline, limit);
        try {
            answer = send(url, body, with_body, limit);
        } catch (py::error_already_set& caught) {
            error = std::move(caught);
        } catch (py::builtin_exception& caught) {
            caught.set_error();
            error.emplace();
        }
        watch.finish();
    }
    // Whatever the cut-off request reported (a broken connection, a short body), it ran out
    // of time.
    if (deadline->expired() && (!error || error->matches(PyExc_Exception))) {
        const std::string text =
            "The dashboard request timed out after " + support::str_text(py::float_(limit)) + " seconds";
        if (error)
            py::raise_from(*error, support::lazy_attr<"requests", "exceptions.Timeout">().ptr(),
                           text.c_str());
        else
            PyErr_SetString(support::lazy_attr<"requests", "exceptions.Timeout">().ptr(), text.c_str());
        throw py::error_already_set();
    }
    if (error) throw std::move(*error);
    return *answer;
}

void expire_requests() {
    exiting = true;
    std::vector<std::shared_ptr<Deadline>> active;
    for (const auto& entry : active_requests())
        if (auto deadline = entry.lock()) active.push_back(deadline);
    for (const auto& deadline : active) deadline->expire();
}

void forget_requests() { active_requests().clear(); }

}  // namespace zorv::saas
