// How the dashboard client talks to the server: JSON POST requests that carry the access
// token, so they go only where the user pointed them. An address with user information is
// refused, plain HTTP is allowed only to loopback addresses, a redirect is followed only
// within the same origin (a 307 would send the body, token included, to the new host), and
// every request has connect and read time limits.
#include "support/classes.hpp"
#include "support/lazy.hpp"
#include "support/pyops.hpp"
#include "zorv_core/saas/package.hpp"

namespace zorv::saas {

namespace {

constexpr const char* kLocalhost = "localhost";

const py::object& parse() { return support::lazy_attr<"urllib.parse", "urlsplit">(); }

// The client's error for an address or redirect it refuses.
[[noreturn]] void refuse(const std::string& text) {
    PyErr_SetObject(support::lazy_attr<"requests", "exceptions.InvalidURL">().ptr(), py::str(text).ptr());
    throw py::error_already_set();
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

py::object origin(const py::object& url) {
    py::object parts = parse()(url);
    return py::make_tuple(parts.attr("scheme"), parts.attr("netloc").attr("lower")());
}

// A response hook: runs on every answer before the client follows a redirect.
void refuse_foreign_redirect(py::object response, py::kwargs /*settings*/) {
    if (!support::truthy(response.attr("is_redirect"))) return;
    py::object here = response.attr("url");
    py::object target =
        support::lazy_attr<"urllib.parse", "urljoin">()(here, response.attr("headers")["location"]);
    if (!origin(target).equal(origin(here)))
        refuse("Redirect to another origin refused: " + shown_address(reduced_address(target)));
}

}  // namespace

std::string reduced_address(const py::object& server) {
    py::object parts = parse()(server);
    return parts.attr("scheme").cast<std::string>() + "://" + parts.attr("netloc").cast<std::string>();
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

py::object post_json(const py::object& url, const py::bytes& body) {
    check_address(url);
    const py::object& m = module();
    py::dict headers;
    headers["Content-Type"] = "application/json";
    py::dict hooks;
    hooks["response"] = py::cpp_function(&refuse_foreign_redirect);
    return support::lazy_attr<"requests", "post">()(
        url, py::arg("data") = body, py::arg("headers") = headers, py::arg("hooks") = hooks,
        py::arg("timeout") = py::make_tuple(m.attr("CONNECT_TIMEOUT"), m.attr("READ_TIMEOUT")));
}

}  // namespace zorv::saas
