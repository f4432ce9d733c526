// Binary STL is read straight from the bytes with memcpy (the records are
// 50 bytes long, so nothing in them is aligned); both forms are little-endian
// only, as is every machine this library is built for.
#include "quarvel/core/exchange/stl.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>

#include "quarvel/core/buffer.h"
#include "quarvel/core/exchange/fresh_records.h"
#include "quarvel/core/exchange/text.h"
#include "quarvel/core/triangulate.h"

namespace Quarvel::Exchange {

using Core::prefer_huge_pages;

namespace {

constexpr std::size_t header_size = 80;
constexpr std::size_t record_size = 50;
constexpr char signature[] = "quarvel ";
constexpr std::size_t signature_size = sizeof(signature) - 1;

[[noreturn]] void fail_at_byte(std::size_t byte, const std::string& what) {
    throw FileError("byte " + std::to_string(byte) + ": " + what);
}
[[noreturn]] void fail_at_line(std::size_t line, const std::string& what) {
    throw FileError("line " + std::to_string(line) + ": " + what);
}

inline std::uint32_t key_bits(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, 4);
    return b == 0x80000000u ? 0 : b;  // -0.0 is the same point as 0.0
}

inline std::uint64_t hash(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    std::uint64_t h = (std::uint64_t(x) * 0x9E3779B97F4A7C15u) ^
                      (std::uint64_t(y) * 0xC2B2AE3D27D4EB4Fu) ^
                      (std::uint64_t(z) * 0x165667B19E3779F9u);
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9u;
    return h ^ (h >> 32);
}

// The points that CornerMerger numbers: packed floats, three to a point.
class PackedPoints {
public:
    explicit PackedPoints(std::vector<float>& xyz) : xyz_(xyz) {}
    std::size_t size() const { return xyz_.size() / 3; }
    void push(const float* p) { xyz_.insert(xyz_.end(), p, p + 3); }
    const float* at(std::size_t i) const { return xyz_.data() + 3 * i; }
    // Point `from` becomes point `to` (to <= from).
    void move(std::size_t to, std::size_t from) {
        float* t = xyz_.data() + 3 * to;
        const float* f = xyz_.data() + 3 * from;
        t[0] = f[0], t[1] = f[1], t[2] = f[2];
    }
    void truncate(std::size_t n) { xyz_.resize(n * 3); }

private:
    std::vector<float>& xyz_;
};

// The same points as the positions of a mesh's vertex records, each
// numbered with its place.
class RecordPoints {
public:
    explicit RecordPoints(Core::Mesh::VertexSequence& vertices) : vertices_(vertices) {}
    std::size_t size() const { return vertices_.size(); }
    void push(const float* p) {
        Core::Vertex& v = vertices_.emplace_back();
        v.position = Core::Vector3f(p[0], p[1], p[2]);
        v.index = static_cast<int>(vertices_.size() - 1);
    }
    const float* at(std::size_t i) const { return &vertices_[i].position.x; }
    void move(std::size_t to, std::size_t from) {
        vertices_[to].position = vertices_[from].position;
        vertices_[to].index = static_cast<int>(to);
    }
    void truncate(std::size_t n) { vertices_.resize(n); }

private:
    Core::Mesh::VertexSequence& vertices_;
};

// Gives each distinct point one vertex number, in two steps.
//
// While the file is read, a small direct-mapped cache of recent points
// gives a corner the number of an equal corner met shortly before; any
// other corner gets a new provisional vertex.  Files list the facets around
// a point close together, so this finds nearly all of the five or so
// repeats of each point, in memory that stays in the processor's caches.
//
// At the end, the provisional vertices, about one in five corners, go
// through a hash table in one tight loop that loads each slot a few
// vertices ahead; there, unlike among the branches of the first step, the
// misses on a table many times larger than the caches overlap.  Equal
// points become one vertex, numbered in order of first appearance, which
// the provisional order already is.
//
// Points of different groups (ASCII solids) are never merged.
template <typename Points>
class CornerMerger {
public:
    explicit CornerMerger(Points points) : positions_(points), recent_(recent_size) {}

