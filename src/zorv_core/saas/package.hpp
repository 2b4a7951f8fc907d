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

// `address` with any user information taken out, for messages.
std::string shown_address(const std::string& address);

// POST the encoded JSON `body` to `url` and return the response. Refuses (with an error of
// the HTTP client's request-error family) an address that carries user information, plain
// HTTP to a host that is not a loopback address, and a redirect to another origin; the
// timeouts are the module's CONNECT_TIMEOUT and READ_TIMEOUT.
py::object post_json(const py::object& url, const py::bytes& body);

// `json.dumps(value)` as UTF-8 bytes, refusing not-a-number and infinities as the HTTP client
// does.
py::bytes encode_json(const py::object& value);

// The client's logger.
const py::object& logger();

// `zorv_core.saas` functions of the submission file.
void define_submission(py::module_& m);

}  // namespace zorv::saas
