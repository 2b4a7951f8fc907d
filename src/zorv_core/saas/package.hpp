// The dashboard client, shared by the files of `zorv_core.saas`.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace zorv::saas {

namespace py = pybind11;

// The module `zorv_core.saas`, whose attributes hold the client's state and settings.
const py::object& module();

// The reduced address of `server`: scheme, "://" and network location.
std::string reduced_address(const py::object& server);

// The origin of `url`: its scheme, "://" and its network location in lower case. A token is
// kept in the credential store under the origin it was issued for and sent nowhere else.
std::string origin(const py::object& url);

// `address` with any user information taken out, for messages.
std::string shown_address(const std::string& address);

// The attribute that marks a request error the client raised itself (a refused address or
// redirect, an answer too large): its text is the client's own reason and names no secret.
inline constexpr const char* kOwnReason = "zorv_core_reason";

// What the server answered: its status code, and its body when that was asked for.
struct Answer {
    py::object status;
    py::object content;  // bytes, or none when the body was not read
};

// POST the encoded JSON `body` to `url`. Refuses (with an error of the HTTP client's
// request-error family) an address that carries user information, plain HTTP to a host that
// is not a loopback address, and a redirect to another origin. The whole request, redirects
// included, ends within the module's REQUEST_TIMEOUT (besides CONNECT_TIMEOUT and
// READ_TIMEOUT for each operation); with `with_body` the body is read up to
// MAX_RESPONSE_SIZE bytes, and a longer one fails the request. Without it, the body is not
// read: the connection is closed after the status and headers.
Answer post_json(const py::object& url, const py::bytes& body, bool with_body);

// End every request in progress, and every one started later, as if its deadline had passed
// (at interpreter exit).
void expire_requests();

// Forget the requests in progress without ending them (in a forked child, where they are the
// parent's: their sockets are shared with it).
void forget_requests();

// `json.dumps(value)` as UTF-8 bytes, refusing not-a-number and infinities as the HTTP client
// does.
py::bytes encode_json(const py::object& value);

// The client's logger.
const py::object& logger();

// `zorv_core.saas` functions of the submission file.
void define_submission(py::module_& m);

}  // namespace zorv::saas
