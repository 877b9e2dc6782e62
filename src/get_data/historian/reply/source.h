// Where the reader's bytes come from: the text of a response, or the body of
// a streamed response as it arrives.
#pragma once

#include "common/calls.h"
#include "common/gil.h"
#include "historian/reply/inflater.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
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
    // Where the first "]]" at `offset` or later begins, in the units of
    // start(), as far as the source sees it without reading on; -1 where it
    // does not. The rows of samples end there at the latest.
    virtual Py_ssize_t rows_close_from(Py_ssize_t offset) {
        (void)offset;
        return -1;
    }
    // The lock to take for a Python call while the body is read; null when
    // it is never given up.
    virtual GilSwitch* gil() { return nullptr; }
    // The reader is about to take the lock (true), or has given it back
    // (false): a source whose own thread holds the lock between pieces lets
    // it go at the next piece and waits meanwhile. Otherwise the interpreter
    // hands the lock over only every few milliseconds.
    virtual void lock_wanted(bool wanted) { (void)wanted; }
    // Whether the source keeps the bytes it has handed over, and may drop
    // those of [from, to) of the body, which the reader has left behind and
    // its sample text can write again.
    virtual bool keeps_body() const { return false; }
    virtual void may_forget(Py_ssize_t from, Py_ssize_t to) {
        (void)from;
        (void)to;
    }
    // How many bodies the process reads at once, this one among them.
    virtual int readers_at_once() const { return 1; }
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
// Offsets count the UTF-8 bytes, as the pieces do; the text not yet sliced
// is counted a byte a character, as its rows' samples are.
class TextSource : public BodySource {
public:
    explicit TextSource(PyObject* text) : text_(text), length_(get_data::length(text)) {}

    bool next(const char*& begin, const char*& end) override;
    Py_ssize_t start() const override { return start_; }
    Py_ssize_t length() const override { return next_bytes_ + (length_ - next_); }
    Py_ssize_t rows_close_from(Py_ssize_t offset) override;

private:
    PyObject* text_;
    Py_ssize_t length_;          // in characters
    Py_ssize_t next_ = 0;        // the character the next slice begins at
    Py_ssize_t next_bytes_ = 0;  // and the offset of its first byte
    Py_ssize_t start_ = 0;       // the offset of the current slice
    Ref bytes_;
};

// The body's length, where the headers declare it: a Content-Length of
// digits alone, without a Transfer-Encoding. It is the length of the
// decoded body where the Content-Encoding is identity or absent, else that
// of the compressed one.
struct DeclaredLength {
    std::optional<Py_ssize_t> decoded;
    std::optional<Py_ssize_t> encoded;
};
DeclaredLength declared_length(PyObject* response);

// The body of a response read by urllib3 (see reads_through_urllib3), through its own
// iter_content in large pieces, so that requests reads, decodes (chunked,
// gzip, deflate, whatever urllib3 decodes) and reports faults (timeouts,
// connections cut mid-body, Ctrl-C) exactly as it does for .content. The
// caller's thread fetches the pieces, a few ahead, while the reader works
// through them on a thread of its own, without the lock: the receive of one
// piece overlaps the reading of the one before. Small pieces (a server's
// tiny chunks) are copied, as they come, into one larger piece that is kept
// whole and handed over at once, so that neither the keeping nor the
// hand-over costs more per piece for them. Every piece is kept but
// those the reader's SampleText can write again, so that json.loads can
// take the whole body if the reader gives up.
//
// A body sent as "gzip" or "deflate" is inflated here instead, on the
// fetching thread without the lock: urllib3 hands over the bytes as sent
// (requests still reads them and reports faults), and the inflater turns
// them into the pieces the reader reads. Every byte as sent is kept, and
// an inflated piece only until the reader has left it. Where
// the stream is not plainly one whole, checked stream, or the reader gives
// up, urllib3's own decoder reads those bytes again through a response of
// requests' own, and its body, or what it raises, is the reply's.
class StreamSource : public BodySource {
public:
    StreamSource(PyObject* response, const DeclaredLength& declared);

    // Runs `read`, the reader of this source, on its own thread while this
    // one fetches the pieces it reads; returns what `read` returns. A fault
    // of the fetch, or what `read` raised, is raised here. With the lock.
    // `read` owns this source and its reader (see Worker).
    bool read_while_fetching(std::function<bool()> read);

    // The reader's side: the next piece fetched, waited for.
    bool next(const char*& begin, const char*& end) override;
    Py_ssize_t start() const override { return start_; }
    // The length the samples' buffer is sized for: the decoded length the
    // headers declare, but never more than at least 64 MiB beyond what has
    // arrived (a server may announce far more than it sends); for a
    // compressed body, what has arrived scaled by the compressed length
    // declared over the compressed bytes that gave it, up to twice what has
    // arrived; without either, half as much again as has arrived.
    Py_ssize_t length() const override;
    GilSwitch* gil() override { return &gil_; }
    void lock_wanted(bool wanted) override;
    // A body inflated here is rebuilt from its bytes as sent, never from
    // the pieces inflated: those go once the reader has left them.
    bool keeps_body() const override { return !inflater_; }
    void may_forget(Py_ssize_t from, Py_ssize_t to) override;
    void will_write(char* from, char* to) override;
    int readers_at_once() const override;