    // Corners added from now on are not merged with earlier ones.
    void start_group() {
        base_ = positions_.size();
        groups_.push_back(base_);
    }

    // The provisional vertex of the corner at point p, or -1 when vertex
    // numbers run out.
    std::int32_t add(const float* p) {
        const std::uint32_t x = key_bits(p[0]), y = key_bits(p[1]), z = key_bits(p[2]);
        const std::uint64_t h = (std::uint64_t(x) * 0x9E3779B97F4A7C15u) ^
                                (std::uint64_t(y) * 0xC2B2AE3D27D4EB4Fu) ^
                                (std::uint64_t(z) * 0x165667B19E3779F9u);
        Recent& r = recent_[h >> (64 - recent_bits)];
        if (r.x == x && r.y == y && r.z == z && r.vertex >= std::int64_t(base_)) return r.vertex;
        const std::size_t v = positions_.size();
        if (v >= std::size_t(std::numeric_limits<std::int32_t>::max())) return -1;
        positions_.push(p);
        r = {x, y, z, std::int32_t(v)};
        return std::int32_t(v);
    }

    // Merges equal provisional vertices of each group, keeps the first of
    // each in `positions` and returns the final number of every
    // provisional vertex, or nothing when they were all distinct.  The
    // first vertex of each group, in final numbers, goes to `group_first`.
    std::vector<std::int32_t> finish(std::vector<std::int64_t>& group_first) {
        const std::size_t total = positions_.size();
        std::vector<std::int32_t> final_of(total);
        std::vector<std::uint64_t> hashes;
        std::vector<std::uint64_t> slots;
        std::size_t next = 0;  // final vertices so far
        groups_.push_back(total);
        group_first.clear();
        for (std::size_t g = 0; g + 1 < groups_.size(); ++g) {
            const std::size_t first = groups_[g], n = groups_[g + 1] - first;
            group_first.push_back(std::int64_t(next));
            hashes.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                const float* q = positions_.at(first + i);
                hashes[i] = hash(key_bits(q[0]), key_bits(q[1]), key_bits(q[2]));
            }
            std::size_t capacity = 16;
            while (capacity < n * 2) capacity *= 2;
            slots.clear();
            slots.reserve(capacity);
            prefer_huge_pages(slots);
            slots.assign(capacity, 0);
            const std::size_t mask = capacity - 1;
            constexpr std::size_t ahead = 8;
            for (std::size_t i = 0; i < n; ++i) {
                if (i + ahead < n)
                    __builtin_prefetch(&slots[std::size_t(hashes[i + ahead]) & mask]);
                const std::uint64_t h = hashes[i];
                const std::uint64_t tag = h & 0xFFFFFFFF00000000u;
                const float* q = positions_.at(first + i);
                for (std::size_t k = std::size_t(h) & mask;; k = (k + 1) & mask) {
                    const std::uint64_t slot = slots[k];
                    if (slot == 0) {
                        // New: moves down to its final place, which is never
                        // beyond where it is, so nothing unread is overwritten.
                        positions_.move(next, first + i);
                        slots[k] = tag | std::uint64_t(next + 1);
                        final_of[first + i] = std::int32_t(next++);
                        break;
                    }
                    if ((slot & 0xFFFFFFFF00000000u) == tag) {
                        const std::size_t f = std::size_t(slot & 0xFFFFFFFFu) - 1;
                        const float* e = positions_.at(f);
                        if (key_bits(e[0]) == key_bits(q[0]) && key_bits(e[1]) == key_bits(q[1]) &&
                            key_bits(e[2]) == key_bits(q[2])) {
                            final_of[first + i] = std::int32_t(f);
                            break;
                        }
                    }
                }
            }
        }
        positions_.truncate(next);
        if (next == total) final_of.clear();
        return final_of;
    }

private:
    static constexpr int recent_bits = 14;
    static constexpr std::size_t recent_size = std::size_t(1) << recent_bits;
    struct Recent {
        std::uint32_t x = 0, y = 0, z = 0;
        std::int32_t vertex = -1;
    };

