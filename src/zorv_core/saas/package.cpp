// The dashboard client: login and logout against a dashboard server, and the settings that
// record submission reads.
//
// The access token lives in the operating system's credential store (keyring), never in the
// database in the clear, in an entry named after the origin of the server it was issued for
// (service "zorv_core", user name "https://host:port"): only that server ever receives it,
// whatever address a database names. A login writes it there and reads it back before it
// stores the server's address, so a stored address comes with a stored token; while no
// address is stored, nothing asks the credential store, so a machine without one records
// pipelines as before.
//
// Earlier versions kept one entry for every server (user name "dashboard.token"). Nothing
// says which server that token was issued for, so it is never sent: a process that finds it
// in place of a token for its server logs a warning asking for a new login, and a logout
// removes it. A clear token that an even earlier version left in a database's
// "dashboard.token" entry goes with the address stored beside it in that same database, as
// it always did.
#include "zorv_core/saas/package.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/init_functions.hpp"
#include "zorv_core/require.hpp"

namespace zorv {

namespace saas {

namespace {

constexpr const char* kServerUrl = "dashboard.server";
constexpr const char* kServerToken = "dashboard.token";
// The credential store's service; a token's entry is named after its server's origin.
constexpr const char* kKeyringService = "zorv_core";
// The one entry of earlier versions, bound to no server.
constexpr const char* kUnboundEntry = "dashboard.token";
constexpr double kConnectTimeout = 5.0;
constexpr double kReadTimeout = 30.0;
// A request's overall deadline, connection, sending and every read included.
constexpr double kRequestTimeout = 60.0;
// The most of an answer's body that is read (the token check's answer is a small JSON object).
constexpr int kMaxResponseSize = 65536;
// The most the bodies of records waiting to be sent may take, in bytes.
constexpr int kMaxQueueSize = 64 << 20;
// How long the interpreter's exit waits for queued submissions.
constexpr double kExitTimeout = 10.0;

// Kept as they are: users and their notebooks see them.
constexpr const char* kFailedToConnect = "Failed to connect to ";
constexpr const char* kInvalidToken = "Invalid authentication token: ";
constexpr const char* kInvalidResponse = "Invalid response";
constexpr const char* kSameDatabase = "Cannot login to the same database!";
constexpr const char* kConnected =
    "Connection successful. Projects and pipelines will be displayed in the dashboard. \U0001F973";
constexpr const char* kNoCredentialStore =
    "Failed to store the access token in the system's credential store: ";
constexpr const char* kTokenNotKept = "the credential store did not return the token it was given";

py::object config() { return module_attr("db.models", "Config"); }
py::object thread_session() { return module_attr("db.models", "get_session")(); }
py::object cache() { return module().attr("__current_config"); }
const py::object& keyring() { return support::lazy_module<"keyring">(); }

py::object keyring_get(const std::string& entry) {
    return keyring().attr("get_password")(kKeyringService, entry);
}

// Put `token` back as the credential store's `entry` (none: no entry); a failure leaves it.
void keyring_restore(const std::string& entry, const py::object& token) {
    try {
        if (token.is_none())
            keyring().attr("delete_password")(kKeyringService, entry);
        else
            keyring().attr("set_password")(kKeyringService, entry, token);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
    }
}

py::object login_result(bool connected, const std::string& message) {
    return module().attr("LoginResult")(connected, message);
}

void login_result_init(py::object self, py::object connected, py::object message) {
    self.attr("connected") = connected;
    self.attr("message") = message;
}

py::object login_result_message(py::object self) { return self.attr("message"); }

// What the server answered to the token check: a login result when the answer ends the
// login, none when it accepted the token; the remote identifier goes to `remote`.
py::object check_answer(const Answer& response, py::object& remote) {
    if (!response.status.equal(py::int_(200)))
        return login_result(false, kInvalidToken + support::str_text(response.status));
    // Decoded here rather than with the response's own decoder, whose error also counts as a
    // request error: a body that is not JSON is raised as what it is.
    py::object answer = support::lazy_attr<"json", "loads">()(response.content);
    if (!py::isinstance<py::dict>(answer) || !support::contains(answer, py::str("uuid")))
        return login_result(false, kInvalidResponse);
    remote = answer["uuid"];
    return py::none();
}

// Write the token into the credential store's `entry` and read it back. Returns the token it
// replaced (to put back when the login fails later), or a failed login result in `failure`.
py::object keep_token(const std::string& entry, const py::object& token, py::object& failure) {
    py::object previous;
    try {
        previous = keyring_get(entry);
        keyring().attr("set_password")(kKeyringService, entry, token);
        if (keyring_get(entry).equal(token)) return previous;
        failure = login_result(false, std::string(kNoCredentialStore) + kTokenNotKept);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        failure = login_result(false, kNoCredentialStore + support::str_text(error.value()));
        if (!previous) return py::none();
    }
    keyring_restore(entry, previous);
    return py::none();
}

// Steps of the login that run inside the thread's session: the identifier checks, then the
// token, then the address. Returns a failed login result, or none on success.
py::object store_login(const py::object& session, const py::object& remote, const std::string& address,
                       const py::object& token) {
    py::object local = config().attr("get")(session, config().attr("UUID"));
    // Raised explicitly so the check holds under `python -O` too.
    if (!py::isinstance<py::str>(local)) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    if (remote.equal(local)) return login_result(false, kSameDatabase);
    const std::string entry = origin(py::str(address));
    py::object failure;
    py::object previous = keep_token(entry, token, failure);
    if (failure) return failure;
    try {
        config().attr("set")(session, kServerToken, py::none());
        config().attr("set")(session, kServerUrl, address);
    } catch (py::error_already_set&) {
        keyring_restore(entry, previous);
        throw;
    }
    return py::none();
}

py::object zorv_login(py::object server, py::object token) {
    const std::string address = reduced_address(server);
    py::object url = support::lazy_attr<"urllib.parse", "urljoin">()(address, "/api/test-token");
    py::dict body;
    body["token"] = token;
    Answer response;
    try {
        response = post_json(url, encode_json(body), true);
    } catch (py::error_already_set& error) {
        if (!error.matches(support::lazy_attr<"requests", "exceptions.RequestException">())) throw;
        return login_result(
            false, kFailedToConnect + shown_address(address) + ": " + support::str_text(error.value()));
    }
    py::object remote;
    if (py::object failure = check_answer(response, remote); !failure.is_none()) return failure;
    py::object failure = support::with_block(thread_session(), [&](const py::object& session) {
        return store_login(session, remote, address, token);
    });
    if (!failure.is_none()) return failure;
    py::object current = cache();
    current["server"] = address;
    current["token"] = token;
    return login_result(true, kConnected);
}

// Remove the credential store's entries of `servers` (addresses) and the entry of earlier
// versions. A missing entry is no error; a store that fails is reported once.
void forget_tokens(const std::vector<py::object>& servers) {
    std::vector<std::string> entries;
    auto add = [&entries](std::string entry) {
        if (std::find(entries.begin(), entries.end(), entry) == entries.end())
            entries.push_back(std::move(entry));
    };
    for (const auto& server : servers)
        if (support::truthy(server)) add(origin(server));
    add(kUnboundEntry);
    for (const auto& entry : entries) {
        try {
            keyring().attr("delete_password")(kKeyringService, entry);
        } catch (py::error_already_set& error) {
            if (error.matches(support::lazy_attr<"keyring", "errors.PasswordDeleteError">())) continue;
            if (!error.matches(PyExc_Exception)) throw;
            logger().attr("warning")(
                "Could not remove the dashboard access token from the credential store: %s",
                py::type::of(error.value()).attr("__name__"));
            return;
        }
    }
}

void zorv_logout() {
    py::object current = cache();
    py::object cached = current["server"];
    current["server"] = py::none();
    current["token"] = py::none();
    support::with_block(thread_session(), [&](const py::object& session) {
        py::object stored = config().attr("get")(session, kServerUrl);
        config().attr("set")(session, kServerUrl, py::none());
        config().attr("set")(session, kServerToken, py::none());
        forget_tokens({cached, stored});
    });
}

// The token of the login stored as `server`: the credential store's entry for its origin, or
// a clear token that an earlier version kept beside the address in this database. A store
// that fails is reported and skipped; the entry of earlier versions is reported, not used.
py::object stored_token(const py::object& session, const py::object& server) {
    try {
        py::object token = keyring_get(origin(server));
        if (!token.is_none()) return token;
        if (!keyring_get(kUnboundEntry).is_none())
            logger().attr("warning")(
                "The dashboard access token kept by an earlier version is not bound to a server and is not "
                "sent to %s; log in again with zorv_login to send records with a token",
                shown_address(reduced_address(server)));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        logger().attr("warning")("Could not read the dashboard access token from the credential store: %s",
                                 py::type::of(error.value()).attr("__name__"));
    }
    return config().attr("get")(session, kServerToken);
}

py::tuple get_server_config() {
    py::object current = cache();
    if (!support::truthy(current["server"])) {
        support::with_block(thread_session(), [&](const py::object& session) {
            py::object server = config().attr("get")(session, kServerUrl);
            current["server"] = server;
            current["token"] =
                support::truthy(server) ? stored_token(session, server) : py::object(py::none());
        });
    }
    return py::make_tuple(current["server"], current["token"]);
}

void define_login_result(py::module_& m) {
    support::ClassBuilder(m, "LoginResult", "The outcome of a dashboard login: `connected` and `message`.")
        .init(
            support::constructor(&login_result_init, support::param("connected"), support::param("message")))
        .method("__repr__", &login_result_message, "The message alone, as a notebook shows it.")
        .method("__str__", &login_result_message, "The message.")
        .build();
}

}  // namespace

const py::object& module() {
    return package_lazy([] { return py::object(require("saas")); });
}

}  // namespace saas

void init_saas(py::module_& m) {
    require("db.models");
    require("saas.serialize");
    m.attr("SERVER_URL") = py::str(saas::kServerUrl);
    m.attr("SERVER_TOKEN") = py::str(saas::kServerToken);
    m.attr("CONNECT_TIMEOUT") = py::float_(saas::kConnectTimeout);
    m.attr("READ_TIMEOUT") = py::float_(saas::kReadTimeout);
    m.attr("REQUEST_TIMEOUT") = py::float_(saas::kRequestTimeout);
    m.attr("MAX_RESPONSE_SIZE") = py::int_(saas::kMaxResponseSize);
    m.attr("EXIT_TIMEOUT") = py::float_(saas::kExitTimeout);
    m.attr("MAX_QUEUE_SIZE") = py::int_(saas::kMaxQueueSize);
    py::dict current;
    current["server"] = py::none();
    current["token"] = py::none();
    m.attr("__current_config") = current;
    saas::define_login_result(m);

    support::def_function(m, "zorv_login", &saas::zorv_login, py::arg("server"), py::arg("token"),
                          "Check the access token `token` against the dashboard at `server` and, when\n"
                          "the server accepts it, keep the token in the system's credential store\n"
                          "under the server's origin (it is sent to no other server) and the server's\n"
                          "address in the local database: from then on every stored record is also\n"
                          "sent to that server. Returns a LoginResult. The address must use https\n"
                          "unless it is a loopback address, and must not carry user information.");
    support::def_function(m, "zorv_logout", &saas::zorv_logout,
                          "Forget the dashboard address and access token; nothing is sent any more.");
    support::def_function(m, "get_server_config", &saas::get_server_config,
                          "The (server, token) pair that record submission uses: cached from the\n"
                          "login, or read again from the database and the credential store while no\n"
                          "address is cached.");
    saas::define_submission(m);
}

}  // namespace zorv
