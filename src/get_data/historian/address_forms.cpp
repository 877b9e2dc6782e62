#include "historian/address_forms.h"

#include "common/calls.h"
#include "common/text.h"

#include <optional>
#include <string>

namespace get_data {

namespace {

const char* const kScheme = "http://";
constexpr size_t kSchemeLength = 7;

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A URL the module made, "http://" + setting + tail + ...: the setting, and
// what follows it up to the query (the path).
struct Made {
    std::string setting;
    std::string path;
};

std::optional<Made> made_of(PyObject* url, const char* tail) {
    if (!PyUnicode_Check(url)) {
        return std::nullopt;
    }
    std::string whole = utf8_of(url);
    size_t end = whole.find(tail, kSchemeLength);
    if (whole.compare(0, kSchemeLength, kScheme) != 0 || end == std::string::npos) {
        return std::nullopt;
    }
    std::string rest = whole.substr(end);
    return Made{whole.substr(kSchemeLength, end - kSchemeLength), rest.substr(0, rest.find_first_of("?#"))};
}

// "http" of "http://host", or an empty text where there is no scheme.
std::string scheme_of(const std::string& setting) {
    size_t end = setting.find("://");
    if (end == std::string::npos || end == 0 || !is_letter(setting[0])) {
        return "";
    }
    // What stands before "://" must have the syntax of a URL scheme throughout; one other
    // character, such as a "/" or "@", and the setting counts as having none.
    for (size_t i = 0; i < end; ++i) {
        char c = setting[i];
        if (!is_letter(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
            return "";
        }
    }
    return setting.substr(0, end);
}

// Where a ":digits" port at the end of `host` begins; npos where there is
// none (the colons of a bare IPv6 address are no port).
size_t port_start(const std::string& host) {
    size_t colon = host.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == host.size()) {
        return std::string::npos;
    }
    for (size_t i = colon + 1; i < host.size(); ++i) {
        if (!is_digit(host[i])) {
            return std::string::npos;
        }
    }
    bool bracketed = host[0] == '[' && host[colon - 1] == ']';
    if (!bracketed && host.rfind(':', colon - 1) != std::string::npos) {
        return std::string::npos;
    }
    return colon;
}

}  // namespace

Ref cleaning_address_mistake(const char* function, PyObject* url) {
    std::optional<Made> made = made_of(url, "/vumowebapi/vumotime/GetCleaningData");
    if (!made) {
        return Ref();
    }
    std::string scheme = scheme_of(made->setting);
    if (scheme.empty()) {
        return Ref();
    }
    std::string host = without_login(made->setting.substr(scheme.size() + 3));
    std::string shown = scheme + "://" + host;
    // The temporary Refs live until the whole call has returned, so the pointers from get() stay
    // valid while the message is formatted.
    return Ref::own(PyUnicode_FromFormat(
        "%s: config._CLEAN_IP is %R, with a scheme; it holds the cleaning service's host[:port] without one, as "
        "_CLEAN_IP = %R, and the module writes \"http://\" in front of it. As it is, the request went to "
        "http://%U, whose host is %R.",
        function, text_from_utf8(shown).get(), text_from_utf8(host).get(), text_from_utf8(shown + made->path).get(),
        text_from_utf8(scheme).get()));
}

Ref vumo_host_mistake(const char* function, PyObject* url) {
    std::optional<Made> made = made_of(url, ":9000/vumowebapi/");
    if (!made) {
        return Ref();
    }
    std::string scheme = scheme_of(made->setting);
    std::string host = without_login(scheme.empty() ? made->setting : made->setting.substr(scheme.size() + 3));
    // The port is looked for after the login, which may hold colons of its
    // own and stands before the brackets of an IPv6 address.
    size_t login = host.rfind('@');
    size_t host_start = login == std::string::npos ? 0 : login + 1;
    size_t port = port_start(host.substr(host_start));
    if (scheme.empty() && port == std::string::npos) {
        return Ref();
    }
    std::string shown = (scheme.empty() ? "" : scheme + "://") + host;
    const char* with = scheme.empty() ? "a port" : port == std::string::npos ? "a scheme" : "a scheme and a port";
    std::string without_port = port == std::string::npos ? host : host.substr(0, host_start + port);
    Ref message = Ref::own(PyUnicode_FromFormat(
        "%s: config._VUMO_IP is %R, with %s; it holds the vumo server's host alone, as _VUMO_IP = %R, and the "
        "module adds \"http://\" and port 9000 itself. As it is, the request went to http://%U",
        function, text_from_utf8(shown).get(), with, text_from_utf8(without_port).get(),
        text_from_utf8(shown + made->path).get()));
    if (scheme.empty()) {
        return Ref::own(PyUnicode_FromFormat("%U.", message.get()));
    }
    return Ref::own(PyUnicode_FromFormat("%U, whose host is %R.", message.get(), text_from_utf8(scheme).get()));
}

}  // namespace get_data