    Points positions_;
    std::vector<Recent> recent_;
    std::vector<std::size_t> groups_;  // first provisional vertex of each group
    std::size_t base_ = 0;             // of the current group
};

[[noreturn]] void too_many_vertices(std::size_t byte) {
    fail_at_byte(byte, "more than 2147483647 distinct vertices");
}

// Where a reader puts what it reads: plain arrays (MeshData) ...
class SoupSink {
public:
    MeshData data;

    PackedPoints points() { return PackedPoints(data.positions); }
    void reserve(std::size_t faces, std::size_t corners, std::size_t points) {
        data.indices.reserve(corners);
        data.offsets.reserve(faces + 1);
        data.positions.reserve(points * 3);
        prefer_huge_pages(data.indices);
        prefer_huge_pages(data.offsets);
        prefer_huge_pages(data.positions);
    }
    void add_face(const std::int32_t* v, std::size_t n) {
        data.indices.insert(data.indices.end(), v, v + n);
        data.offsets.push_back(std::int64_t(data.indices.size()));
    }
    std::size_t face_count() const { return data.face_count(); }
    void renumber(const std::vector<std::int32_t>& final_of) {
        for (std::int32_t& v : data.indices) v = final_of[std::size_t(v)];
    }
    std::vector<MeshData::Object>& objects() { return data.objects; }
    std::size_t& skipped() { return data.skipped_faces; }
};

// ... or a mesh's vertex and face records, with nothing in between.
class RecordSink {
public:
    explicit RecordSink(Core::Mesh& mesh) : mesh_(mesh) {}

    RecordPoints points() { return RecordPoints(mesh_.vertices); }
    void reserve(std::size_t faces, std::size_t, std::size_t points) {
        Core::reserve_with_room(mesh_.faces, faces);
        Core::reserve_with_room(mesh_.vertices, points);
        small_faces_.emplace(mesh_.faces, faces);
        small_vertices_.emplace(mesh_.vertices, points);
    }
    void add_face(const std::int32_t* v, std::size_t n) {
        mesh_.faces.emplace_back().indices.assign(v, n);
    }
    std::size_t face_count() const { return mesh_.faces.size(); }
    void renumber(const std::vector<std::int32_t>& final_of) {
        for (Core::Face& f : mesh_.faces)
            for (int& v : f.indices) v = final_of[std::size_t(v)];
    }
    std::vector<MeshData::Object>& objects() { return read_.objects; }
    std::size_t& skipped() { return read_.skipped_faces; }
    StlRead& read() { return read_; }

private:
    Core::Mesh& mesh_;
    StlRead read_;
    std::optional<SmallPagesWhileFilling> small_faces_, small_vertices_;
};

template <typename Sink>
void read_binary(const char* data, std::size_t count, Sink& sink) {
    if (std::memcmp(data, signature, signature_size) == 0) {
        const char* begin = data + signature_size;
        const char* end =
            static_cast<const char*>(std::memchr(begin, 0, header_size - signature_size));
        if (!end) end = data + header_size;
        while (end > begin && is_blank(end[-1])) --end;
        sink.objects().push_back({std::string(begin, end), 0, 0});
    }
    // Room for the usual one provisional vertex per two triangles and a
    // little; more grows it.
    sink.reserve(count, count * 3, count / 2 + count / 12 + 16);
    CornerMerger merger(sink.points());
    merger.start_group();
    const char* record = data + header_size + 4;
    for (std::size_t t = 0; t < count; ++t, record += record_size) {
        float corners[9];
        std::memcpy(corners, record + 12, sizeof corners);
        std::int32_t v[3];
        for (int k = 0; k < 3; ++k) {
            v[k] = merger.add(corners + 3 * k);
            if (v[k] < 0) too_many_vertices(std::size_t(record - data) + 12 + 12 * std::size_t(k));
        }
        sink.add_face(v, 3);
    }
    std::vector<std::int64_t> first;
    const std::vector<std::int32_t> final_of = merger.finish(first);
    if (!final_of.empty()) sink.renumber(final_of);
}

