#include "historian/reply/source.h"

#include "common/http.h"
#include "common/worker.h"
#include "historian/reply/sample_buffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace get_data {

namespace {

// Large reads: each costs a call into requests with the lock held.
constexpr Py_ssize_t kRead = Py_ssize_t(1) << 20;

// The bytes fetched ahead of the reader: enough to keep the receive going
// while it works through a piece, few enough that memory follows the reader.
constexpr Py_ssize_t kAhead = 4 * kRead;

// A body inflated here comes in pieces of this size, and no more than
// kInflatedAhead of its bytes wait for the reader: inflating waits on no
// network to run ahead of, and its bytes as sent are kept beside them.
constexpr Py_ssize_t kInflated = Py_ssize_t(256) << 10;
constexpr Py_ssize_t kInflatedAhead = 4 * kInflated;

// Pieces smaller than this are joined into one of this size before they
// are kept and handed over: one kept piece, and one hand-over, for many.
constexpr Py_ssize_t kJoined = Py_ssize_t(64) << 10;

// The bodies being streamed at this moment, by every thread of the process.
// The fetching thread makes the reader's pages ready only while its body is
// the only one: making them ready holds the process's map of its memory for
// as long as the pages take to be cleared (milliseconds for a few MiB on a
// virtual machine), and meanwhile any thread that maps or unmaps memory
// waits, as the allocator does for a large piece of another call, with the
// interpreter lock held, so that all the calls' fetching threads wait. A
// reader that faults its pages in itself holds only its buffer's part of it.
// A child that fork made while another thread streamed a body has the count
// but not the thread: it counts again from none (and a call of its own that
// was under way ends below none, which counts as none).
std::atomic<int> bodies_streamed{0};

void count_from_none_after_fork() {
#ifndef _WIN32
    static const int registered = pthread_atfork(nullptr, nullptr, [] { bodies_streamed.store(0); });
    (void)registered;
#endif
}

// Calls its function where it goes out of scope, by an exception too.
template <class Function>
class AtExit {
public:
    explicit AtExit(Function function) : function_(std::move(function)) {}
    ~AtExit() { function_(); }
    AtExit(const AtExit&) = delete;
    AtExit& operator=(const AtExit&) = delete;

private:
    Function function_;
};

// A header's value as UTF-8 text, or empty when it is absent.
Ref header(PyObject* headers, const char* name) {
    Ref value = call_method(headers, "get", name);
    if (value.get() == Py_None) {
        return Ref();
    }
    return Ref::own(PyUnicode_AsUTF8String(value));
}

bool equal_ignoring_case(PyObject* utf8, const char* expected) {
    const char* actual = PyBytes_AsString(utf8);
    size_t size = static_cast<size_t>(PyBytes_Size(utf8));
    if (actual == nullptr || size != std::strlen(expected)) {
        return false;
    }
    for (size_t i = 0; i < size; ++i) {
        char c = actual[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != expected[i]) {
            return false;
        }
    }
    return true;
}

// A Content-Length of decimal digits alone, as one that requests would also
// take for the body's length.
std::optional<Py_ssize_t> digits_of(PyObject* utf8) {
    const char* text = PyBytes_AsString(utf8);
    Py_ssize_t size = PyBytes_Size(utf8);
    if (text == nullptr || size < 1 || size > 15) {
        return std::nullopt;
    }
    Py_ssize_t value = 0;
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// The codec of `encoding` decodes as one of those named.
bool decodes_as_one_of(PyObject* encoding, std::initializer_list<const char*> names) {
    if (!PyUnicode_Check(encoding)) {
        return false;
    }
    Ref utf8 = Ref::own(PyUnicode_AsUTF8String(encoding));
    const char* name = PyBytes_AsString(utf8);
    if (name == nullptr || std::strlen(name) != static_cast<size_t>(PyBytes_Size(utf8)) ||
        PyCodec_KnownEncoding(name) != 1) {
        return false;
    }
    Ref decoder = Ref::own(PyCodec_Decoder(name));
    for (const char* known : names) {
        if (decoder.get() == Ref::own(PyCodec_Decoder(known)).get()) {
            return true;
        }
    }
    return false;
}

// The coding this side inflates, from the Content-Encoding as urllib3 reads
// it (lowered, whole): "gzip" or "deflate" alone. Any other stays with
// urllib3.
std::optional<Coding> inflated_coding(PyObject* coding) {
    if (!coding) {
        return std::nullopt;
    }
    if (equal_ignoring_case(coding, "gzip")) {
        return Coding::gzip;
    }
    if (equal_ignoring_case(coding, "deflate")) {
        return Coding::deflate;
    }
    return std::nullopt;
}

Ref imported(const char* name) { return Ref::own(PyImport_ImportModule(name)); }

// The amount response.content asks iter_content for at each read. What
// urllib3's decoders give of a stream that does not end whole (a br stream
// cut short, say) depends on the amounts asked for: a body urllib3 decodes
// is read in these, so that it is the one response.text holds.
Ref content_amount() { return attr(imported("requests.models"), "CONTENT_CHUNK_SIZE"); }

// The pieces of a response's body, through its own iter_content: large
// reads, but the amounts of response.content where urllib3 decodes the body
// and this side does not inflate it.
Iterator pieces_of(PyObject* response) {
    Ref coding = header(attr(attr(response, "raw"), "headers"), "Content-Encoding");
    bool decoded = coding && !equal_ignoring_case(coding, "identity") && !inflated_coding(coding);
    Ref amount = decoded ? content_amount() : Ref::own(PyLong_FromSsize_t(kRead));
    return Iterator(call_method(response, "iter_content", amount));
}

// raw.stream(amount, decode_content=False), raw being the function's own
// object, whatever decoding the caller asks for: the stream requests'
// iter_content reads where the body is inflated here. Errors stay set.
PyObject* stream_as_sent(PyObject* raw, PyObject* args, PyObject* /*keywords*/) {
    try {
        PyObject* amount = PyTuple_Size(args) > 0 ? PyTuple_GetItem(args, 0) : Py_None;
        if (amount == nullptr) {
            return nullptr;
        }
        return call_with(attr(raw, "stream"), tuple_of(amount), dict_of({{"decode_content", Py_False}})).release();
    } catch (const PythonError&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

PyMethodDef kStreamAsSent = {"stream", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stream_as_sent)),
                             METH_VARARGS | METH_KEYWORDS, nullptr};

Ref joined(PyObject* parts) {
    Ref empty = Ref::own(PyBytes_FromStringAndSize(nullptr, 0));
    return Ref::own(PyObject_CallMethodObjArgs(empty, constant_text("join"), parts, nullptr));
}

// The body's text as response.text gives it, from its bytes.
Ref text_of(PyObject* body, PyObject* encoding) {
    if (PyBytes_Size(body) == 0) {
        return get_data::text("");
    }
    Ref name = Ref::own(PyUnicode_AsUTF8String(encoding));
    return Ref::own(PyUnicode_FromEncodedObject(body, PyBytes_AsString(name), "replace"));
}

}  // namespace

bool TextSource::next(const char*& begin, const char*& end) {
    static constexpr Py_ssize_t kSlice = Py_ssize_t(1) << 18;
    if (next_ >= length_) {
        return false;
    }
    Py_ssize_t stop = std::min(length_, next_ + kSlice);
    Ref piece = Ref::own(PySequence_GetSlice(text_, next_, stop));
    bytes_ = Ref::own(PyUnicode_AsEncodedString(piece, "utf-8", "surrogatepass"));
    char* data = nullptr;
    Py_ssize_t size = 0;
    check(PyBytes_AsStringAndSize(bytes_, &data, &size));
    start_ = next_bytes_;
    next_ = stop;
    next_bytes_ += size;
    begin = data;
    end = data + size;
    return true;
}

// Searched from the character `offset` stands for, where it is past the
// slices so far; else from the next slice's first.
Py_ssize_t TextSource::rows_close_from(Py_ssize_t offset) {
    Py_ssize_t from = std::min(next_ + std::max<Py_ssize_t>(0, offset - next_bytes_), length_);
    Py_ssize_t found = PyUnicode_Find(text_, constant_text("]]"), from, length_, 1);
    if (found == -2) {
        throw PythonError{};
    }
    return found < 0 ? found : next_bytes_ + (found - next_);
}

StreamSource::StreamSource(PyObject* response, const DeclaredLength& declared)
    : pieces_(pieces_of(response)), raw_(attr(response, "raw")), declared_(declared) {
    // Where this side inflates, requests' own iter_content reads the bytes as
    // sent, from a response of its own whose raw asks urllib3's response for
    // them undecoded, so that requests still reports faults as for any body.
    Ref coding = header(attr(raw_, "headers"), "Content-Encoding");
    std::optional<Coding> inflated = inflated_coding(coding);
    if (!inflated) {
        return;
    }
    Ref stream = Ref::own(PyCFunction_NewEx(&kStreamAsSent, raw_.get(), nullptr));
    Ref as_sent = call_with(attr(imported("types"), "SimpleNamespace"), tuple_of(),
                            dict_of({{"stream", stream.get()}}));
    reading_ = call(attr(imported("requests.models"), "Response"));
    check(PyObject_SetAttrString(reading_, "raw", as_sent));
    pieces_ = Iterator(call_method(reading_, "iter_content", Ref::own(PyLong_FromSsize_t(kRead))));
    response_ = Ref::borrow(response);
    coding_ = Ref::own(PyUnicode_FromEncodedObject(coding, "utf-8", "strict"));
    inflater_ = std::make_unique<Inflater>(*inflated);
}

Py_ssize_t StreamSource::length() const {
    // A body of the length it declares, up to the look-ahead, is sized
    // once, after its first few thousand samples, and a compressed one
    // about once; otherwise the buffer grows by half at a time. Each growth
    // takes the lock; where the system cannot move memory without copying
    // it, it also copies the samples so far.
    constexpr Py_ssize_t kLookAhead = 64 * kRead;
    Py_ssize_t most = received_ + std::max(received_, kLookAhead);
    if (declared_.decoded) {
        return std::min(*declared_.decoded, most);
    }
    if (declared_.encoded && encoded_ > 0) {
        // The rest compresses as what has come did; a thirty-second more,
        // as it may compress a little less. But never more than twice what
        // has come: a body's first rows may pack far tighter than the rest.
        double ratio = static_cast<double>(received_) / static_cast<double>(encoded_);
        double estimate = ratio * static_cast<double>(*declared_.encoded) * (1.0 + 1.0 / 32);
        double twice = 2.0 * static_cast<double>(received_);
        return std::max(received_, static_cast<Py_ssize_t>(std::min(estimate, twice)));
    }
    return received_ + received_ / 2;
}

int StreamSource::readers_at_once() const {
    // A call under way in a child made by fork counts below none.
    return std::max(1, bodies_streamed.load());
}

bool StreamSource::read_while_fetching(std::function<bool()> read) {
    count_from_none_after_fork();
    bodies_streamed.fetch_add(1);
    AtExit streamed([] { bodies_streamed.fetch_sub(1); });
    Worker reader(gil_, [this, read = std::move(read)] {
        // However the reader ends, the fetcher stops waiting for it.
        AtExit done([this] { end_of_reading(); });
        return read();
    });
    bool whole = reader.join_after([&] {
        // However the fetch ends, the reader hears that no more pieces
        // come, before it is waited for.
        AtExit no_more([&] { end_of_pieces(); });
        while (fetch()) {
        }
    });
    // A stream not plainly good gives what urllib3 decodes, whatever the
    // reader made of the pieces inflated here.
    return whole && !by_urllib3_;
}

// One piece fetched for the reader, once it has room for one; false at the
// end of the body, or once the reader has ended (text() fetches the rest).
bool StreamSource::fetch() {
    Py_ssize_t from = 0;
    Py_ssize_t to = 0;
    {
        GilSwitch fetcher;
        WithoutGil released(fetcher);
        // Only where the reader has pieces left to read: a reader that
        // waits for pieces has time to fault its pages in itself, and the
        // fetcher's time is then the call's. And only while no other body
        // is streamed (bodies_streamed).
        bool reader_behind = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            reader_behind = !waiting_.empty();
        }
        if (reader_behind && readers_at_once() == 1) {
            fault_in_ahead();
        }
        std::unique_lock<std::mutex> lock(mutex_);
        fetcher_wake_.wait(lock, [&] { return room_for_more(); });
        if (reader_done_) {
            return false;
        }
        from = forget_from_;
        to = forget_to_;
    }
    forget(from, to);
    if (inflater_) {
        Ref piece = next_sent();
        Py_ssize_t encoded = piece && declared_.encoded ? bytes_read_as_sent() : 0;
        return piece ? inflate_sent(std::move(piece), encoded) : end_of_sent(encoded);
    }
    // Pieces of iter_content's until one is ready to hand over: a large
    // one, or a joined piece filled.
    std::vector<Fetched> ready;
    bool more = true;
    while (more && ready.empty()) {
        Ref piece = pieces_.next();
        if (piece) {
            keep(piece, ready);
        } else {
            end_joined(ready);
            more = false;
        }
    }
    if (!ready.empty()) {
        put_in_line(ready, declared_.encoded ? bytes_read_as_sent() : 0);
    }
    return more;
}

