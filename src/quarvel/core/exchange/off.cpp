// OFF is read a line at a time: vertex lines may carry a colour of any
// length before the texture coordinates, so only the line end tells where a
// vertex stops.  Face corners alone may run on over line ends, as some
// writers wrap large polygons.
#include "quarvel/core/exchange/off.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "quarvel/core/buffer.h"
#include "quarvel/core/exchange/text.h"

namespace Quarvel::Exchange {

using Core::prefer_huge_pages;

namespace {

[[noreturn]] void fail(std::size_t line, const std::string& what) {
    throw FileError("line " + std::to_string(line) + ": " + what);
}

std::string quoted(const char* b, const char* e) {
    std::string s(b, std::min<std::size_t>(std::size_t(e - b), 40));
    for (char& c : s) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return "'" + s + (e - b > 40 ? "...'" : "'");
}

// Words and lines of the text, with `#` comments taken out.
class Lines {
public:
    Lines(const char* data, std::size_t size) : p_(data), end_(data + size) {}

    std::size_t line() const { return line_; }
    std::size_t remaining() const { return std::size_t(end_ - p_); }

    // The next word on the current line, if there is one.
    bool word(const char*& b, const char*& e) {
        while (p_ < end_ && is_blank(*p_)) ++p_;
        if (p_ == end_ || *p_ == '\n' || *p_ == '\r' || *p_ == '#') return false;
        b = p_;
        while (p_ < end_ && !is_space(*p_) && *p_ != '#') ++p_;
        e = p_;
        return true;
    }

    enum class Read { number, line_end, other };

    // A number that starts at the next word of the current line, parsed in
    // place rather than after finding the word's end, which would read each
    // digit twice.  The word's bounds are looked for only when a comment
    // follows without a blank, or to report what is not a number.
    template <typename Real>
    Read real(Real& out, const char*& b, const char*& e) {
        while (p_ < end_ && is_blank(*p_)) ++p_;
        if (const char* q = parse_real(p_, end_, out)) {
            p_ = q;
            return Read::number;
        }
        if (!word(b, e)) return Read::line_end;
        return parse_real(b, e, out) ? Read::number : Read::other;
    }
    Read integer(std::int64_t& out, const char*& b, const char*& e) {
        while (p_ < end_ && is_blank(*p_)) ++p_;
        if (const char* q = parse_int(p_, end_, out, '#')) {
            p_ = q;
            return Read::number;
        }
        if (!word(b, e)) return Read::line_end;
        return parse_int(b, e, out) ? Read::number : Read::other;
    }

    // Skips what is left of the current line.
    void end_line() {
        const void* nl = std::memchr(p_, '\n', std::size_t(end_ - p_));
        if (nl) {
            p_ = static_cast<const char*>(nl) + 1;
            ++line_;
        } else {
            p_ = end_;
        }
    }