// The first line end ('\n' or '\r') at or after p, or `end`.
const char* line_end(const char* p, const char* end) {
    while (p < end && *p != '\n' && *p != '\r') ++p;
    return p;
}

// ASCII STL as a stream of words: line breaks matter only to the names after
// `solid` and to the line numbers in messages.
class AsciiReader {
public:
    AsciiReader(const char* data, std::size_t size) : p_(data), end_(data + size) {
        if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) p_ += 3;  // a UTF-8 BOM
    }

    template <typename Sink>
    void read(Sink& mesh);

private:
    // The next word, or an empty one at the end of the file.
    void next() {
        const char* p = p_;
        std::size_t line = line_;
        while (p < end_ && is_space(*p)) line += ends_line(p++);
        word_ = p;
        while (p < end_ && !is_space(*p)) ++p;
        p_ = p;
        line_ = word_line_ = line;
    }
    bool at_end() const { return word_ == p_; }

    // Whether the current word is `keyword`, in any case.
    bool is(const char* keyword) const {
        const std::size_t n = std::strlen(keyword);
        if (std::size_t(p_ - word_) != n) return false;
        for (std::size_t i = 0; i < n; ++i) {
            if ((word_[i] | 0x20) != keyword[i]) return false;
        }
        return true;
    }

    [[noreturn]] void unexpected(const char* expected) const {
        std::string found = "the end of the file";
        if (!at_end()) {
            found = "'" + std::string(word_, std::min<std::size_t>(std::size_t(p_ - word_), 40));
            for (char& c : found) {
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
            }
            found += p_ - word_ > 40 ? "...'" : "'";
        }
        fail_at_line(word_line_, std::string("expected ") + expected + ", found " + found);
    }

    void expect(const char* keyword, const char* expected) {
        next();
        if (!is(keyword)) unexpected(expected);
    }

    // Three numbers, each parsed where it starts: scanning for the end of
    // a word first would read every digit twice.
    void read_point(float* xyz) {
        for (int k = 0; k < 3; ++k) {
            skip_space();
            const char* q = parse_real(p_, end_, xyz[k]);
            if (!q || q == p_) {
                next();
                unexpected("a number");
            }
            p_ = q;
        }
    }

    void skip_space() {
        const char* p = p_;
        std::size_t line = line_;
        while (p < end_ && is_space(*p)) line += ends_line(p++);
        p_ = p;
        line_ = line;
    }

    // Whether the character at p ends a line: LF, CRLF (counted at its LF)
    // or a lone CR.
    bool ends_line(const char* p) const {
        return *p == '\n' || (*p == '\r' && (p + 1 == end_ || p[1] != '\n'));
    }

    // The rest of the current line, without surrounding blanks.
    std::string rest_of_line() {
        const char* begin = p_;
        const char* stop = line_end(p_, end_);
        p_ = stop;
        const char* last = stop;
        while (begin < last && is_space(*begin)) ++begin;
        while (last > begin && is_space(last[-1])) --last;
        return std::string(begin, last);
    }

    const char* p_;
    const char* end_;
    const char* word_ = nullptr;
    std::size_t line_ = 1;
    std::size_t word_line_ = 1;
};