// Room in waiting_ for one more piece while the reader does not wait for
// the lock, or the reader has ended. Under mutex_. Small pieces come a
// joined piece's worth at a time: no more than one such batch waits.
bool StreamSource::room_for_more() const {
    Py_ssize_t ahead = inflater_ ? kInflatedAhead : kAhead;
    bool room = waiting_.empty() || (waiting_.back().offset + waiting_.back().size - waiting_.front().offset < ahead &&
                                     waiting_.size() < static_cast<size_t>(kJoined));
    return (room && !lock_wanted_) || reader_done_;
}

// Pieces ready, put in line for the reader, with the bytes read as sent
// when they were fetched.
void StreamSource::put_in_line(std::vector<Fetched>& ready, Py_ssize_t encoded) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Fetched& piece : ready) {
        piece.encoded = encoded;
        waiting_.push_back(piece);
    }
    reader_wake_.notify_one();
}

// A piece of the body, kept and put in line for the reader at once.
void StreamSource::hand_over(const Ref& piece, Py_ssize_t encoded) {
    std::vector<Fetched> ready;
    keep(piece, ready);
    end_joined(ready);
    if (!ready.empty()) {
        put_in_line(ready, encoded);
    }
}

// A piece of iter_content's, fetched at fetched_, kept: a large one as it
// is, ready at once; a small one copied into the joined piece at the end of
// kept_, ready with it once that is full. The reader gets a small piece's
// bytes in their own place of the joined one, its bounds unchanged.
void StreamSource::keep(PyObject* piece, std::vector<Fetched>& ready) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    check(PyBytes_AsStringAndSize(piece, &data, &size));
    if (size >= kJoined) {
        end_joined(ready);
        kept_.push_back(Piece{fetched_, size, Ref::borrow(piece)});
        ready.push_back(Fetched{fetched_, data, size, 0});
        fetched_ += size;
        return;
    }
    while (size > 0) {
        if (!joining_) {
            kept_.push_back(Piece{fetched_, 0, Ref::own(PyBytes_FromStringAndSize(nullptr, kJoined))});
            joining_ = true;
        }
        Piece& joined = kept_.back();
        Py_ssize_t n = std::min(size, kJoined - joined.size);
        char* at = PyBytes_AsString(joined.bytes) + joined.size;
        std::memcpy(at, data, static_cast<size_t>(n));
        joined_.push_back(Fetched{fetched_, at, n, 0});
        joined.size += n;
        fetched_ += n;
        data += n;
        size -= n;
        if (joined.size == kJoined) {
            end_joined(ready);
        }
    }
}

