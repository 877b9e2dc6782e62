// A gzip or deflate body inflated on the module's side as it arrives, by
// ISA-L's igzip, for as long as it is plainly one whole, checked stream.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

struct inflate_state;

namespace get_data {

// The codings urllib3 decodes that are inflated here: the Content-Encoding
// "gzip" or "deflate" alone, in any case. Deflate is inflated here where it
// has zlib's wrapping (urllib3 tries that first); without it, urllib3
// decodes it.
enum class Coding { gzip, deflate };

// Feeds of compressed bytes in, decoded bytes out. Once anything is not
// plainly good (a byte zlib might read otherwise, an error, a checksum or
// length that does not match, a second member or bytes after the stream)
// the inflater is broken: what it gave is no longer the body, and urllib3's
// own decoder must read the bytes as sent instead. Needs no lock.
class Inflater {
public:
    explicit Inflater(Coding coding);
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // The next bytes as sent, which must stay where they are until
    // has_input() is false; the bytes given before must all be used.
    void give(const char* data, size_t size);
    // Inflates into [out, out + room) what the bytes given so far hold;
    // returns the bytes written. Less than `room` means that it needs more
    // input, or has ended, or is broken; `room` means that more may come.
    size_t inflate(char* out, size_t room);
    bool has_input() const;
    // The bytes given that are not yet inflated.
    size_t input_left() const;
    bool broken() const { return broken_; }
    // At the body's end: the bytes given were one whole stream, its checks
    // passed, and nothing came after it.
    bool complete() const;

private:
    bool begin();

    Coding coding_;
    std::unique_ptr<inflate_state> state_;
    std::string head_;  // the first bytes, until the wrapping can be told
    bool begun_ = false;
    bool broken_ = false;
    bool finished_ = false;
};

}  // namespace get_data