template <typename Sink>
void AsciiReader::read(Sink& mesh) {
    // From 200 to 260 bytes per facet in the usual layouts: room for the
    // densest, and for a provisional vertex per two facets and a little.
    const std::size_t expected = std::size_t(end_ - p_) / 200 + 16;
    mesh.reserve(expected, expected * 3, expected / 2 + expected / 12);
    CornerMerger merger(mesh.points());
    std::vector<float> loop;
    std::vector<std::int32_t> corners;
    for (next(); !at_end(); next()) {
        if (!is("solid")) unexpected("'solid'");
        merger.start_group();
        mesh.objects().push_back({rest_of_line(), std::int64_t(mesh.face_count()), 0});
        for (;;) {
            next();
            if (at_end()) break;  // a missing `endsolid` at the very end is forgiven
            if (is("endsolid")) {
                rest_of_line();
                break;
            }
            if (!is("facet")) unexpected("'facet' or 'endsolid'");
            next();
            if (is("normal")) {
                // Three words, not read: the mesh computes its own normals,
                // and some writers put "-nan(ind)" or "1.#QNAN" there.
                for (int k = 0; k < 4; ++k) next();
            }
            if (!is("outer")) unexpected("'outer loop'");
            expect("loop", "'outer loop'");
            loop.clear();
            const std::size_t loop_line = word_line_;
            for (next(); is("vertex"); next()) {
                loop.resize(loop.size() + 3);
                read_point(loop.data() + loop.size() - 3);
            }
            if (!is("endloop")) unexpected("'vertex' or 'endloop'");
            expect("endfacet", "'endfacet'");
            if (loop.size() < 9) {
                ++mesh.skipped();
                continue;
            }
            corners.clear();
            for (std::size_t i = 0; i < loop.size(); i += 3) {
                const std::int32_t v = merger.add(loop.data() + i);
                if (v < 0) fail_at_line(loop_line, "more than 2147483647 distinct vertices");
                corners.push_back(v);
            }
            mesh.add_face(corners.data(), corners.size());
        }
    }
    std::vector<std::int64_t> first;
    const std::vector<std::int32_t> final_of = merger.finish(first);
    for (std::size_t s = 0; s < mesh.objects().size(); ++s)
        mesh.objects()[s].first_vertex = first[s];
    if (!final_of.empty()) mesh.renumber(final_of);
}

// Whether the file starts like ASCII STL: the word `solid`, a line that may
// hold a name, and then `facet` or `endsolid` (or a misspelling that starts
// with either, which is better reported as a line of text).  Binary files
// whose header starts with `solid` exist, but not followed by these.
bool looks_like_text(const char* data, std::size_t size) {
    const char* p = data;
    const char* end = data + size;
    if (size >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;  // a UTF-8 BOM
    auto starts_with = [&](const char* keyword) {
        const std::size_t n = std::strlen(keyword);
        if (std::size_t(end - p) < n) return false;
        for (std::size_t i = 0; i < n; ++i) {
            if ((p[i] | 0x20) != keyword[i]) return false;
        }
        return true;
    };
    auto word_is = [&](const char* keyword) {
        const std::size_t n = std::strlen(keyword);
        return starts_with(keyword) && (p + n == end || is_space(p[n]));
    };
    while (p < end && is_space(*p)) ++p;
    if (!word_is("solid")) return false;
    p = line_end(p, end);
    if (p == end) return false;
    while (p < end && is_space(*p)) ++p;
    return starts_with("facet") || starts_with("endsolid");
}

inline char* put(char* p, const char* text) {
    const std::size_t n = std::strlen(text);
    std::memcpy(p, text, n);
    return p + n;
}

// The unit normal of triangle (a, b, c), or zero when it has none.  Double
// precision keeps the cross product finite for any finite float corners.
void facet_normal(const float* a, const float* b, const float* c, float* n) {
    const double ux = double(b[0]) - a[0], uy = double(b[1]) - a[1], uz = double(b[2]) - a[2];
    const double vx = double(c[0]) - a[0], vy = double(c[1]) - a[1], vz = double(c[2]) - a[2];
    const double x = uy * vz - uz * vy, y = uz * vx - ux * vz, z = ux * vy - uy * vx;
    const double sq = x * x + y * y + z * z;
    if (sq > 0 && std::isfinite(sq)) {
        const double inv = 1 / std::sqrt(sq);
        n[0] = float(x * inv), n[1] = float(y * inv), n[2] = float(z * inv);
    } else {
        n[0] = n[1] = n[2] = 0.0f;
    }
}

std::string solid_name(const std::string& name) {
    std::string clean = name;
    for (char& c : clean) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
    }
    return clean;
}