// The joined piece being filled, if any, is ended: its pieces are ready.
void StreamSource::end_joined(std::vector<Fetched>& ready) {
    joining_ = false;
    ready.insert(ready.end(), joined_.begin(), joined_.end());
    joined_.clear();
}

// A piece as sent, inflated into pieces of kInflated bytes for the reader,
// each handed over once full and the reader has room for it. False once
// the stream is not plainly good, or the reader has ended: text() then
// fetches the rest. Where the stream breaks, urllib3's decoder reads what
// has come at once, so that it raises, as it would, before more is read.
bool StreamSource::inflate_sent(Ref piece, Py_ssize_t encoded) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    check(PyBytes_AsStringAndSize(piece, &data, &size));
    sent_.push_back(std::move(piece));
    inflater_->give(data, static_cast<size_t>(size));
    for (;;) {
        if (!out_) {
            out_ = Ref::own(PyBytes_FromStringAndSize(nullptr, kInflated));
            out_size_ = 0;
        }
        char* out = PyBytes_AsString(out_);
        if (out == nullptr) {
            throw PythonError{};
        }
        size_t room = static_cast<size_t>(kInflated - out_size_);
        size_t written = 0;
        bool reader_done = false;
        {
            GilSwitch fetcher;
            WithoutGil released(fetcher);
            written = inflater_->inflate(out + out_size_, room);
            if (written == room) {
                std::unique_lock<std::mutex> lock(mutex_);
                fetcher_wake_.wait(lock, [&] { return room_for_more(); });
                reader_done = reader_done_;
            }
        }
        out_size_ += static_cast<Py_ssize_t>(written);
        if (written < room) {
            break;
        }
        // The bytes as sent that the inflater has used so far, not those it
        // has yet to use: the body's length is judged by what they gave.
        hand_over(out_, encoded > 0 ? encoded - static_cast<Py_ssize_t>(inflater_->input_left()) : 0);
        out_ = Ref();
        if (reader_done) {
            return false;
        }
    }
    if (inflater_->broken()) {
        by_urllib3_ = true;
        urllib3_body();
        return false;
    }
    return true;
}

