#include "historian/reply/inflater.h"

#include <igzip_lib.h>

#include <cstdint>
#include <limits>

namespace get_data {

namespace {

// The bytes that tell the wrapping: a gzip header's flags are its fourth.
constexpr size_t kHead = 4;

uint8_t byte_at(const std::string& bytes, size_t i) { return static_cast<uint8_t>(bytes[i]); }

}  // namespace

Inflater::Inflater(Coding coding) : coding_(coding), state_(new inflate_state) { isal_inflate_init(state_.get()); }

Inflater::~Inflater() = default;

// The wrapping, from the first bytes, as zlib reads them:
// - gzip: the magic, method 8, and no flag but the name, comment, extra
//   field and text flag (a header checksum or a reserved flag goes to zlib);
// - deflate: zlib's wrapping where the two bytes are a header zlib takes
//   (method 8, a window of at most 32 KiB, the check) without a preset
//   dictionary. Anything else goes to urllib3: a header that asks for a
//   dictionary, and the raw stream, which urllib3 reads where zlib rejects
//   those bytes. A raw stream has no checksum, and igzip takes some broken
//   ones that zlib rejects; with a checksum, such a stream fails its check.
bool Inflater::begin() {
    if (coding_ == Coding::gzip) {
        if (byte_at(head_, 0) != 0x1f || byte_at(head_, 1) != 0x8b || byte_at(head_, 2) != 8 ||
            (byte_at(head_, 3) & 0xe2) != 0) {
            return false;
        }
        state_->crc_flag = ISAL_GZIP;
        return true;
    }
    unsigned method = byte_at(head_, 0);
    unsigned flags = byte_at(head_, 1);
    bool zlib_header = (method * 256 + flags) % 31 == 0 && (method & 0x0f) == 8 && (method >> 4) <= 7;
    if (!zlib_header || (flags & 0x20) != 0) {
        return false;
    }
    state_->crc_flag = ISAL_ZLIB;
    return true;
}

void Inflater::give(const char* data, size_t size) {
    if (broken_ || size == 0) {
        return;
    }
    if (finished_ || size > std::numeric_limits<uint32_t>::max()) {
        broken_ = true;  // bytes after the stream
        return;
    }
    if (!begun_) {
        head_.append(data, size);
        if (head_.size() < kHead) {
            return;
        }
        begun_ = true;
        if (!begin()) {
            broken_ = true;
            return;
        }
        data = head_.data();
        size = head_.size();
    }
    state_->next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(data));
    state_->avail_in = static_cast<uint32_t>(size);
}

size_t Inflater::inflate(char* out, size_t room) {
    if (broken_ || finished_ || !begun_ || room == 0) {
        return 0;
    }
    if (room > std::numeric_limits<uint32_t>::max()) {
        room = std::numeric_limits<uint32_t>::max();
    }
    state_->next_out = reinterpret_cast<uint8_t*>(out);
    state_->avail_out = static_cast<uint32_t>(room);
    int result = isal_inflate(state_.get());
    size_t written = room - state_->avail_out;
    if (result != ISAL_DECOMP_OK) {
        broken_ = true;
        return 0;
    }
    if (state_->block_state == ISAL_BLOCK_FINISH) {
        finished_ = true;
        if (state_->avail_in > 0) {
            broken_ = true;  // a second member, or bytes after the stream
            return 0;
        }
    } else if (written < room && state_->avail_in > 0) {
        broken_ = true;  // neither the input used up nor the output filled: not a stream it knows
        return 0;
    }
    return written;
}

bool Inflater::has_input() const { return begun_ && !broken_ && !finished_ && state_->avail_in > 0; }

size_t Inflater::input_left() const { return begun_ ? state_->avail_in : head_.size(); }

bool Inflater::complete() const { return finished_ && !broken_; }

}  // namespace get_data
