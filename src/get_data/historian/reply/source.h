// Where the reader's bytes come from: the text of a response, or the body of
// a streamed response as it arrives.
#pragma once

#include "common/calls.h"
#include "common/gil.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace get_data {

// The body as a run of pieces, each valid until the next one is asked for.
class BodySource {
public:
    virtual ~BodySource() = default;
    // The next piece, false at the end of the body.
    virtual bool next(const char*& begin, const char*& end) = 0;
    // Where the current piece starts, and how long the whole body is, in the
    // units of start(); for sizing the output only.
    virtual Py_ssize_t start() const = 0;
    virtual Py_ssize_t length() const = 0;
    // The lock to take for a Python call while the body is read; null when
    // it is never given up.
    virtual GilSwitch* gil() { return nullptr; }
    // Whether the source keeps the bytes it has handed over, and may drop
    // those of [from, to) of the body from the next piece on: the reader can
    // write them back.
    virtual bool keeps_body() const { return false; }
    virtual void may_forget(Py_ssize_t from, Py_ssize_t to) {
        (void)from;
        (void)to;
    }
    // The memory the reader will fill next, [from, to), which a source that
    // has a thread of its own may make ready ahead of it.
    virtual void will_write(char* from, char* to) {
        (void)from;
        (void)to;
    }
};

// A text as UTF-8, a slice at a time, so that no copy of the whole text
// exists beside it. Surrogates pass in their three-byte form: json takes
// them inside strings, and no byte above 0x7f is valid anywhere else.
class TextSource : public BodySource {
public:
    explicit TextSource(PyObject* text) : text_(text), length_(get_data::length(text)) {}

    bool next(const char*& begin, const char*& end) override;
    Py_ssize_t start() const override { return start_; }
    Py_ssize_t length() const override { return length_; }

private:
    PyObject* text_;
    Py_ssize_t length_;
    Py_ssize_t next_ = 0;
    Py_ssize_t start_ = 0;
    Ref bytes_;
};

// The body of a streamed response, read by its own iter_content in large
// pieces, so that requests reads, decodes and reports faults (timeouts,
// connections cut mid-body, Ctrl-C) exactly as it does for .content. The
// caller's thread fetches the pieces, a few ahead, while the reader works
// through them on a thread of its own, without the lock: the receive of one
// piece overlaps the reading of the one before. Every piece is kept but
// those the reader's transcript can write back, so that json.loads can take
// the whole body if the reader falls back to it.
class StreamSource : public BodySource {
public:
    StreamSource(PyObject* response, Py_ssize_t length);

    // Runs `read`, the reader of this source, on its own thread while this
    // one fetches the pieces it reads; returns what `read` returns. A fault
    // of the fetch, or what `read` raised, is raised here. With the lock.
    bool read_while_fetching(const std::function<bool()>& read);

    // The reader's side: the next piece fetched, waited for.
    bool next(const char*& begin, const char*& end) override;
    Py_ssize_t start() const override { return start_; }
    // The declared length, believed only a look-ahead beyond the bytes that
    // have reached the reader: a server may announce far more than it
    // sends, and the output is sized by this.
    Py_ssize_t length() const override;
    GilSwitch* gil() override { return &gil_; }
    bool keeps_body() const override { return true; }
    void may_forget(Py_ssize_t from, Py_ssize_t to) override {
        forget_from_ = from;
        forget_to_ = to;
    }
    void will_write(char* from, char* to) override;

    // The rest of the body fetched, and the whole of it as response.text
    // gives it: decoded with the response's encoding, undecodable bytes
    // replaced; the bytes dropped are the transcript's `written`, [from, to)
    // of the body. With the lock, after the reader has ended.
    Ref text(PyObject* encoding, PyObject* written, Py_ssize_t from, Py_ssize_t to);

private:
    struct Piece {
        Py_ssize_t offset;
        Ref bytes;
    };
    // A piece on its way to the reader: its bytes stay where they are while
    // kept_ holds them.
    struct Fetched {
        Py_ssize_t offset;
        const char* data;
        Py_ssize_t size;
    };
    // The fetching side, with the lock.
    bool fetch();
    void fault_in_ahead();
    void forget(Py_ssize_t from, Py_ssize_t to);
    void end_of_pieces();
    void end_of_reading();

    Iterator pieces_;
    std::vector<Piece> kept_;
    Py_ssize_t fetched_ = 0;
    Py_ssize_t length_;

    // Shared by the two sides, under mutex_.
    std::mutex mutex_;
    std::condition_variable arrived_;  // for the reader: a piece, or the end
    std::condition_variable taken_;    // for the fetcher: room, or the reader's end
    std::deque<Fetched> waiting_;
    bool no_more_ = false;
    bool reader_done_ = false;
    Py_ssize_t done_from_ = 0;    // what the reader's transcript can write back,
    Py_ssize_t done_to_ = 0;      // of the pieces it has left behind
    char* write_next_ = nullptr;  // what the reader will fill and the
    char* write_end_ = nullptr;   // fetcher has not yet made ready

    // The reader's side.
    Py_ssize_t start_ = 0;
    Py_ssize_t size_ = 0;
    Py_ssize_t forget_from_ = 0;
    Py_ssize_t forget_to_ = 0;
    GilSwitch gil_;
};

// The body's length, where the response's body can be fed to the reader as
// it arrives: a response of requests' own, neither compressed nor chunked,
// with a Content-Length, in an encoding that requests would decode to the
// same characters the reader sees in its bytes (UTF-8, ISO-8859-1 or ASCII:
// in each, a byte below 0x80 is that character, and the others can only
// stand inside strings). Empty otherwise: requests then decodes the body.
std::optional<Py_ssize_t> streamable_length(PyObject* response);

// Closes a response on every path out of a scope, as a finally clause: an
// error on the way out stays the one reported, unless close() raises too,
// which then takes it as its context. Nothing is closed where the
// interpreter is ending the thread: the process's end closes it.
class ClosedAtEnd {
public:
    explicit ClosedAtEnd(PyObject* response) : response_(response) {}
    ~ClosedAtEnd();
    ClosedAtEnd(const ClosedAtEnd&) = delete;
    ClosedAtEnd& operator=(const ClosedAtEnd&) = delete;

    // Closes it now, raising what close() raises.
    void close();

private:
    PyObject* response_;
    bool closed_ = false;
};

}  // namespace get_data