// The body read to its end: the response counts as consumed, as requests'
// own iter_content leaves it.
void StreamSource::consumed() {
    check(PyObject_SetAttrString(response_, "_content_consumed", attr(reading_, "_content_consumed")));
}

// The end of the body as sent: the last piece inflated handed over where
// the stream was plainly good; else the body is urllib3's.
bool StreamSource::end_of_sent(Py_ssize_t encoded) {
    consumed();
    if (!inflater_->complete()) {
        by_urllib3_ = true;
        return false;
    }
    if (out_size_ > 0) {
        char* out = PyBytes_AsString(out_);
        if (out == nullptr) {
            throw PythonError{};
        }
        hand_over(Ref::own(PyBytes_FromStringAndSize(out, out_size_)), encoded);
    }
    out_ = Ref();
    return false;
}

// The body as urllib3 and requests decode the bytes as sent: a response of
// urllib3's own over them, with the reply's Content-Encoding alone, inside
// a response of requests' own, read through iter_content in the amounts
// response.content reads. What they raise is raised here.
Ref StreamSource::urllib3_body() {
    Ref parts = new_list();
    for (const Ref& piece : sent_) {
        append(parts, piece);
    }
    Ref body = call(attr(imported("io"), "BytesIO"), joined(parts));
    Ref headers = dict_of({{"Content-Encoding", coding_.get()}});
    Ref raw = call_with(attr(imported("urllib3.response"), "HTTPResponse"), tuple_of(),
                        dict_of({{"body", body.get()}, {"headers", headers.get()}, {"preload_content", Py_False}}));
    Ref response = call(attr(imported("requests.models"), "Response"));
    check(PyObject_SetAttrString(response, "raw", raw));
    Ref decoded = new_list();
    Iterator pieces(call_method(response, "iter_content", content_amount()));
    while (Ref piece = pieces.next()) {
        append(decoded, piece);
    }
    return joined(decoded);
}

