/*
 * Scans the name once, copying printable ASCII and well-formed multi-byte sequences unchanged and
 * writing each remaining byte as a hex escape.
 */
#include "quarvel/core/printable_name.h"

namespace Quarvel::Core {

std::string printable_name(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    // Unsigned, as bytes from 0x80 up could be negative in a plain char and pass for controls.
    const auto* s = reinterpret_cast<const unsigned char*>(name.data());
    const std::size_t n = name.size();
    auto escape = [&out](unsigned char c) {
        char buf[5];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
    };
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c < 0x20 || c == 0x7f) {
            escape(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Length and lower bound of the second byte of a well-formed sequence.
        std::size_t len = 0;
        // Narrowed below to refuse overlong forms (e0 80), surrogates (ed a0) and values past
        // U+10FFFF (f4 90).
        unsigned char lo = 0x80, hi = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            if (c == 0xe0) lo = 0xa0;
            if (c == 0xed) hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        }
        // The length is tested first, so a sequence cut short by the end is not read past it.
        bool ok = len > 0 && i + len <= n && s[i + 1] >= lo && s[i + 1] <= hi;
        for (std::size_t k = 2; ok && k < len; ++k) ok = s[i + k] >= 0x80 && s[i + k] <= 0xbf;
        if (ok) {
            out.append(name, i, len);
            i += len;
        } else {
            // Only one byte is given up: e2 28 yields \xe2, then 28 is read afresh and kept.
            escape(c);
            ++i;
        }
    }
    return out;
}

}  // namespace Quarvel::Core
