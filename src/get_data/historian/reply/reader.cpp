#include "historian/reply/reader.h"

#include "common/calls.h"
#include "common/http.h"
#include "historian/reply/gate.h"
#include "historian/reply/grammar.h"

namespace get_data {

namespace {

Ref size_object(Py_ssize_t value) { return Ref::own(PyLong_FromSsize_t(value)); }

// The array the reader's samples make, with the counts; empty where their
// integers do not fit the platform's default integer.
std::optional<CleanedReply> reply_of(PyObject* core, ReplyReader& reader, Counts counts) {
    PyObject* scalar = reader.samples().real() ? reinterpret_cast<PyObject*>(&PyFloat_Type)
                                               : reinterpret_cast<PyObject*>(&PyLong_Type);
    Ref dtype = call(attr(core, "dtype"), scalar);
    Py_ssize_t itemsize = check_size(PyLong_AsSsize_t(attr(dtype, "itemsize")));
    if (!reader.samples().finish(itemsize)) {
        return std::nullopt;
    }
    Ref flat = call_with(attr(core, "frombuffer"), tuple_of(reader.samples().bytes()), dict_of({{"dtype", dtype}}));
    Ref matrix = call_method(flat, "reshape", size_object(reader.items()), size_object(reader.width()));
    CleanedReply reply;
    reply.data = attr(matrix, "T");
    if (counts == Counts::read) {
        reply.before_count = reader.before().value();
        reply.after_count = reader.after().value();
    }
    return reply;
}

}  // namespace

std::optional<CleanedReply> read_reply_directly(const Module& m, PyObject* loads, PyObject* body, Counts counts) {
    if (!PyUnicode_CheckExact(body) || !loads_is_standard(loads)) {
        return std::nullopt;
    }
    Ref core = numpy_core(m);
    if (!core) {
        return std::nullopt;
    }
    TextSource source(body);
    ReplyReader reader(source, counts);
    if (!reader.read()) {
        return std::nullopt;
    }
    return reply_of(core, reader, counts);
}

bool reply_streams(const Module& m) { return requests_is_standard(m) && json_is_standard(m) && numpy_core(m); }

StreamedReply fetch_reply_streamed(const Module& m, PyObject* url, Counts counts) {
    Ref response = http_get(m, url, dict_of({{"stream", Py_True}}));
    StreamedReply streamed;
    if (!reads_from_connection(response)) {
        streamed.text = attr(response, "text");
        streamed.origin = ReplyOrigin(response);
        return streamed;
    }
    ClosedAtEnd closing(response);
    streamed.origin = ReplyOrigin(response);
    std::optional<Py_ssize_t> length = streamable_length(response);
    Ref core = numpy_core(m);
    if (!length || !core) {
        streamed.text = attr(response, "text");
        closing.close();
        return streamed;
    }
    Ref encoding = attr(response, "encoding");
    StreamSource source(response, *length);
    ReplyReader reader(source, counts);
    bool whole = source.read_while_fetching([&] { return reader.read(); });
    if (whole) {
        streamed.direct = reply_of(core, reader, counts);
    }
    if (!streamed.direct) {
        const Transcript& transcript = reader.transcript();
        Ref written = transcript.text(reader.samples(), reader.width());
        streamed.text = source.text(encoding, written, transcript.from(), transcript.to());
    }
    closing.close();
    return streamed;
}

}  // namespace get_data