// The next piece as sent, empty at the end of the body. Where fetching it
// raises, urllib3's decoder first reads the bytes sent so far: the plain
// route decodes what each read brings before it makes the next, so that a
// stream broken within them raises that, before the read that meets the
// fault of the transport. The inflater may have stopped short of those
// bytes (the reader ended first), or taken some that zlib rejects.
Ref StreamSource::next_sent() {
    Ref piece = pieces_.next_or_raised();
    if (piece || PyErr_Occurred() == nullptr) {
        return piece;
    }
    if (PyErr_ExceptionMatches(PyExc_Exception) == 0) {
        throw PythonError{};
    }
    RaisedError fault = take_error();
    urllib3_body();
    fault.restore();
    throw PythonError{};
}

// What urllib3's response tells of the bytes it has read as they were sent;
// 0 where it tells no count.
Py_ssize_t StreamSource::bytes_read_as_sent() {
    Ref told = call_method(raw_, "tell");
    if (!PyLong_CheckExact(told.get())) {
        return 0;
    }
    return check_size(PyLong_AsSsize_t(told));
}

void StreamSource::will_write(char* from, char* to) {
    std::lock_guard<std::mutex> lock(mutex_);
    write_next_ = from;
    write_end_ = to;
}

// A few MiB of what the reader will fill, made ready by the fetcher for
// each piece it fetches while the reader is behind, so that the reader
// seldom waits for a fresh page; far more than the samples a piece holds,
// so that it stays ahead.
void StreamSource::fault_in_ahead() {
    constexpr std::ptrdiff_t kStep = std::ptrdiff_t(4) << 20;
    char* from = nullptr;
    char* to = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        from = write_next_;
        to = write_end_ - from > kStep ? from + kStep : write_end_;
        write_next_ = to;
    }
    fault_in_for_writing(from, to);
}

void StreamSource::end_of_pieces() {
    std::lock_guard<std::mutex> lock(mutex_);
    no_more_ = true;
    reader_wake_.notify_one();
}

void StreamSource::end_of_reading() {
    std::lock_guard<std::mutex> lock(mutex_);
    reader_done_ = true;
    fetcher_wake_.notify_one();
}