    // The rest of the body fetched, and the whole of it as response.text
    // gives it: decoded with the response's encoding, undecodable bytes
    // replaced; the bytes dropped are `written`, [from, to) of the body.
    // With the lock, after the reader has ended.
    Ref text(PyObject* encoding, PyObject* written, Py_ssize_t from, Py_ssize_t to);
    // The body's text is what urllib3 decoded of the bytes as sent, not what
    // the reader read: a compressed stream that is not plainly good.
    bool decoded_by_urllib3() const { return by_urllib3_; }

private:
    // A run of the body kept for the fallback: a piece of iter_content's,
    // or small ones joined, whose bytes are the first `size` of `bytes`.
    struct Piece {
        Py_ssize_t offset;
        Py_ssize_t size;
        Ref bytes;
    };
    // A piece on its way to the reader: its bytes stay where they are while
    // kept_ holds them.
    struct Fetched {
        Py_ssize_t offset;
        const char* data;
        Py_ssize_t size;
        Py_ssize_t encoded;  // the bytes as sent that gave the body up to its end
    };
    // The fetching side, with the lock.
    bool fetch();
    void keep(PyObject* piece, std::vector<Fetched>& ready);
    void end_joined(std::vector<Fetched>& ready);
    void put_in_line(std::vector<Fetched>& ready, Py_ssize_t encoded);
    void hand_over(const Ref& piece, Py_ssize_t encoded);
    bool room_for_more() const;
    bool inflate_sent(Ref piece, Py_ssize_t encoded);
    bool end_of_sent(Py_ssize_t encoded);
    Ref urllib3_body();
    Ref next_sent();
    void consumed();
    Py_ssize_t bytes_read_as_sent();
    void fault_in_ahead();
    void forget(Py_ssize_t from, Py_ssize_t to);
    void end_of_pieces();
    void end_of_reading();

    // The fetching thread's own, with the lock.
    Iterator pieces_;
    Ref raw_;                      // the response's urllib3 response, which tells the bytes read as sent
    std::deque<Piece> kept_;       // every piece fetched but those forgotten, in the body's order
    Py_ssize_t fetched_ = 0;       // the bytes of the body fetched so far
    bool joining_ = false;         // small pieces are being joined into kept_.back()
    std::vector<Fetched> joined_;  // the pieces joined there, handed over once it is full
    // Where this side inflates the body (see above).
    std::unique_ptr<Inflater> inflater_;
    Ref coding_;    // the Content-Encoding as urllib3 reads it
    Ref response_;  // the response, and the one of requests' own that reads its bytes as sent
    Ref reading_;
    std::vector<Ref> sent_;  // every piece as sent, in order
    Ref out_;                // the piece being inflated into, kInflated bytes; out_size_ of them filled
    Py_ssize_t out_size_ = 0;
    bool by_urllib3_ = false;  // the stream is not plainly good: the body is what urllib3 decodes of sent_

    // What crosses between the two threads, under mutex_.
    std::mutex mutex_;
    std::condition_variable reader_wake_;   // a piece waits, or no_more_
    std::condition_variable fetcher_wake_;  // room in waiting_, lock_wanted_ cleared, or reader_done_
    std::deque<Fetched> waiting_;           // fetched, not yet handed to the reader: kAhead bytes at most,
                                            // or one joined piece's worth of small ones
    bool lock_wanted_ = false;              // the reader waits for the lock: the fetcher fetches nothing
    bool no_more_ = false;                  // the fetcher has ended: after waiting_, no piece comes
    bool reader_done_ = false;              // the reader has ended: the fetcher stops
    Py_ssize_t forget_from_ = 0;            // a part of the body the reader has left behind and
    Py_ssize_t forget_to_ = 0;              // can write again: the pieces wholly inside may go
    char* write_next_ = nullptr;            // the part of the samples' buffer the reader will fill
    char* write_end_ = nullptr;             // and the fetcher has not yet made ready

    // The reader thread's own.
    const DeclaredLength declared_;
    Py_ssize_t start_ = 0;     // the offset of the piece being read
    Py_ssize_t received_ = 0;  // the end of the last piece fetched, as of the last handed over
    Py_ssize_t encoded_ = 0;   // the bytes read as sent by then
    GilSwitch gil_;
};

// With the lock, from the source's fetching thread, for as long as it lives.
class WithLockOf {
public:
    explicit WithLockOf(BodySource& source) : source_(source) {
        source_.lock_wanted(true);
        held_.emplace(source_.gil());
    }
    ~WithLockOf() {
        held_.reset();
        source_.lock_wanted(false);
    }
    WithLockOf(const WithLockOf&) = delete;
    WithLockOf& operator=(const WithLockOf&) = delete;

private:
    BodySource& source_;
    std::optional<WithGil> held_;
};

// Whether the body's bytes below 0x80 are the characters response.text
// would decode them to, and the others can stand only inside strings: a
// response of requests' own whose encoding decodes as UTF-8, ISO-8859-1 or
// ASCII. Otherwise (another charset, or none, which requests then guesses
// from the whole body) the reader takes response.text.
bool bytes_are_its_characters(PyObject* response);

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