void write_binary(const MeshView& mesh, const Core::Triangulation& t, std::string& out) {
    const std::size_t count = t.face_of.size();
    if (count > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("binary STL holds at most 4294967295 triangles");
    }
    const std::size_t start = out.size();
    out.reserve(start + header_size + 4 + count * record_size);
    prefer_huge_pages(out.data() + start, out.capacity() - start);
    out.resize(start + header_size + 4 + count * record_size);
    char* p = out.data() + start;

    // "quarvel " and as much of the name as fits, cut between characters.
    std::memset(p, ' ', header_size);
    std::memcpy(p, signature, signature_size);
    if (!mesh.objects.empty()) {
        const std::string& name = mesh.objects[0].name;
        std::size_t n = std::min(name.size(), header_size - signature_size);
        if (n < name.size()) {
            while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
        }
        std::memcpy(p + signature_size, name.data(), n);
    }
    const std::uint32_t n32 = std::uint32_t(count);
    std::memcpy(p + header_size, &n32, 4);
    p += header_size + 4;

    const std::int32_t* v = t.triangles.data();
    for (std::size_t i = 0; i < count; ++i, v += 3, p += record_size) {
        const float* a = mesh.position(std::size_t(v[0]));
        const float* b = mesh.position(std::size_t(v[1]));
        const float* c = mesh.position(std::size_t(v[2]));
        float record[12];
        facet_normal(a, b, c, record);
        std::memcpy(record + 3, a, 12);
        std::memcpy(record + 6, b, 12);
        std::memcpy(record + 9, c, 12);
        std::memcpy(p, record, sizeof record);
        p[48] = p[49] = 0;
    }
}

void write_ascii(const MeshView& mesh, const Core::Triangulation& t, std::string& out) {
    const std::size_t count = t.face_of.size();
    // Every float is at most 15 characters, so no facet takes more.
    constexpr std::size_t facet_room = 320;
    TextOut text(out, count * 200 + 256);

    // One solid per object when there are several; their triangles follow
    // one another, since the triangulation keeps the face order.
    std::vector<std::pair<std::size_t, std::string>> solids;  // first triangle, name
    if (mesh.objects.size() <= 1) {
        solids.emplace_back(0, mesh.objects.empty() ? std::string() : mesh.objects[0].name);
    } else {
        std::size_t first = 0;
        for (const MeshData::Object& object : mesh.objects) {
            while (first < count && t.face_of[first] < object.first_face) ++first;
            solids.emplace_back(first, object.name);
        }
        solids.front().first = 0;
    }
    for (std::size_t s = 0; s < solids.size(); ++s) {
        const std::string name = solid_name(solids[s].second);
        const std::size_t end = s + 1 < solids.size() ? solids[s + 1].first : count;
        char* p = text.room(name.size() + 16);
        p = put(p, "solid");
        if (!name.empty()) *p++ = ' ';
        std::memcpy(p, name.data(), name.size());
        p += name.size();
        *p++ = '\n';
        text.done(p);
        for (std::size_t i = solids[s].first; i < end; ++i) {
            const std::int32_t* v = t.triangles.data() + i * 3;
            const float* corners[3] = {mesh.position(std::size_t(v[0])),
                                       mesh.position(std::size_t(v[1])),
                                       mesh.position(std::size_t(v[2]))};
            float n[3];
            facet_normal(corners[0], corners[1], corners[2], n);
            p = text.room(facet_room);
            p = put(p, "  facet normal ");
            p = write_real(p, n[0]);
            *p++ = ' ';
            p = write_real(p, n[1]);
            *p++ = ' ';
            p = write_real(p, n[2]);
            p = put(p, "\n    outer loop\n");
            for (const float* c : corners) {
                p = put(p, "      vertex ");
                p = write_real(p, c[0]);
                *p++ = ' ';
                p = write_real(p, c[1]);
                *p++ = ' ';
                p = write_real(p, c[2]);
                *p++ = '\n';
            }
            p = put(p, "    endloop\n  endfacet\n");
            text.done(p);
        }
        p = text.room(name.size() + 16);
        p = put(p, "endsolid");
        if (!name.empty()) *p++ = ' ';
        std::memcpy(p, name.data(), name.size());
        p += name.size();
        *p++ = '\n';
        text.done(p);
    }
}

}  // namespace