void StreamSource::lock_wanted(bool wanted) {
    std::lock_guard<std::mutex> lock(mutex_);
    lock_wanted_ = wanted;
    if (!wanted) {
        fetcher_wake_.notify_one();
    }
}

void StreamSource::may_forget(Py_ssize_t from, Py_ssize_t to) {
    if (inflater_) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    forget_from_ = from;
    forget_to_ = to;
}

bool StreamSource::next(const char*& begin, const char*& end) {
    std::unique_lock<std::mutex> lock(mutex_);
    reader_wake_.wait(lock, [&] { return !waiting_.empty() || no_more_; });
    if (waiting_.empty()) {
        return false;
    }
    received_ = waiting_.back().offset + waiting_.back().size;
    encoded_ = waiting_.back().encoded;
    Fetched piece = waiting_.front();
    waiting_.pop_front();
    fetcher_wake_.notify_one();
    if (inflater_) {
        // The reader has left every piece before this one.
        forget_from_ = 0;
        forget_to_ = piece.offset;
    }
    start_ = piece.offset;
    begin = piece.data;
    end = piece.data + piece.size;
    return true;
}

// The kept pieces are in the body's order, without overlap: those wholly
// inside [from, to) lie side by side, from the first that starts at `from`
// or later. Found by halving and dropped as one run, they cost the same
// however many pieces are kept.
void StreamSource::forget(Py_ssize_t from, Py_ssize_t to) {
    auto first = std::lower_bound(kept_.begin(), kept_.end(), from,
                                  [](const Piece& piece, Py_ssize_t at) { return piece.offset < at; });
    auto last = first;
    while (last != kept_.end() && last->offset + last->size <= to) {
        ++last;
    }
    kept_.erase(first, last);
}

Ref StreamSource::text(PyObject* encoding, PyObject* written, Py_ssize_t from, Py_ssize_t to) {
    if (inflater_) {
        // What was inflated here is left: urllib3's decoder reads the bytes as
        // sent, as it would have, the rest of them fetched first.
        kept_.clear();
        while (Ref piece = next_sent()) {
            sent_.push_back(std::move(piece));
        }
        consumed();
        return text_of(urllib3_body(), encoding);
    }
    forget(from, to);
    std::vector<Fetched> ready;
    while (Ref piece = pieces_.next()) {
        keep(piece, ready);
        ready.clear();
    }
    end_joined(ready);
    // The kept bytes before `from`, `written`, the kept bytes from `to`.
    Ref parts = new_list();
    bool written_in = false;
    for (const Piece& piece : kept_) {
        Py_ssize_t size = piece.size;
        Py_ssize_t head = std::min(size, std::max<Py_ssize_t>(0, from - piece.offset));
        Py_ssize_t tail = std::max<Py_ssize_t>(head, std::min(size, to - piece.offset));
        if (head > 0) {
            append(parts, Ref::own(PySequence_GetSlice(piece.bytes, 0, head)));
        }
        if (!written_in && piece.offset + tail >= to) {
            append(parts, written);
            written_in = true;
        }
        if (tail < size) {
            append(parts, Ref::own(PySequence_GetSlice(piece.bytes, tail, size)));
        }
    }
    if (!written_in) {
        append(parts, written);
    }
    kept_.clear();
    return text_of(joined(parts), encoding);
}

bool bytes_are_its_characters(PyObject* response) {
    return is_requests_response(response) &&
           decodes_as_one_of(attr(response, "encoding"), {"utf-8", "iso-8859-1", "ascii"});
}

DeclaredLength declared_length(PyObject* response) {
    Ref headers = attr(response, "headers");
    Ref length = header(headers, "Content-Length");
    if (!length || header(headers, "Transfer-Encoding")) {
        return {};
    }
    Ref coding = header(headers, "Content-Encoding");
    if (coding && !equal_ignoring_case(coding, "identity")) {
        return {std::nullopt, digits_of(length)};
    }
    return {digits_of(length), std::nullopt};
}

// As a finally clause would: an error close() raises on the way out is the
// one reported, with the error already on its way as its context.
ClosedAtEnd::~ClosedAtEnd() {
    if (closed_ || python_out_of_reach()) {
        return;
    }
    RaisedError leaving = take_error();
    Ref result = Ref::own_or_empty(PyObject_CallMethod(response_, "close", nullptr));
    if (!leaving.value) {
        return;
    }
    if (result) {
        leaving.restore();
    } else {
        chain_to(leaving.value);
    }
}

void ClosedAtEnd::close() {
    closed_ = true;
    call_method(response_, "close");
}

}  // namespace get_data
