// Wavefront OBJ reading and writing; obj.h says what is read and written.
//
// The reader makes one pass over the bytes, a statement at a time, straight
// out of the caller's buffer (only a statement continued with a backslash is
// copied, into a scratch string).  Faces are stored as they come, with their
// texture-coordinate and normal indices in two side arrays that exist only
// once some corner names one; after the pass, forward references are checked
// against the final counts and a sweep over the corners gives each vertex its
// attributes, splitting a vertex only where two corners disagree.

#include "quarvel/core/exchange/obj.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quarvel/core/exchange/text.h"

#if defined(__SSE2__) && defined(__GNUC__)
#include <emmintrin.h>
#define QUARVEL_OBJ_SSE2 1
#endif

namespace Quarvel::Exchange {
namespace {

constexpr std::int64_t max_items = std::numeric_limits<std::int32_t>::max();

// First line end ('\n' or '\r') at or after p, or, when `Hash`, first '#' too;
// `end` when there is none.
template <bool Hash>
inline const char* find_stop(const char* p, const char* end) {
#ifdef QUARVEL_OBJ_SSE2
    const __m128i nl = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i hash = _mm_set1_epi8('#');
    while (end - p >= 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i m = _mm_or_si128(_mm_cmpeq_epi8(b, nl), _mm_cmpeq_epi8(b, cr));
        if (Hash) m = _mm_or_si128(m, _mm_cmpeq_epi8(b, hash));
        const unsigned mask = unsigned(_mm_movemask_epi8(m));
        if (mask) return p + __builtin_ctz(mask);
        p += 16;
    }
#endif
    while (p < end && *p != '\n' && *p != '\r' && !(Hash && *p == '#')) ++p;
    return p;
}

inline const char* skip_blanks(const char* p, const char* e) {
    while (p < e && is_blank(*p)) ++p;
    return p;
}

// A statement keyword of n letters at p: followed by a blank or the end.
inline bool keyword_ends(const char* p, const char* e, std::ptrdiff_t n) {
    return e - p == n || (e - p > n && is_blank(p[n]));
}

enum Kind { vertex_kind = 0, texcoord_kind = 1, normal_kind = 2 };
const char* const kind_names[3] = {"vertex", "texture coordinate", "normal"};
const char* const kind_plurals[3] = {"vertices", "texture coordinates", "normals"};

struct Corner {
    std::int32_t v, t, n;  // 0-based; t, n: -1 when not given
};

class Reader {
public:
    Reader(const char* data, std::size_t size) : begin_(data), end_(data + size) {}

