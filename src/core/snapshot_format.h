// The byte layer of snapshots: a writer and a bounded reader of
// little-endian numbers, LEB128 integers and length-prefixed UTF-8 texts, and
// the frame around every snapshot (version byte first, then what it holds,
// the payload and a checksum). A snapshot is data from outside: the reader
// checks every length against what is left before it reads or allocates.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quorvel::snapshot {

// The newest format this code reads. Version 2 adds the names of a
// program's procedures after its procedures; a snapshot is written in
// version 1 whenever it has nothing version 1 cannot hold, so that modules
// reading only version 1 still load it.
constexpr std::uint8_t kFormatVersion = 2;
constexpr std::uint8_t kFirstVersion = 1;
constexpr std::uint8_t kNamesVersion = 2;

// What a snapshot holds: the byte after the version.
enum class Content : std::uint8_t { Program = 'P', MatrixRow = 'R', MatrixProcedure = 'M' };

// Why bytes are not a snapshot. Thrown by the reader and caught by the
// functions of snapshot.h, which return it as a value.
struct Malformed {
    std::string message;
};

// FNV-1a over 64-bit little-endian words (then the last bytes one by one),
// with a xor-shift after each multiplication so that high bits mix down.
// Each step is a bijection of the running hash, so any one changed byte
// changes the result.
inline std::uint64_t checksum(std::string_view bytes) noexcept {
    constexpr std::uint64_t kPrime = 0x100000001b3ULL;
    std::uint64_t h = 0xcbf29ce484222325ULL;
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        h = (h ^ word) * kPrime;
        h ^= h >> 32;
    }
    for (; i < bytes.size(); ++i) {
        h = (h ^ static_cast<unsigned char>(bytes[i])) * kPrime;
        h ^= h >> 32;
    }
    return h;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view text) noexcept;

class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    void byte(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }
    void varint(std::uint64_t v) {
        char bytes[10];
        std::size_t n = 0;
        while (v >= 0x80) {
            bytes[n++] = static_cast<char>(static_cast<std::uint8_t>(v | 0x80));
            v >>= 7;
        }
        bytes[n++] = static_cast<char>(v);
        out_.append(bytes, n);
    }
    void signed_varint(std::int64_t v) {  // zigzag: small magnitudes stay short
        varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
    }
    void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
    void u64(std::uint64_t v) {
        char bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(static_cast<std::uint8_t>(v >> (8 * i)));
        out_.append(bytes, 8);
    }
    void text(std::string_view t) {
        varint(t.size());
        out_.append(t.data(), t.size());
    }
    std::string& out() noexcept { return out_; }

private:
    std::string& out_;
};

class Reader {
public:
    explicit Reader(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    std::size_t left() const noexcept { return static_cast<std::size_t>(end_ - p_); }
    const char* position() const noexcept { return p_; }

    std::uint8_t byte() {
        need(1);
        return static_cast<std::uint8_t>(*p_++);
    }
    std::uint64_t varint() {
        std::uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            const std::uint8_t b = byte();
            if (shift == 63 && b > 1) fail("integer out of range");
            v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) {
                if (b == 0 && shift != 0) fail("integer not in its shortest form");
                return v;
            }
        }
    }
    std::int64_t signed_varint() {
        const std::uint64_t z = varint();
        return static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1));
    }
    std::uint64_t u64() {
        need(8);
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(p_[i])) << (8 * i);
        p_ += 8;
        return v;
    }
    double f64() { return std::bit_cast<double>(u64()); }
    std::string text() { return std::string(text_view()); }
    // The same text read in place, valid as long as the bytes are.
    std::string_view text_view() {
        const std::uint64_t n = varint();
        need(n);
        const std::string_view t(p_, static_cast<std::size_t>(n));
        p_ += n;
        if (!valid_utf8(t)) fail("a text is not valid UTF-8");
        return t;
    }
    // Steps over `bytes` when the data goes on with them.
    bool skip_if_next(std::string_view bytes) noexcept {
        if (bytes.size() > left() || std::memcmp(p_, bytes.data(), bytes.size()) != 0) return false;
        p_ += bytes.size();
        return true;
    }
    bool flag() {
        const std::uint8_t b = byte();
        if (b > 1) fail("a flag is neither 0 nor 1");
        return b == 1;
    }
    // A count of items that take at least `min_item_bytes` each: a count the
    // remaining bytes cannot hold is refused before anything is reserved.
    std::size_t count(std::size_t min_item_bytes) {
        const std::uint64_t n = varint();
        if (n > left() / min_item_bytes) fail("a count exceeds the data");
        return static_cast<std::size_t>(n);
    }

    [[noreturn]] static void fail(std::string message) { throw Malformed{std::move(message)}; }

private:
    void need(std::uint64_t n) const {
        if (n > left()) fail("the data ends early");
    }

    const char* p_;
    const char* end_;
};

// Frames a payload: version, content, payload, checksum of all before it.
std::string framed(Content content, std::string_view payload, std::uint8_t version = kFirstVersion);
// The payload of framed bytes, after checking the version (a newer one is
// refused naming both), the content and the checksum; the version read goes
// to `version` when it is given.
std::string_view unframe(Content content, std::string_view bytes, std::uint8_t* version = nullptr);

}  // namespace quorvel::snapshot