    // Moves to the first word of the next line that has one, from anywhere
    // in the current line; false at the end of the file.
    bool next_line() {
        for (;;) {
            while (p_ < end_ && is_space(*p_) && *p_ != '\n') ++p_;
            if (p_ == end_) return false;
            if (*p_ == '\n') {
                ++p_;
                ++line_;
            } else if (*p_ == '#') {
                end_line();
            } else {
                return true;
            }
        }
    }

private:
    const char* p_;
    const char* end_;
    std::size_t line_ = 1;
};

struct Keyword {
    bool uvs = false, colours = false, normals = false;
    const char* glued = nullptr;  // counts written right after the keyword
};

// Parses [ST][C][N][4][n]OFF, refusing the forms this reader cannot hold.
Keyword parse_keyword(const char* b, const char* e, std::size_t line) {
    Keyword k;
    const char* q = b;
    if (e - q >= 2 && q[0] == 'S' && q[1] == 'T') k.uvs = true, q += 2;
    if (q < e && *q == 'C') k.colours = true, ++q;
    if (q < e && *q == 'N') k.normals = true, ++q;
    const bool four = q < e && *q == '4';
    if (four) ++q;
    const bool dimension = q < e && *q == 'n';
    if (dimension) ++q;
    if (e - q < 3 || std::memcmp(q, "OFF", 3) != 0) fail(line, "not an OFF file");
    q += 3;
    if (q < e) {
        for (const char* d = q; d < e; ++d) {
            if (*d < '0' || *d > '9') fail(line, "not an OFF file");
        }
        k.glued = q;
    }
    if (four || dimension) {
        fail(line, "only three-dimensional OFF can be read, not " + std::string(b, q));
    }
    return k;
}

template <typename Real>
void read_real(Lines& lines, Real& out, const char* what) {
    const char* b = nullptr;
    const char* e = nullptr;
    switch (lines.real(out, b, e)) {
        case Lines::Read::number:
            return;
        case Lines::Read::line_end:
            fail(lines.line(), std::string("expected ") + what + ", found the line end");
        case Lines::Read::other:
            fail(lines.line(), std::string("expected ") + what + ", found " + quoted(b, e));
    }
}

}  // namespace

MeshData read_off(const char* data, std::size_t size) {
    Lines lines(data, size);
    const char* b = nullptr;
    const char* e = nullptr;
    if (!lines.next_line()) fail(lines.line(), "not an OFF file");
    const std::size_t keyword_line = lines.line();
    lines.word(b, e);
    const Keyword keyword = parse_keyword(b, e, keyword_line);

    // Two or three counts (the edges are not needed), on the keyword's line
    // or, when that has none, on the next.
    std::int64_t counts[3] = {0, 0, 0};
    int have = 0;
    auto take = [&](const char* cb, const char* ce) {
        if (have == 0 && ce - cb == 6 && std::memcmp(cb, "BINARY", 6) == 0) {
            fail(lines.line(), "binary OFF is not supported");
        }
        if (have == 3 || !parse_int(cb, ce, counts[have]) || counts[have] < 0) {
            fail(lines.line(),
                 "expected the numbers of vertices, faces and edges, found " + quoted(cb, ce));
        }
        ++have;
    };
    if (keyword.glued) take(keyword.glued, e);
    while (lines.word(b, e)) take(b, e);
    if (have == 0) {
        if (!lines.next_line()) {
            fail(lines.line(), "the file ends before the numbers of vertices, faces and edges");
        }
        while (lines.word(b, e)) take(b, e);
    }
    if (have < 2) {
        fail(lines.line(), "expected the numbers of vertices, faces and edges, found the line end");
    }
    const std::size_t counts_line = lines.line();
    lines.end_line();

    // Each vertex takes at least six bytes ("0 0 0" and a line end) and each
    // face at least two ("0" and a line end): counts that the rest of the
    // file cannot hold are refused before anything is allocated for them.
    const std::int64_t nv = counts[0], nf = counts[1];
    const std::uint64_t room = lines.remaining();
    if (std::uint64_t(nv) > room || std::uint64_t(nf) > room ||
        std::uint64_t(nv) * 6 + std::uint64_t(nf) * 2 > room + 1) {
        fail(counts_line, "the header announces " + std::to_string(nv) + " vertices and " +
                              std::to_string(nf) + " faces, more than the " + std::to_string(room) +
                              " bytes after it can hold");
    }
    if (nv > std::numeric_limits<std::int32_t>::max()) {
        fail(counts_line, "more than 2147483647 vertices");
    }

    MeshData mesh;
    const std::size_t vertex_count = std::size_t(nv);
    mesh.positions.reserve(vertex_count * 3);
    prefer_huge_pages(mesh.positions);
    mesh.positions.resize(vertex_count * 3);
    if (keyword.normals) mesh.normals.resize(vertex_count * 3);
    if (keyword.uvs) mesh.uvs.resize(vertex_count * 2);
    std::vector<std::uint8_t> coloured;  // per vertex, once a colour is given
    bool any_real = false, any_above_one = false;
    for (std::size_t v = 0; v < vertex_count; ++v) {
        if (!lines.next_line()) {
            fail(lines.line(), "the file ends after " + std::to_string(v) + " of " +
                                   std::to_string(nv) + " vertices");
        }
        float* p = &mesh.positions[v * 3];
        read_real(lines, p[0], "a vertex coordinate");
        read_real(lines, p[1], "a vertex coordinate");
        read_real(lines, p[2], "a vertex coordinate");
        if (keyword.normals) {
            float* n = &mesh.normals[v * 3];
            for (int k = 0; k < 3; ++k) read_real(lines, n[k], "a normal coordinate");
        }
        if (keyword.colours) {
            // The colour has three or four values, or is one colour map
            // index (no colour); the texture coordinates, when there are
            // any, are the last two words.  Whether the values are bytes or
            // floats is decided for the whole file, after it is read.
            const char* w[8][2] = {};
            int words = 0;
            while (lines.word(b, e)) {
                if (words == 8)
                    fail(lines.line(), "expected at most a colour and two texture coordinates");
                w[words][0] = b, w[words][1] = e;
                ++words;
            }
            const int colour_words = words - (keyword.uvs ? 2 : 0);
            if (colour_words < 1)
                fail(lines.line(), keyword.uvs ? "expected a colour and two texture coordinates"
                                               : "expected a colour");
            if (colour_words >= 3) {
                if (colour_words > 4) fail(lines.line(), "a colour has at most four values");
                if (mesh.colors.empty()) {
                    mesh.colors.assign(vertex_count * 4, 1.0f);
                    coloured.assign(vertex_count, 0);
                }
                float* c = &mesh.colors[v * 4];
                for (int k = 0; k < colour_words; ++k) {
                    if (!parse_real(w[k][0], w[k][1], c[k]))
                        fail(lines.line(),
                             "expected a colour value, found " + quoted(w[k][0], w[k][1]));
                    any_above_one = any_above_one || c[k] > 1.0f;
                    for (const char* q = w[k][0]; q < w[k][1]; ++q)
                        any_real = any_real || *q == '.' || *q == 'e' || *q == 'E';
                }
                coloured[v] = 1;
            }
            if (keyword.uvs) {
                float* uv = &mesh.uvs[v * 2];
                for (int k = 0; k < 2; ++k) {
                    const auto& word = w[colour_words + k];
                    if (!parse_real(word[0], word[1], uv[k]))
                        fail(lines.line(),
                             "expected a texture coordinate, found " + quoted(word[0], word[1]));
                }
            }
        } else if (keyword.uvs) {
            float* uv = &mesh.uvs[v * 2];
            read_real(lines, uv[0], "a texture coordinate");
            read_real(lines, uv[1], "a texture coordinate");
        }
        lines.end_line();
    }

    // Colours written as whole numbers of which some pass 1 are bytes.
    if (!any_real && any_above_one) {
        for (std::size_t v = 0; v < coloured.size(); ++v)
            if (coloured[v])
                for (int k = 0; k < 4; ++k) mesh.colors[v * 4 + std::size_t(k)] *= 1.0f / 255.0f;
    }

    const std::size_t face_count = std::size_t(nf);
    // A face that is kept takes at least eight bytes ("3 0 0 0" and a line
    // end); short ones are dropped.
    mesh.offsets.reserve(std::min<std::size_t>(face_count, lines.remaining() / 8) + 1);
    mesh.indices.reserve(std::min<std::size_t>(face_count * 4, lines.remaining() / 2));
    prefer_huge_pages(mesh.offsets);
    prefer_huge_pages(mesh.indices);
    for (std::size_t f = 0; f < face_count; ++f) {
        if (!lines.next_line()) {
            fail(lines.line(), "the file ends after " + std::to_string(f) + " of " +
                                   std::to_string(nf) + " faces");
        }
        std::int64_t k;
        lines.word(b, e);
        if (!parse_int(b, e, k) || k < 0) {
            fail(lines.line(), "expected the number of corners of face " + std::to_string(f) +
                                   ", found " + quoted(b, e));
        }
        for (std::int64_t i = 0; i < k; ++i) {
            std::int64_t v;
            Lines::Read r = lines.integer(v, b, e);
            if (r == Lines::Read::line_end) {  // the face goes on on the next line
                if (!lines.next_line()) {
                    fail(lines.line(), "the file ends inside face " + std::to_string(f));
                }
                r = lines.integer(v, b, e);
            }
            if (r != Lines::Read::number) {
                fail(lines.line(), "expected a vertex number, found " + quoted(b, e));
            }
            if (v < 0 || v >= nv) {
                fail(lines.line(), "face " + std::to_string(f) + " names vertex " +
                                       std::to_string(v) + ", but there are " + std::to_string(nv) +
                                       " vertices");
            }
            mesh.indices.push_back(std::int32_t(v));
        }
        lines.end_line();
        if (k < 3) {
            mesh.indices.resize(mesh.indices.size() - std::size_t(k));
            ++mesh.skipped_faces;
        } else {
            mesh.offsets.push_back(std::int64_t(mesh.indices.size()));
        }
    }
    return mesh;
}

void write_off(const MeshView& mesh, std::string& out, Drain* drain) {
    std::size_t faces = 0;
    std::size_t entries = 0;
    for (std::size_t f = 0; f < mesh.face_count; ++f) {
        const std::size_t k = mesh.face_size(f);
        if (k >= 3) {
            ++faces;
            entries += k;
        }
    }
    const int floats = 3 + (mesh.normals ? 3 : 0) + (mesh.uvs ? 2 : 0) + (mesh.colors ? 4 : 0);
    // Floats seldom take more than ten characters and vertex numbers seven.
    TextOut text(out, 64 + mesh.vertex_count * std::size_t(floats) * 11 + faces * 4 + entries * 8,
                 drain);

    char* p = text.room(80);
    if (mesh.uvs) p = std::copy_n("ST", 2, p);
    if (mesh.colors) *p++ = 'C';
    if (mesh.normals) *p++ = 'N';
    p = std::copy_n("OFF\n", 4, p);
    p = write_int(p, std::int64_t(mesh.vertex_count));
    *p++ = ' ';
    p = write_int(p, std::int64_t(faces));
    p = std::copy_n(" 0\n", 3, p);
    text.done(p);

    for (std::size_t v = 0; v < mesh.vertex_count; ++v) {
        p = text.room(std::size_t(floats) * 16 + 1);
        const float* x = mesh.position(v);
        p = write_real(p, x[0]);
        *p++ = ' ';
        p = write_real(p, x[1]);
        *p++ = ' ';
        p = write_real(p, x[2]);
        if (mesh.normals) {
            const float* n = mesh.normal(v);
            for (int k = 0; k < 3; ++k) {
                *p++ = ' ';
                p = write_real(p, n[k]);
            }
        }
        if (mesh.colors) {  // as bytes, as most writers of COFF give them
            const float* c = mesh.color(v);
            for (int k = 0; k < 4; ++k) {
                *p++ = ' ';
                const float value = c[k];
                p = write_int(p, value > 0.0f
                                     ? (value < 1.0f ? std::int64_t(value * 255.0f + 0.5f) : 255)
                                     : 0);
            }
        }
        if (mesh.uvs) {
            const float* uv = mesh.uv(v);
            *p++ = ' ';
            p = write_real(p, uv[0]);
            *p++ = ' ';
            p = write_real(p, uv[1]);
        }
        *p++ = '\n';
        text.done(p);
    }

    for (std::size_t f = 0; f < mesh.face_count; ++f) {
        const auto k = static_cast<std::int64_t>(mesh.face_size(f));
        if (k < 3) continue;
        p = text.room(std::size_t(k) * 12 + 24);
        p = write_int(p, k);
        const std::int32_t* first = mesh.face_entries(f);
        for (const std::int32_t* i = first; i < first + k; ++i) {
            *p++ = ' ';
            p = write_int(p, *i);
        }
        *p++ = '\n';
        text.done(p);
    }
    text.finish();
}

}  // namespace Quarvel::Exchange