    MeshData run() {
        const char* p = begin_;
        if (end_ - p >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
        while (p < end_) {
            p = skip_blanks(p, end_);
            const char* stop = find_stop<true>(p, end_);
            stmt_line_ = line_;
            if (stop < end_ && *stop == '#') {
                statement(p, stop);
                p = next_line(find_stop<false>(stop, end_));
                continue;
            }
            const char* t = stop;
            while (t > p && is_blank(t[-1])) --t;
            if (t > p && t[-1] == '\\') {
                p = join(p, t - 1, stop);
                statement(joined_.data(), joined_.data() + joined_.size());
                continue;
            }
            statement(p, stop);
            p = next_line(stop);
        }
        drop_missing_attributes(texcoord_kind, has_t_, corner_t_);
        drop_missing_attributes(normal_kind, has_n_, corner_n_);
        check_forward_references();
        if (has_t_ || has_n_) assign_attributes();
        return std::move(out_);
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw FileError("line " + std::to_string(stmt_line_) + ": " + what);
    }

    // Start of the line after the line end at `eol` (or `end_`).
    const char* next_line(const char* eol) {
        if (eol >= end_) return end_;
        ++line_;
        if (*eol == '\r' && eol + 1 < end_ && eol[1] == '\n') return eol + 2;
        return eol + 1;
    }

    // A statement continued with a backslash: [p, cut) is its first line, the
    // line end is at `eol`.  Gathers the logical line into joined_ (a blank
    // where each backslash and line end were) and returns the start of the
    // line after it.
    const char* join(const char* p, const char* cut, const char* eol) {
        joined_.assign(p, cut);
        joined_ += ' ';
        p = next_line(eol);
        while (p < end_) {
            const char* stop = find_stop<true>(p, end_);
            if (stop < end_ && *stop == '#') {
                joined_.append(p, stop);
                return next_line(find_stop<false>(stop, end_));
            }
            const char* t = stop;
            while (t > p && is_blank(t[-1])) --t;
            if (t > p && t[-1] == '\\') {
                joined_.append(p, t - 1);
                joined_ += ' ';
                p = next_line(stop);
                continue;
            }
            joined_.append(p, stop);
            return next_line(stop);
        }
        return p;
    }

    // One statement, [p, e): no leading blanks, no line end, no comment.
    void statement(const char* p, const char* e) {
        if (p == e) return;
        switch (*p) {
            case 'v':
                if (keyword_ends(p, e, 1)) {
                    vertex(p + 1, e);
                } else if (p[1] == 't' && keyword_ends(p, e, 2)) {
                    texcoord(p + 2, e);
                } else if (p[1] == 'n' && keyword_ends(p, e, 2)) {
                    normal(p + 2, e);
                }
                return;
            case 'f':
                if (keyword_ends(p, e, 1)) face(p + 1, e);
                return;
            case 'p':
                if (keyword_ends(p, e, 1)) entries(p + 1, e, false);
                return;
            case 'l':
                if (keyword_ends(p, e, 1)) entries(p + 1, e, true);
                return;
            case 'o':
                if (keyword_ends(p, e, 1)) object(p + 1, e);
                return;
            case 'u':
            case 'm':
                if (keyword_ends(p, e, 6) &&
                    (std::string_view(p, 6) == "usemtl" || std::string_view(p, 6) == "mtllib")) {
                    material_statement(*p == 'm', p + 6, e);
                }
                return;
            default:
                return;
        }
    }

    // A usemtl or mtllib statement, its words [p, e) trimmed of blanks.
    void material_statement(bool library, const char* p, const char* e) {
        p = skip_blanks(p, e);
        while (e > p && is_blank(e[-1])) --e;
        out_.material_statements.push_back(
            {library, std::string(p, e), static_cast<std::int64_t>(out_.face_count())});
    }

    // Reads the numbers of a v, vt or vn statement: the first `keep` into
    // `out`, at least `least` of them, any more checked and ignored.
    // Returns how many there were.
    int numbers(const char* p, const char* e, float* out, int least, int keep, Kind kind) {
        int count = 0;
        for (;;) {
            p = skip_blanks(p, e);
            if (p == e) break;
            float value;
            const char* q = parse_real(p, e, value);
            if (!q) {
                fail(std::string(kind_names[kind]) + " has " + excerpt(p, e) +
                     " where a number should be");
            }
            if (count < keep) out[count] = value;
            ++count;
            p = q;
        }
        if (count < least) {
            fail(std::string(kind_names[kind]) + " needs " +
                 (least == 1 ? "a number" : "3 numbers") + ", got " + std::to_string(count));
        }
        if (counts_[kind] >= max_items) {
            fail(std::string("the file has more than 2147483647 ") + kind_plurals[kind]);
        }
        ++counts_[kind];
        return count;
    }

    // `v x y z`, `v x y z w`, or with a colour: `v x y z r g b` (or
    // `r g b a`).  Once one vertex has a colour, every vertex has one
    // (opaque white where the file gave none).
    void vertex(const char* p, const char* e) {
        float x[7] = {0, 0, 0, 1, 1, 1, 1};
        const int count = numbers(p, e, x, 3, 7, vertex_kind);
        auto& positions = out_.positions;
        positions.push_back(x[0]);
        positions.push_back(x[1]);
        positions.push_back(x[2]);
        auto& colors = out_.colors;
        if (count >= 6) {
            if (colors.empty()) colors.assign(positions.size() / 3 * 4 - 4, 1.0f);
            colors.insert(colors.end(), x + 3, x + 7);
        } else if (!colors.empty()) {
            colors.insert(colors.end(), {1.0f, 1.0f, 1.0f, 1.0f});
        }
    }

    void texcoord(const char* p, const char* e) {
        float x[2] = {0.0f, 0.0f};
        numbers(p, e, x, 1, 2, texcoord_kind);
        texcoords_.push_back(x[0]);
        texcoords_.push_back(x[1]);
    }

    void normal(const char* p, const char* e) {
        float x[3];
        numbers(p, e, x, 3, 3, normal_kind);
        normals_.push_back(x[0]);
        normals_.push_back(x[1]);
        normals_.push_back(x[2]);
    }

    // An index: optional sign, 1 to 18 digits.  Returns the first character
    // after it, or nullptr when there is no digit.
    const char* index(const char* p, const char* e, std::int64_t& out, const char* token,
                      const char* what) const {
        bool negative = false;
        if (p < e && (*p == '-' || *p == '+')) {
            negative = *p == '-';
            ++p;
        }
        const char* digits = p;
        std::uint64_t value = 0;
        while (p < e && static_cast<unsigned char>(*p - '0') < 10) {
            value = value * 10 + static_cast<unsigned char>(*p - '0');
            ++p;
            if (p - digits > 18) {
                fail(std::string(what) + " " + excerpt(token, e) + " is out of range");
            }
        }
        if (p == digits) return nullptr;
        out = negative ? -std::int64_t(value) : std::int64_t(value);
        return p;
    }

    // The 0-based item that a 1-based or negative index names.  Positive
    // indices beyond the items defined so far are checked at the end.
    std::int32_t resolve(std::int64_t i, Kind kind, const char* what) {
        const std::int64_t count = counts_[kind];
        if (i > 0) {
            if (i > count && i > forward_max_[kind]) {
                forward_max_[kind] = i;
                forward_[kind].push_back({i, stmt_line_, what});
            }
            // beyond every item a file can have, but still beyond the end
            return std::int32_t(std::min(i, max_items) - 1);
        }
        if (i == 0) {
            fail(std::string(what) + " names " + kind_names[kind] + " 0, but OBJ counts from 1");
        }
        if (-i > count) {
            fail(std::string(what) + " names " + kind_names[kind] + " " + std::to_string(i) +
                 ", but only " + std::to_string(count) + " are defined before it");
        }
        return std::int32_t(count + i);
    }

    [[noreturn]] void not_an_index(const char* token, const char* e, const char* what) const {
        fail(std::string(what) + " " + excerpt(token, e) + " is not an index");
    }

    // One index of the corner that starts at `token`, resolved into `out`.
    const char* field(const char* p, const char* e, const char* token, const char* what, Kind kind,
                      std::int32_t& out) {
        std::int64_t i;
        p = index(p, e, i, token, what);
        if (!p) not_an_index(token, e, what);
        out = resolve(i, kind, what);
        return p;
    }

    // One corner: v, v/vt, v//vn, v/vt/vn (also v/ and v/vt/).
    const char* corner(const char* p, const char* e, const char* what, Corner& c) {
        const char* token = p;
        p = field(p, e, token, what, vertex_kind, c.v);
        c.t = c.n = -1;
        if (p < e && *p == '/') {
            ++p;
            if (p < e && *p != '/' && !is_blank(*p))
                p = field(p, e, token, what, texcoord_kind, c.t);
            if (p < e && *p == '/') {
                ++p;
                if (p < e && !is_blank(*p)) p = field(p, e, token, what, normal_kind, c.n);
            }
        }
        if (p < e && !is_blank(*p)) not_an_index(token, e, what);
        return p;
    }

    void push_corner(const Corner& c) {
        auto& indices = out_.indices;
        indices.push_back(c.v);
        if (c.t >= 0 && !has_t_) {
            has_t_ = true;
            corner_t_.assign(indices.size() - 1, -1);
        }
        if (has_t_) corner_t_.push_back(c.t);
        if (c.n >= 0 && !has_n_) {
            has_n_ = true;
            corner_n_.assign(indices.size() - 1, -1);
        }
        if (has_n_) corner_n_.push_back(c.n);
    }

    void end_face() { out_.offsets.push_back(std::int64_t(out_.indices.size())); }

    void face(const char* p, const char* e) {
        const std::size_t start = out_.indices.size();
        for (;;) {
            p = skip_blanks(p, e);
            if (p == e) break;
            Corner c;
            p = corner(p, e, "face corner", c);
            push_corner(c);
        }
        if (out_.indices.size() - start < 3) {
            out_.indices.resize(start);
            if (has_t_) corner_t_.resize(start);
            if (has_n_) corner_n_.resize(start);
            ++out_.skipped_faces;
            return;
        }
        end_face();
    }

    // p: a face per entry; l: a face per two consecutive entries.  One such
    // statement may hold millions of entries, each a face of its own: room
    // for all of them is made at once, so the arrays do not end up with up
    // to twice the room they need.
    void entries(const char* p, const char* e, bool polyline) {
        const char* what = polyline ? "polyline entry" : "point";
        std::size_t count = 0;
        for (const char* q = p; q < e; ++q) count += !is_blank(*q) && is_blank(q[-1]);
        const std::size_t faces = polyline ? (count > 0 ? count - 1 : 0) : count;
        const std::size_t corners = polyline ? 2 * faces : faces;
        make_room(out_.indices, corners);
        make_room(out_.offsets, faces);
        if (has_t_) make_room(corner_t_, corners);
        if (has_n_) make_room(corner_n_, corners);
        Corner last{};
        bool first = true;
        for (;;) {
            p = skip_blanks(p, e);
            if (p == e) break;
            Corner c;
            p = corner(p, e, what, c);
            if (polyline && first) {
                first = false;
            } else {
                if (polyline) push_corner(last);
                push_corner(c);
                end_face();
            }
            last = c;
        }
    }

    template <class T>
    static void make_room(std::vector<T>& v, std::size_t more) {
        if (v.capacity() - v.size() < more) v.reserve(std::max(v.size() + more, 2 * v.capacity()));
    }

    void object(const char* p, const char* e) {
        p = skip_blanks(p, e);
        while (e > p && is_blank(e[-1])) --e;
        auto& objects = out_.objects;
        if (objects.empty() && out_.face_count() > 0) objects.push_back({std::string(), 0, 0});
        objects.push_back(
            {std::string(p, e), std::int64_t(out_.face_count()), counts_[vertex_kind]});
    }

    // Corners that name a texture coordinate or normal beyond the file's last
    // (some writers count them wrongly) keep their position and lose that
    // reference, with a note of how many did and where the first is.
    void drop_missing_attributes(Kind kind, bool has, std::vector<std::int32_t>& corner) {
        const std::int64_t count = counts_[kind];
        if (!has || forward_max_[kind] <= count) return;
        std::size_t dropped = 0;
        for (std::int32_t& c : corner) {
            if (c >= count) {
                c = -1;
                ++dropped;
            }
        }
        std::int64_t first = 0;
        for (const Forward& f : forward_[kind]) {
            if (f.index > count) {
                first = f.line;
                break;
            }
        }
        out_.notes.push_back("line " + std::to_string(first) + ": dropped " +
                             std::to_string(dropped) +
                             (dropped == 1 ? " reference to a " + std::string(kind_names[kind])
                                           : " references to " + std::string(kind_plurals[kind])) +
                             " beyond the file's " + std::to_string(count));
        forward_[kind].clear();
    }

    // The first line (in file order) whose corner names an item beyond the
    // file's final count.  Only indices beyond both the items defined at the
    // time and every such index before were recorded; the first line naming
    // a missing item is one of them.
    void check_forward_references() {
        const Forward* worst = nullptr;
        int worst_kind = 0;
        for (int kind = 0; kind < 3; ++kind) {
            for (const Forward& f : forward_[kind]) {
                if (f.index > counts_[kind]) {
                    if (!worst || f.line < worst->line) {
                        worst = &f;
                        worst_kind = kind;
                    }
                    break;
                }
            }
        }
        if (worst) {
            stmt_line_ = worst->line;
            fail(std::string(worst->what) + " names " + kind_names[worst_kind] + " " +
                 std::to_string(worst->index) + ", but the file has " +
                 std::to_string(counts_[worst_kind]));
        }
    }

    // Gives each vertex the texture coordinate and normal of the corners that
    // name it, with a copy of the vertex for each further combination.  A
    // corner takes the first of its vertex's copies (in the order they were
    // made) that agrees with it.  The copies of a vertex form a chain, walked
    // from the start while it is short; a vertex with a long chain gets a
    // Lookup instead, so that a file giving one position thousands of
    // different uvs reads in linear time.
    void assign_attributes() {
        auto& positions = out_.positions;
        auto& indices = out_.indices;
        const std::size_t file_vertices = positions.size() / 3;
        tex_.assign(file_vertices, -1);
        nrm_.assign(file_vertices, -1);
        next_.assign(file_vertices, -1);
        std::vector<std::int32_t>& next = next_;
        std::vector<std::int32_t> lookup_of(file_vertices, -1);
        const float* uv = texcoords_.data();
        const float* vn = normals_.data();
        bool any_t = false, any_n = false;
        for (std::size_t i = 0; i < indices.size(); ++i) {
            const std::int32_t t = has_t_ ? corner_t_[i] : -1;
            const std::int32_t n = has_n_ ? corner_n_[i] : -1;
            if (t < 0 && n < 0) continue;  // agrees with any vertex
            any_t |= t >= 0;
            any_n |= n >= 0;
            const std::int32_t v = indices[i];
            std::int32_t c = v;
            if (lookup_of[std::size_t(v)] >= 0) {
                Lookup& look = *lookups_[std::size_t(lookup_of[std::size_t(v)])];
                if (agrees(v, t, n)) {
                    take(v, t, n);
                } else {
                    c = look.find(*this, t, n);
                    if (c >= 0) {
                        take(c, t, n, &look);
                    } else {
                        c = new_copy(v, t, n);
                        look.add(*this, c);
                    }
                }
                indices[i] = c;
                continue;
            }
            std::size_t length = 0;
            for (;;) {
                if (agrees(c, t, n)) {
                    take(c, t, n);
                    break;
                }
                ++length;
                if (next[std::size_t(c)] >= 0) {
                    c = next[std::size_t(c)];
                    continue;
                }
                const std::int32_t copy = new_copy(v, t, n);
                next[std::size_t(c)] = copy;
                c = copy;
                if (length >= long_chain) {
                    lookup_of[std::size_t(v)] = std::int32_t(lookups_.size());
                    lookups_.push_back(std::make_unique<Lookup>());
                    for (std::int32_t k = next[std::size_t(v)]; k >= 0; k = next[std::size_t(k)])
                        lookups_.back()->add(*this, k);
                }
                break;
            }
            indices[i] = c;
        }
        const std::size_t count = positions.size() / 3;
        if (any_t) {
            out_.uvs.resize(2 * count);
            for (std::size_t c = 0; c < count; ++c) {
                const std::int32_t t = tex_[c];
                out_.uvs[2 * c] = t < 0 ? 0.0f : uv[2 * t];
                out_.uvs[2 * c + 1] = t < 0 ? 0.0f : uv[2 * t + 1];
            }
        }
        if (any_n) {
            const float none = std::numeric_limits<float>::quiet_NaN();
            out_.normals.resize(3 * count);
            for (std::size_t c = 0; c < count; ++c) {
                const std::int32_t n = nrm_[c];
                for (int k = 0; k < 3; ++k)
                    out_.normals[3 * c + std::size_t(k)] = n < 0 ? none : vn[3 * n + k];
            }
        }
    }

    // Chains longer than this get a Lookup.
    static constexpr std::size_t long_chain = 8;

    // The bits of a texture coordinate or normal: two corners agree on one
    // when the values they name are bitwise equal.
    struct Bits {
        std::uint32_t w[3];
        bool operator==(const Bits& o) const {
            return w[0] == o.w[0] && w[1] == o.w[1] && w[2] == o.w[2];
        }
    };
    struct Both {
        Bits t, n;
        bool operator==(const Both& o) const { return t == o.t && n == o.n; }
    };
    struct Hash {
        static std::uint64_t mix(std::uint64_t h, std::uint32_t w) {
            h ^= w;
            h *= 0x100000001b3ull;
            return h ^ (h >> 29);
        }
        std::size_t operator()(const Bits& b) const {
            return std::size_t(mix(mix(mix(0xcbf29ce484222325ull, b.w[0]), b.w[1]), b.w[2]));
        }
        std::size_t operator()(const Both& b) const { return (*this)(b.t) * 31 + (*this)(b.n); }
    };
    Bits t_bits(std::int32_t t) const {
        Bits b{{0, 0, 0}};
        std::memcpy(b.w, texcoords_.data() + 2 * t, 8);
        return b;
    }
    Bits n_bits(std::int32_t n) const {
        Bits b;
        std::memcpy(b.w, normals_.data() + 3 * n, 12);
        return b;
    }

    // Output vertices in the order they were made, of which the first that
    // does not yet have some attribute is wanted (-1: none).  Vertices only
    // ever gain attributes, so one that has it is passed for good.
    struct Queue {
        std::vector<std::int32_t> items;
        std::size_t head = 0;
        std::int32_t first_without(const std::vector<std::int32_t>& attribute) {
            while (head < items.size() && attribute[std::size_t(items[head])] >= 0) ++head;
            return head < items.size() ? items[head] : -1;
        }
    };

    // The copies of one vertex (not the vertex itself), indexed by what they
    // hold, each table giving the earliest copy that fits.
    struct Lookup {
        std::unordered_map<Bits, std::int32_t, Hash> by_t, by_n;
        std::unordered_map<Both, std::int32_t, Hash> by_both;
        std::unordered_map<Bits, Queue, Hash> t_without_n, n_without_t;
        Queue without_t, without_n;

        template <class Map, class Key>
        static void keep_first(Map& map, const Key& key, std::int32_t c) {
            auto [at, added] = map.emplace(key, c);
            if (!added && c < at->second) at->second = c;
        }
        template <class Map, class Key>
        static std::int32_t first(const Map& map, const Key& key) {
            auto at = map.find(key);
            return at == map.end() ? -1 : at->second;
        }
        static std::int32_t earlier(std::int32_t a, std::int32_t b) {
            return a < 0 ? b : b < 0 ? a : std::min(a, b);
        }

        // A new copy, made after every copy added so far.
        void add(const Reader& r, std::int32_t c) {
            const std::int32_t t = r.tex_[std::size_t(c)], n = r.nrm_[std::size_t(c)];
            if (t >= 0 && n < 0) t_without_n[r.t_bits(t)].items.push_back(c);
            if (n >= 0 && t < 0) n_without_t[r.n_bits(n)].items.push_back(c);
            if (t < 0) without_t.items.push_back(c);
            if (n < 0) without_n.items.push_back(c);
            gained(r, c);
        }
        // Copy c has its attributes as they are now.
        void gained(const Reader& r, std::int32_t c) {
            const std::int32_t t = r.tex_[std::size_t(c)], n = r.nrm_[std::size_t(c)];
            if (t >= 0) keep_first(by_t, r.t_bits(t), c);
            if (n >= 0) keep_first(by_n, r.n_bits(n), c);
            if (t >= 0 && n >= 0) keep_first(by_both, Both{r.t_bits(t), r.n_bits(n)}, c);
        }
        // The earliest copy that agrees with a corner naming t and n (not
        // both -1), or -1.
        std::int32_t find(const Reader& r, std::int32_t t, std::int32_t n) {
            if (n < 0) return earlier(first(by_t, r.t_bits(t)), without_t.first_without(r.tex_));
            if (t < 0) return earlier(first(by_n, r.n_bits(n)), without_n.first_without(r.nrm_));
            const Bits tb = r.t_bits(t), nb = r.n_bits(n);
            std::int32_t c = first(by_both, Both{tb, nb});
            auto a = t_without_n.find(tb);
            if (a != t_without_n.end()) c = earlier(c, a->second.first_without(r.nrm_));
            auto b = n_without_t.find(nb);
            if (b != n_without_t.end()) c = earlier(c, b->second.first_without(r.tex_));
            return c;
        }
    };

    // Whether output vertex c agrees with a corner naming t and n.
    bool agrees(std::int32_t c, std::int32_t t, std::int32_t n) const {
        const std::int32_t ct = tex_[std::size_t(c)], cn = nrm_[std::size_t(c)];
        const float* uv = texcoords_.data();
        const float* vn = normals_.data();
        const bool t_agrees =
            t < 0 || ct < 0 || ct == t || std::memcmp(uv + 2 * ct, uv + 2 * t, 8) == 0;
        const bool n_agrees =
            n < 0 || cn < 0 || cn == n || std::memcmp(vn + 3 * cn, vn + 3 * n, 12) == 0;
        return t_agrees && n_agrees;
    }

    // Output vertex c takes what it lacks of a corner's attributes.
    void take(std::int32_t c, std::int32_t t, std::int32_t n, Lookup* look = nullptr) {
        bool changed = false;
        if (t >= 0 && tex_[std::size_t(c)] < 0) {
            tex_[std::size_t(c)] = t;
            changed = true;
        }
        if (n >= 0 && nrm_[std::size_t(c)] < 0) {
            nrm_[std::size_t(c)] = n;
            changed = true;
        }
        if (changed && look) look->gained(*this, c);
    }

    // A new output vertex at the position of file vertex v.
    std::int32_t new_copy(std::int32_t v, std::int32_t t, std::int32_t n) {
        auto& positions = out_.positions;
        const std::size_t copy = positions.size() / 3;
        if (copy >= std::size_t(max_items)) {
            throw FileError("the faces need more than 2147483647 vertices");
        }
        const std::size_t at = 3 * std::size_t(v);
        const float x = positions[at], y = positions[at + 1], z = positions[at + 2];
        positions.push_back(x);
        positions.push_back(y);
        positions.push_back(z);
        if (!out_.colors.empty()) {
            auto& colors = out_.colors;
            const std::size_t c = 4 * std::size_t(v);
            const float rgba[4] = {colors[c], colors[c + 1], colors[c + 2], colors[c + 3]};
            colors.insert(colors.end(), rgba, rgba + 4);
        }
        tex_.push_back(t);
        nrm_.push_back(n);
        next_.push_back(-1);
        return std::int32_t(copy);
    }

    struct Forward {
        std::int64_t index;
        std::int64_t line;
        const char* what;
    };

    const char* begin_;
    const char* end_;
    std::int64_t line_ = 1;       // physical line at the read position
    std::int64_t stmt_line_ = 1;  // physical line where the statement starts
    MeshData out_;
    std::int64_t counts_[3] = {0, 0, 0};  // v, vt, vn statements so far
    std::vector<float> texcoords_;        // 2 per vt
    std::vector<float> normals_;          // 3 per vn
    std::vector<std::int32_t> corner_t_;  // per corner once some corner names a vt
    std::vector<std::int32_t> corner_n_;  // per corner once some corner names a vn
    bool has_t_ = false;
    bool has_n_ = false;
    std::vector<Forward> forward_[3];
    std::int64_t forward_max_[3] = {0, 0, 0};
    // Per output vertex while attributes are assigned: its texture
    // coordinate and normal (-1: none so far) and its next copy (-1: none).
    std::vector<std::int32_t> tex_, nrm_, next_;
    std::vector<std::unique_ptr<Lookup>> lookups_;  // of vertices with long chains
    std::string joined_;                            // a statement continued over several lines
};

// ---------------------------------------------------------------------------
// Writing

// The unwritten end of `out`, reached through a raw pointer: room() makes
// sure that n more bytes fit, growing the string 256 KiB at a time (so the
// zeros that resize() writes are still in cache when they are overwritten).
// Unless finish() is called, the string gets its old size back: a writer
// that throws (bad_alloc) leaves `out` as it was.  With a drain, what is
// written goes to it about a megabyte at a time, and `out` ends empty.
class Sink {
public:
    static constexpr std::size_t piece = std::size_t(1) << 20;