namespace {

template <typename Sink>
void read_stl_into(const char* data, std::size_t size, Sink& sink) {
    std::uint64_t count = 0;
    std::uint64_t needed = 0;
    if (size >= header_size + 4) {
        std::uint32_t n32;
        std::memcpy(&n32, data + header_size, 4);
        count = n32;
        needed = header_size + 4 + count * record_size;
        if (needed == size) return read_binary(data, std::size_t(count), sink);
    }
    if (looks_like_text(data, size)) return AsciiReader(data, size).read(sink);
    if (size < header_size + 4) {
        fail_at_byte(0, "not an STL file: not ASCII STL, and " + std::to_string(size) +
                            " bytes are too few for binary STL (84 at least)");
    }
    if (needed > size) {
        fail_at_byte(header_size, "the header announces " + std::to_string(count) +
                                      " triangles (needs " + std::to_string(needed) +
                                      " bytes) but the file has " + std::to_string(size));
    }
    if (size - needed >= record_size) {
        fail_at_byte(std::size_t(needed), std::to_string(size - needed) + " bytes follow the " +
                                              std::to_string(count) +
                                              " triangles that the header announces");
    }
    read_binary(data, std::size_t(count), sink);
}

}  // namespace

MeshData read_stl(const char* data, std::size_t size) {
    SoupSink sink;
    read_stl_into(data, size, sink);
    return std::move(sink.data);
}

StlRead read_stl_records(const char* data, std::size_t size, Core::Mesh& mesh) {
    RecordSink sink(mesh);
    read_stl_into(data, size, sink);
    return std::move(sink.read());
}

Core::Triangulation triangles_of(const MeshView& mesh) {
    if (!mesh.faces && mesh.packed_positions())
        return Core::triangulate(mesh.positions, mesh.vertex_count, mesh.indices, mesh.offsets,
                                 mesh.face_count);
    Core::Triangulation result;
    std::size_t total = 0;
    for (std::size_t f = 0; f < mesh.face_count; ++f) {
        const std::size_t k = mesh.face_size(f);
        if (k >= 3) total += k - 2;
    }
    result.triangles.resize(total * 3);
    result.face_of.resize(total);
    std::int32_t* out = result.triangles.data();
    std::int64_t* of = result.face_of.data();
    Core::Triangulator split;
    const Core::PositionTable table{mesh.positions, mesh.position_stride};
    for (std::size_t f = 0; f < mesh.face_count; ++f) {
        const std::size_t k = mesh.face_size(f);
        if (k < 3) continue;
        if (!split.split(table, mesh.face_entries(f), k, out)) ++result.fanned_faces;
        out += (k - 2) * 3;
        std::fill(of, of + (k - 2), std::int64_t(f));
        of += k - 2;
    }
    return result;
}

void write_stl(const MeshView& mesh, std::string& out, bool binary) {
    const Core::Triangulation t = triangles_of(mesh);
    if (binary) {
        write_binary(mesh, t, out);
    } else {
        write_ascii(mesh, t, out);
    }
}

}  // namespace Quarvel::Exchange
