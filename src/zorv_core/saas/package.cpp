// The dashboard client: login and logout against a dashboard server, and the settings that
// record submission reads.
//
// The access token lives in the operating system's credential store (keyring), never in the
// database in the clear. A login writes it there and reads it back before it stores the
// server's address, so a stored address always comes with a stored token; while no address
// is stored, nothing asks the credential store, so a machine without one records pipelines
// as before.
#include "zorv_core/saas/package.hpp"

#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/modules.hpp"
#include "zorv_core/package.hpp"

namespace zorv {

namespace saas {

namespace {

constexpr const char* kServerUrl = "dashboard.server";
constexpr const char* kServerToken = "dashboard.token";
// The credential store entry: the package's name and the settings key of the token.
constexpr const char* kKeyringService = "zorv_core";
constexpr double kConnectTimeout = 5.0;
constexpr double kReadTimeout = 30.0;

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

py::object keyring_get() { return keyring().attr("get_password")(kKeyringService, kServerToken); }

// Put `token` back as the credential store's entry (none: no entry); a failure leaves it.
void keyring_restore(const py::object& token) {
    try {
        if (token.is_none())
            keyring().attr("delete_password")(kKeyringService, kServerToken);
        else
            keyring().attr("set_password")(kKeyringService, kServerToken, token);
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
py::object check_answer(const py::object& response, py::object& remote) {
    py::object status = response.attr("status_code");
    if (!status.equal(py::int_(200))) return login_result(false, kInvalidToken + support::str_text(status));
    // Decoded here rather than with the response's own decoder, whose error also counts as a
    // request error: a body that is not JSON is raised as what it is.
    py::object answer = support::lazy_attr<"json", "loads">()(response.attr("content"));
    if (!py::isinstance<py::dict>(answer) || !support::contains(answer, py::str("uuid")))
        return login_result(false, kInvalidResponse);
    remote = answer["uuid"];
    return py::none();
}

// Write the token into the credential store and read it back. Returns the entry it replaced
// (to put back when the login fails later), or a failed login result in `failure`.
py::object keep_token(const py::object& token, py::object& failure) {
    py::object previous;
    try {
        previous = keyring_get();
        keyring().attr("set_password")(kKeyringService, kServerToken, token);
        if (keyring_get().equal(token)) return previous;
        failure = login_result(false, std::string(kNoCredentialStore) + kTokenNotKept);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        failure = login_result(false, kNoCredentialStore + support::str_text(error.value()));
        if (!previous) return py::none();
    }
    keyring_restore(previous);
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
    py::object failure;
    py::object previous = keep_token(token, failure);
    if (failure) return failure;
    try {
        config().attr("set")(session, kServerToken, py::none());
        config().attr("set")(session, kServerUrl, address);
    } catch (py::error_already_set&) {
        keyring_restore(previous);
        throw;
    }
    return py::none();
}

py::object zorv_login(py::object server, py::object token) {
    const std::string address = reduced_address(server);
    py::object url = support::lazy_attr<"urllib.parse", "urljoin">()(address, "/api/test-token");
    py::dict body;
    body["token"] = token;
    py::object response;
    try {
        response = post_json(url, encode_json(body));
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

void zorv_logout() {
    py::object current = cache();
    current["server"] = py::none();
    current["token"] = py::none();
    support::with_block(thread_session(), [&](const py::object& session) {
        config().attr("set")(session, kServerUrl, py::none());
        config().attr("set")(session, kServerToken, py::none());
        try {
            keyring().attr("delete_password")(kKeyringService, kServerToken);
        } catch (py::error_already_set& error) {
            if (error.matches(support::lazy_attr<"keyring", "errors.PasswordDeleteError">())) return;
            if (!error.matches(PyExc_Exception)) throw;
            logger().attr("warning")(
                "Could not remove the dashboard access token from the credential store: %s",
                py::type::of(error.value()).attr("__name__"));
        }
    });
}

// The token of a stored login: the credential store's entry, or a token that an earlier
// version kept in the database while the store holds none. A store that fails is reported
// and skipped.
py::object stored_token(const py::object& session) {
    try {
        py::object token = keyring_get();
        if (!token.is_none()) return token;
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
            current["token"] = support::truthy(server) ? stored_token(session) : py::object(py::none());
        });
    }
    return py::make_tuple(current["server"], current["token"]);
}

void define_login_result(py::module_& m) {
    support::ClassBuilder(m, "LoginResult", "The outcome of a dashboard login: `connected` and `message`.")
        .method("__init__", &login_result_init, py::arg("connected"), py::arg("message"))
        .method("__repr__", &login_result_message, "The message alone, as a notebook shows it.")
        .method("__str__", &login_result_message, "The message.")
        .build();
}

}  // namespace

const py::object& module() {
    return support::lazy([] { return py::object(require("saas")); });
}

}  // namespace saas

void init_saas(py::module_& m) {
    require("db.models");
    require("saas.serialize");
    m.attr("SERVER_URL") = py::str(saas::kServerUrl);
    m.attr("SERVER_TOKEN") = py::str(saas::kServerToken);
    m.attr("CONNECT_TIMEOUT") = py::float_(saas::kConnectTimeout);
    m.attr("READ_TIMEOUT") = py::float_(saas::kReadTimeout);
    py::dict current;
    current["server"] = py::none();
    current["token"] = py::none();
    m.attr("__current_config") = current;
    saas::define_login_result(m);

    support::def_function(m, "zorv_login", &saas::zorv_login, py::arg("server"), py::arg("token"),
                          "Check the access token `token` against the dashboard at `server` and, when\n"
                          "the server accepts it, keep the token in the system's credential store and\n"
                          "the server's address in the local database: from then on every stored\n"
                          "record is also sent to that server. Returns a LoginResult. The address\n"
                          "must use https unless it is a loopback address, and must not carry user\n"
                          "information.");
    support::def_function(m, "zorv_logout", &saas::zorv_logout,
                          "Forget the dashboard address and access token; nothing is sent any more.");
    support::def_function(m, "get_server_config", &saas::get_server_config,
                          "The (server, token) pair that record submission uses: cached from the\n"
                          "login, or read again from the database and the credential store while no\n"
                          "address is cached.");
    saas::define_submission(m);
}

}  // namespace zorv