    explicit Sink(std::string& out, Drain* drain = nullptr)
        : s_(out), old_(out.size()), used_(out.size()), drain_(drain) {}
    ~Sink() { s_.resize(finished_ ? used_ : old_); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    char* room(std::size_t n) {
        if (drain_ && used_ >= piece) hand_over();
        if (s_.size() - used_ < n) {
            s_.resize(used_ + std::max<std::size_t>(n, std::size_t(1) << 18));
        }
        return &s_[0] + used_;
    }
    void done(char* p) { used_ = std::size_t(p - s_.data()); }
    void finish() {
        if (drain_) hand_over();
        finished_ = true;
    }

private:
    void hand_over() {
        s_.resize(used_);
        drain_->take(s_);
        old_ = used_ = s_.size();
    }

    std::string& s_;
    std::size_t old_;
    std::size_t used_;
    Drain* drain_;
    bool finished_ = false;
};

inline char* put(char* p, const char* text, std::size_t n) {
    std::memcpy(p, text, n);
    return p + n;
}

// Writes float components separated by blanks after a keyword.
inline char* put_reals(char* p, const float* x, int n) {
    for (int k = 0; k < n; ++k) {
        *p++ = ' ';
        p = write_real(p, x[k]);
    }
    *p++ = '\n';
    return p;
}

void write_vertices(Sink& sink, const MeshView& m, std::size_t begin, std::size_t end) {
    if (m.colors) {
        // `v x y z r g b`, with a fourth component when some alpha of the
        // object's vertices is not 1
        bool alpha = false;
        for (std::size_t i = begin; i < end && !alpha; ++i) alpha = m.color(i)[3] != 1.0f;
        for (std::size_t i = begin; i < end; ++i) {
            char* p = sink.room(256);
            *p++ = 'v';
            float x[7];
            std::memcpy(x, m.position(i), 3 * sizeof(float));
            std::memcpy(x + 3, m.color(i), 4 * sizeof(float));
            sink.done(put_reals(p, x, alpha ? 7 : 6));
        }
    } else {
        for (std::size_t i = begin; i < end; ++i) {
            char* p = sink.room(128);
            *p++ = 'v';
            sink.done(put_reals(p, m.position(i), 3));
        }
    }
    if (m.uvs) {
        for (std::size_t i = begin; i < end; ++i) {
            char* p = sink.room(128);
            *p++ = 'v';
            *p++ = 't';
            sink.done(put_reals(p, m.uv(i), 2));
        }
    }
    if (m.normals) {
        for (std::size_t i = begin; i < end; ++i) {
            char* p = sink.room(128);
            *p++ = 'v';
            *p++ = 'n';
            sink.done(put_reals(p, m.normal(i), 3));
        }
    }
}

void write_faces(Sink& sink, const MeshView& m, std::size_t begin, std::size_t end) {
    // Corner suffix form: 0 "i", 1 "i/i", 2 "i//i", 3 "i/i/i".
    const int form = (m.uvs ? 1 : 0) + (m.normals ? 2 : 0);
    for (std::size_t f = begin; f < end; ++f) {
        const auto n = static_cast<std::int64_t>(m.face_size(f));
        if (n <= 0) continue;
        // A corner: 3 numbers of at most 10 digits and 2 slashes, then a
        // blank; write_int wants 24 bytes of room.
        char* p = sink.room(std::size_t(n) * 36 + 64);
        const std::int32_t* corner = m.face_entries(f);
        // points and lines keep their uvs and normals as faces do
        *p++ = n == 1 ? 'p' : n == 2 ? 'l' : 'f';
        for (std::int64_t k = 0; k < n; ++k) {
            *p++ = ' ';
            char* number = p;
            p = write_int(p, std::int64_t(corner[k]) + 1);
            const std::size_t len = std::size_t(p - number);
            switch (form) {
                case 1:
                    *p++ = '/';
                    p = put(p, number, len);
                    break;
                case 2:
                    *p++ = '/';
                    *p++ = '/';
                    p = put(p, number, len);
                    break;
                case 3:
                    *p++ = '/';
                    p = put(p, number, len);
                    *p++ = '/';
                    p = put(p, number, len);
                    break;
                default:
                    break;
            }
        }
        *p++ = '\n';
        sink.done(p);
    }
}

// `o name`, with the bytes that the reader would not give back as '_'.
void write_object_line(Sink& sink, const std::string& name) {
    char* p = sink.room(name.size() + 8);
    *p++ = 'o';
    *p++ = ' ';
    char* start = p;
    for (char ch : name) {
        const unsigned char c = static_cast<unsigned char>(ch);
        *p++ = c < 0x20 || c == 0x7f || c == '#' ? '_' : ch;
    }
    for (char* q = start; q < p && *q == ' '; ++q) *q = '_';
    for (char* q = p; q > start && q[-1] == ' '; --q) q[-1] = '_';
    if (p > start && p[-1] == '\\') p[-1] = '_';
    *p++ = '\n';
    sink.done(p);
}

std::size_t digit_count(std::size_t n) {
    std::size_t d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

}  // namespace

MeshData read_obj(const char* data, std::size_t size) { return Reader(data, size).run(); }

void write_obj(const MeshView& m, std::string& out, Drain* drain) {
    // A guess at the size (typical numbers of 8 characters), to spare most
    // regrowth; the sink grows as needed anyway.
    const std::size_t corners = m.entry_count();
    const std::size_t per_vertex =
        28 + (m.uvs ? 21 : 0) + (m.normals ? 30 : 0) + (m.colors ? 40 : 0);
    const std::size_t per_corner =
        (digit_count(m.vertex_count) + 1) * (1 + (m.uvs ? 1 : 0) + (m.normals ? 1 : 0));
    const std::size_t expected =
        32 + m.vertex_count * per_vertex + corners * per_corner + m.face_count * 3;
    out.reserve(out.size() + (drain ? std::min(expected, 2 * Sink::piece) : expected));

    Sink sink(out, drain);
    static const char header[] = "# written by quarvel\n";
    sink.done(put(sink.room(sizeof header), header, sizeof header - 1));

    // Object k covers vertices [vertex_at[k], vertex_at[k + 1]) and faces
    // [face_at[k], face_at[k + 1]); the bounds are clamped so that every
    // vertex and face is written once, in order.  Entry 0 is what comes
    // before the first object.
    const std::size_t objects = m.objects.size();
    std::vector<std::size_t> vertex_at(objects + 2, 0), face_at(objects + 2, 0);
    const auto clamp = [](std::int64_t x, std::size_t low, std::size_t high) {
        return x < 0 ? low : std::min(std::max(std::size_t(x), low), high);
    };
    for (std::size_t k = 0; k < objects; ++k) {
        vertex_at[k + 1] = clamp(m.objects[k].first_vertex, vertex_at[k], m.vertex_count);
        face_at[k + 1] = clamp(m.objects[k].first_face, face_at[k], m.face_count);
    }
    vertex_at[objects + 1] = m.vertex_count;
    face_at[objects + 1] = m.face_count;
    for (std::size_t k = 0; k <= objects; ++k) {
        if (k > 0 && !m.objects[k - 1].name.empty()) write_object_line(sink, m.objects[k - 1].name);
        write_vertices(sink, m, vertex_at[k], vertex_at[k + 1]);
        write_faces(sink, m, face_at[k], face_at[k + 1]);
    }
    sink.finish();
}

}  // namespace Quarvel::Exchange
