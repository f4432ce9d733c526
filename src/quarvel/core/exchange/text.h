#pragma once
// Number parsing and printing for the text formats: every form that C's
// strtod accepts (a leading '+', "2.e+1", "inf", "nan", hexadecimal), read
// exactly with std::from_chars, and the shortest text that reads back to the
// same float.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "quarvel/core/buffer.h"
#include "quarvel/core/exchange/mesh_data.h"

namespace Quarvel::Exchange {

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }
inline bool is_space(char c) { return is_blank(c) || c == '\n' || c == '\r'; }

// Parses a floating-point number that starts at p and ends at a blank, a line
// end or `end`.  Returns the first character after it, or nullptr when the
// text there is not a number.
template <typename Real>
inline const char* parse_real(const char* p, const char* end, Real& out) {
    const char* q = p;
    bool negative = false;
    if (q < end && (*q == '+' || *q == '-')) {
        negative = *q == '-';
        ++q;
    }
    std::from_chars_result r;
    if (end - q > 2 && q[0] == '0' && (q[1] == 'x' || q[1] == 'X')) {
        r = std::from_chars(q + 2, end, out, std::chars_format::hex);
    } else {
        if (q < end && (*q == '+' || *q == '-')) return nullptr;  // "+-1"
        r = std::from_chars(q, end, out, std::chars_format::general);
    }
    // Out of range: strtod gives +-inf or a denormal/zero; so do we.
    if (r.ec == std::errc::result_out_of_range) {
        const char* e = r.ptr;
        bool tiny = false;
        for (const char* s = q; s < e; ++s) {
            if (*s == 'e' || *s == 'E' || *s == 'p' || *s == 'P') {
                tiny = s + 1 < e && s[1] == '-';
                break;
            }
        }
        out = tiny ? Real(0) : std::numeric_limits<Real>::infinity();
    } else if (r.ec != std::errc()) {
        return nullptr;
    }
    if (r.ptr < end && !is_space(*r.ptr)) return nullptr;
    if (negative) out = -out;
    return r.ptr;
}

// Parses a decimal integer (optional sign) that ends at a blank, a line end,
// `end` or `stop` (e.g. '/' in OBJ corners).  Returns nullptr when the text
// is not an integer or does not fit.
inline const char* parse_int(const char* p, const char* end, std::int64_t& out, char stop = ' ') {
    const char* q = p;
    if (q < end && *q == '+') ++q;
    if (q < end && *q == '+') return nullptr;
    auto r = std::from_chars(q, end, out);
    if (r.ec != std::errc() || r.ptr == q) return nullptr;
    if (r.ptr < end && !is_space(*r.ptr) && *r.ptr != stop) return nullptr;
    return r.ptr;
}

// Writes the shortest decimal form that reads back as `v`.
inline char* write_real(char* p, float v) { return std::to_chars(p, p + 32, v).ptr; }
inline char* write_real(char* p, double v) { return std::to_chars(p, p + 32, v).ptr; }
inline char* write_int(char* p, std::int64_t v) { return std::to_chars(p, p + 24, v).ptr; }

// The word of file text that starts at p (up to a blank, a line end or
// `end`), quoted for an error message: at most 24 bytes, and bytes that are
// not printable ASCII shown as '?', so that the message is always valid text.
inline std::string excerpt(const char* p, const char* end) {
    std::string s = "'";
    const char* q = p;
    for (; q < end && !is_space(*q) && q - p < 24; ++q) {
        unsigned char c = static_cast<unsigned char>(*q);
        s += c >= 0x20 && c < 0x7f ? char(c) : '?';
    }
    if (q < end && !is_space(*q)) s += "...";
    return s + "'";
}

// Appends text through a pointer into `out`, growing it in large steps.
// With a drain, the text is handed to it a piece of about a megabyte at a
// time instead, and finish() hands over the rest; `out` then ends empty.
class TextOut {
public:
    static constexpr std::size_t piece = std::size_t(1) << 20;

    TextOut(std::string& out, std::size_t expected, Drain* drain = nullptr)
        : out_(out), used_(out.size()), drain_(drain) {
        if (drain_) expected = std::min(expected, 2 * piece);
        out_.reserve(used_ + expected);
        Core::prefer_huge_pages(out_.data() + used_, out_.capacity() - used_);
        out_.resize(used_ + expected);
    }
    ~TextOut() { out_.resize(used_); }

    // A pointer to at least n writable bytes; give back the end with done().
    char* room(std::size_t n) {
        if (drain_ && used_ >= piece) hand_over();
        if (out_.size() - used_ < n)
            out_.resize(std::max(out_.size() + out_.size() / 2, used_ + n));
        return out_.data() + used_;
    }
    void done(char* p) { used_ = std::size_t(p - out_.data()); }

    // Hands what is left to the drain, if there is one.
    void finish() {
        if (drain_) hand_over();
    }

private:
    void hand_over() {
        const std::size_t size = out_.size();
        out_.resize(used_);
        drain_->take(out_);  // leaves out_ empty
        used_ = 0;
        out_.resize(size);  // within the capacity: no allocation
    }

    std::string& out_;
    std::size_t used_;
    Drain* drain_;
};

}  // namespace Quarvel::Exchange
