#include "historian/reply/reader.h"

#include "common/calls.h"
#include "historian/reply/gate.h"
#include "historian/reply/grammar.h"

#include <memory>

namespace get_data {

namespace {

Ref size_object(Py_ssize_t value) { return Ref::own(PyLong_FromSsize_t(value)); }

// The array the reader's samples make, with the counts; empty where their
// integers do not fit the platform's default integer.
std::optional<CleanedReply> reply_of(PyObject* core, ReplyReader& reader, Counts counts) {
    SampleSink& sink = reader.sink();
    PyObject* scalar = sink.samples().real() ? reinterpret_cast<PyObject*>(&PyFloat_Type)
                                             : reinterpret_cast<PyObject*>(&PyLong_Type);
    Ref dtype = call(attr(core, "dtype"), scalar);
    Py_ssize_t itemsize = check_size(PyLong_AsSsize_t(attr(dtype, "itemsize")));
    if (!sink.samples().finish(itemsize)) {
        return std::nullopt;
    }
    Ref flat = call_with(attr(core, "frombuffer"), tuple_of(sink.samples().bytes()), dict_of({{"dtype", dtype}}));
    Ref matrix = call_method(flat, "reshape", size_object(sink.items()), size_object(sink.width()));
    CleanedReply reply;
    reply.data = attr(matrix, "T");
    if (counts == Counts::read) {
        reply.before_count = reader.before().value();
        reply.after_count = reader.after().value();
    }
    return reply;
}

// The text of a response, read whole, as json.loads(text) and np.array
// would read it; empty where `loads` or the namespace's np is not the
// library's own.
std::optional<CleanedReply> read_text(const Module& m, PyObject* loads, PyObject* text, Counts counts) {
    if (!PyUnicode_CheckExact(text) || !loads_is_standard(loads)) {
        return std::nullopt;
    }
    Ref core = numpy_core(m);
    if (!core) {
        return std::nullopt;
    }
    TextSource source(text);
    ReplyReader reader(source, counts);
    if (!reader.read()) {
        return std::nullopt;
    }
    return reply_of(core, reader, counts);
}

// The source and its reader, which the reader's thread uses beside this
// one; held by both threads (see Worker).
struct StreamedRead {
    StreamedRead(PyObject* response, Counts counts)
        : source(response, declared_length(response)), reader(source, counts) {}
    StreamSource source;
    ReplyReader reader;
};

// The body of a response read by urllib3, fed to the reader as it
// arrives: read on a thread of its own, without the lock, while this one
// fetches it. Where the reader gives up, the bytes already received and the
// rest make up the text for json.loads.
void read_streamed(PyObject* core, PyObject* response, Counts counts, FetchedReply& reply) {
    Ref encoding = attr(response, "encoding");
    auto streamed = std::make_shared<StreamedRead>(response, counts);
    StreamSource& source = streamed->source;
    ReplyReader& reader = streamed->reader;
    if (source.read_while_fetching([streamed] { return streamed->reader.read(); })) {
        reply.direct = reply_of(core, reader, counts);
    }
    if (!reply.direct) {
        const SampleSink& written = reader.sink();
        reply.text = source.text(encoding, written.text(), written.from(), written.to());
        if (source.decoded_by_urllib3()) {
            // A body urllib3 decoded in the end is read again, as a text.
            TextSource decoded(reply.text);
            ReplyReader again(decoded, counts);
            if (again.read()) {
                reply.direct = reply_of(core, again, counts);
            }
        }
    }
}

}  // namespace

Request request_for_reader(const Module& m) {
    if (!requests_is_standard(m) || !response_is_standard() || !json_is_standard(m) || !numpy_core(m)) {
        return Request::plain;
    }
    return Request::streamed;
}

Ref request_keywords(Request request) { return request == Request::streamed ? dict_of({{"stream", Py_True}}) : Ref(); }

FetchedReply read_reply(const Module& m, Ref response, Request request, Counts counts) {
    FetchedReply reply;
    if (request == Request::plain) {
        // As Python code takes the steps: json.loads is looked up before
        // response.text is read, and the response, with the bytes of its
        // body, goes before the text is read: only the text is needed.
        reply.loads = attr(m.lookup("json"), "loads");
        reply.text = attr(response, "text");
        response = Ref();
        reply.direct = read_text(m, reply.loads, reply.text, counts);
        return reply;
    }
    reply.loads = attr(m.lookup("json"), "loads");
    bool through_urllib3 = reads_through_urllib3(response);
    if (through_urllib3 && bytes_are_its_characters(response)) {
        ClosedAtEnd closing(response);
        read_streamed(numpy_core(m), response, counts, reply);
        closing.close();
        return reply;
    }
    // Any other response is read whole, as its text: one made up by a
    // harness, of which nothing else is touched, or one whose bytes are not
    // its characters.
    {
        std::optional<ClosedAtEnd> closing;
        if (through_urllib3) {
            closing.emplace(response);
        }
        reply.text = attr(response, "text");
        if (closing) {
            closing->close();
        }
    }
    response = Ref();
    reply.direct = read_text(m, reply.loads, reply.text, counts);
    return reply;
}

}  // namespace get_data
