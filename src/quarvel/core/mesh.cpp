#include "quarvel/core/mesh.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "quarvel/core/normals_lag.h"
#include "quarvel/core/printable_name.h"

namespace Quarvel::Core {

namespace {

// Makes room for `extra` more records before anything is appended, so that
// running out of memory comes before the first change.  Grows geometrically:
// repeated small appends (extrusion after extrusion) stay amortised linear.
template <typename Sequence>
void reserve_more(Sequence& seq, std::size_t extra) {
    const std::size_t needed = seq.size() + extra;
    if (needed > seq.capacity()) seq.reserve(std::max(needed, seq.capacity() * 2));
}

void check_count(std::size_t current, std::size_t extra, const char* what) {
    if (static_cast<std::int64_t>(current) + static_cast<std::int64_t>(extra) > Mesh::max_count) {
        throw std::length_error(std::string("the mesh would have ") +
                                std::to_string(current + extra) + " " + what +
                                ", more than the limit of " + std::to_string(Mesh::max_count));
    }
}

}  // namespace

Mesh::Mesh(const std::string& name_) : name(name_) {}

void Mesh::add_vertex(const Vector3f& position) {
    check_count(vertices.size(), 1, "vertices");
    Vertex v;
    v.position = position;
    append_vertex(v);
}

void Mesh::add_face(const std::vector<int>& indices) { add_face(indices.data(), indices.size()); }

void Mesh::add_face(const int* indices, std::size_t count) {
    check_count(faces.size(), 1, "faces");
    Face f;
    f.indices.assign(indices, count);
    faces.push_back(std::move(f));
}

void Mesh::clear() {
    faces.clear();
    vertices.clear();
    ++generation;
}

namespace {

// What the entry check has seen so far: whether every entry was below the
// vertex count, and a bound on the faces' lag, taken run by run from the
// lowest and highest entries of each run of faces.  Within a run, a face's
// lowest entry is at least the run's lowest, and the highest lowest entry
// so far at most the run's highest or an earlier run's, which bounds the
// lag from above; a bound is all that the normal calculation needs, and it
// keeps the scan free of a dependency from face to face.
struct EntryScan {
    bool others_ok = true;
    __m128i quads_ok = _mm_set1_epi32(-1);
    __m128i quads_low = _mm_set1_epi32(-1);
    __m128i quads_high = _mm_setzero_si128();
    std::uint32_t others_low = UINT32_MAX;
    std::uint32_t others_high = 0;
    bool any = false;
    std::uint32_t highest = 0;
    std::uint32_t lag = 0;

    bool ok() const { return others_ok && _mm_movemask_epi8(quads_ok) == 0xFFFF; }

    // Folds the run just scanned into the lag, and starts the next run.
    void end_run() {
        if (!any) return;
        const std::uint32_t low = std::min(others_low, horizontal(quads_low, _mm_min_epu32));
        const std::uint32_t high = std::max(others_high, horizontal(quads_high, _mm_max_epu32));
        highest = std::max(highest, high);
        lag = std::max(lag, highest - low);
        quads_low = _mm_set1_epi32(-1);
        quads_high = _mm_setzero_si128();
        others_low = UINT32_MAX;
        others_high = 0;
        any = false;
    }

    template <typename Op>
    static std::uint32_t horizontal(__m128i v, Op op) {
        const __m128i half = op(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
        return static_cast<std::uint32_t>(
            _mm_cvtsi128_si32(op(half, _mm_shuffle_epi32(half, _MM_SHUFFLE(2, 3, 0, 1)))));
    }
};

// Scans `count` faces against a vertex count `nv` (not zero).  Quads, nearly
// every face of a large mesh, are checked four entries at a time with one
// unsigned comparison, and nothing branches on the result until the end of
// the run: this runs before every normal calculation and is bound by reading
// the face records.
void scan_entries(const Face* fs, std::size_t count, std::uint32_t nv, EntryScan& scan) {
    const __m128i last = _mm_set1_epi32(static_cast<int>(nv - 1));
    for (std::size_t f = 0; f < count; ++f) {
        const IndexList& list = fs[f].indices;
        const int* e = list.data();
        const std::size_t n = list.size();
        if (n == 4) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e));
            scan.quads_ok =
                _mm_and_si128(scan.quads_ok, _mm_cmpeq_epi32(_mm_max_epu32(v, last), last));
            scan.quads_low = _mm_min_epu32(scan.quads_low, v);
            scan.quads_high = _mm_max_epu32(scan.quads_high, v);
            scan.any = true;
        } else {
            for (std::size_t k = 0; k < n; ++k) {
                const auto u = static_cast<std::uint32_t>(e[k]);
                scan.others_ok &= u < nv;
                scan.others_low = std::min(scan.others_low, u);
                scan.others_high = std::max(scan.others_high, u);
                scan.any = true;
            }
        }
    }
    scan.end_run();
}

}  // namespace

std::size_t detail::check_entries(const Mesh& mesh) {
    const auto nv = static_cast<std::uint32_t>(mesh.vertices.size());
    const std::size_t nf = mesh.faces.size();
    // Scan run by run; in the first run that holds a bad entry, if any,
    // find the entry itself to name it.
    constexpr std::size_t run = 1024;
    EntryScan scan;
    std::size_t f = 0;
    if (nv > 0) {
        for (; f < nf; f += run) {
            scan_entries(mesh.faces.data() + f, std::min(run, nf - f), nv, scan);
            if (!scan.ok()) break;
        }
    }
    for (; f < nf; ++f) {
        const IndexList& list = mesh.faces[f].indices;
        for (const int entry : list) {
            if (static_cast<std::uint32_t>(entry) >= nv) {
                throw std::out_of_range("face " + std::to_string(f) + " names vertex " +
                                        std::to_string(entry) + ", but mesh '" +
                                        printable_name(mesh.name) + "' has " + std::to_string(nv) +
                                        (nv == 1 ? " vertex" : " vertices"));
            }
        }
    }
    return scan.lag;
}

void Mesh::calculate_normals() {
    detail::calculate_normals_unchecked(*this, detail::check_entries(*this));
}

void Mesh::translate(const Vector3f& offset) {
    const Vector3f d = offset;  // may be a vertex of this mesh
    for (Vertex& v : vertices) {
        v.position.x += d.x;
        v.position.y += d.y;
        v.position.z += d.z;
    }
}

void Mesh::scale(const Vector3f& factors) {
    const Vector3f f = factors;
    for (Vertex& v : vertices) {
        v.position.x *= f.x;
        v.position.y *= f.y;
        v.position.z *= f.z;
    }
}

void Mesh::rotate(float angle, int axis) {
    const std::size_t lag = detail::check_entries(*this);
    float s, c;
    sincosf(angle, &s, &c);
    for (Vertex& v : vertices) {
        Vector3f& p = v.position;
        const float x = p.x, y = p.y, z = p.z;
        if (axis == 0) {
            p.y = y * c - z * s;
            p.z = y * s + z * c;
        } else if (axis == 1) {
            p.x = x * c + z * s;
            p.z = -x * s + z * c;
        } else {
            p.x = x * c - y * s;
            p.y = x * s + y * c;
        }
    }
    detail::calculate_normals_unchecked(*this, lag);  // positions moved, faces did not
}

void Mesh::rotate_x(float angle) { rotate(angle, 0); }
void Mesh::rotate_y(float angle) { rotate(angle, 1); }
void Mesh::rotate_z(float angle) { rotate(angle, 2); }

void Mesh::translate_face(int face_index, const Vector3f& offset) {
    if (face_index < 0 || face_index >= face_count()) return;
    const std::size_t lag = detail::check_entries(*this);
    const Vector3f d = offset;  // may be a vertex that this call moves
    for (int e : faces[face_index].indices) {
        Vector3f& p = vertices[e].position;
        p.x += d.x;
        p.y += d.y;
        p.z += d.z;
    }
    detail::calculate_normals_unchecked(*this, lag);  // positions moved, faces did not
}

void Mesh::scale_face(int face_index, float factor) {
    if (face_index < 0 || face_index >= face_count()) return;
    const std::size_t lag = detail::check_entries(*this);
    const IndexList& list = faces[face_index].indices;
    if (!list.empty()) {
        Vector3f c;
        for (int e : list) c += vertices[e].position;
        const auto n = static_cast<float>(list.size());
        c = Vector3f(c.x / n, c.y / n, c.z / n);
        for (int e : list) {
            Vector3f& p = vertices[e].position;
            p = c + (p - c) * factor;
        }
    }
    detail::calculate_normals_unchecked(*this, lag);  // positions moved, faces did not
}

void Mesh::extrude_face(int face_index, float distance) {
    if (face_index < 0 || face_index >= face_count()) return;
    detail::check_entries(*this);
    const IndexList old = faces[face_index].indices;
    const Vector3f normal = faces[face_index].normal;
    const std::size_t n = old.size();
    if (n > 0) {
        check_count(vertices.size(), n, "vertices");
        check_count(faces.size(), n, "faces");
        // Everything that can fail is allocated first: a failure leaves the
        // mesh as it was.
        IndexList fresh;
        fresh.reserve(n);
        reserve_more(vertices, n);
        reserve_more(faces, n);

        const Vector3f move = normal * distance;
        for (std::size_t k = 0; k < n; ++k) {
            Vertex v = vertices[old[k]];
            v.position = v.position + move;
            fresh.push_back(append_vertex(v).index);
        }
        for (std::size_t i = 1; i <= n; ++i) {
            const std::size_t j = i % n;
            Face side;
            side.indices = {old[i - 1], old[j], fresh[j], fresh[i - 1]};
            faces.push_back(std::move(side));
        }
        faces[face_index].indices = std::move(fresh);
    }
    detail::calculate_normals_unchecked(*this);
}

void Mesh::join(const Mesh& other, const Vector3f& offset) {
    const Vector3f d = offset;  // may live in either mesh's storage
    detail::check_entries(other);
    detail::check_entries(*this);
    const std::size_t nv = other.vertices.size();
    const std::size_t nf = other.faces.size();
    check_count(vertices.size(), nv, "vertices");
    check_count(faces.size(), nf, "faces");
    // After these two calls nothing below reallocates, so a self-join reads
    // storage that stays in place, and only the counts taken above are read.
    reserve_more(vertices, nv);
    reserve_more(faces, nf);

    const int base = vertex_count();
    for (std::size_t k = 0; k < nv; ++k) {
        Vertex v = other.vertices[k];
        v.position = v.position + d;
        append_vertex(v);
    }
    for (std::size_t k = 0; k < nf; ++k) {
        Face g = other.faces[k];  // an index list over four entries may throw here
        for (int& e : g.indices) e += base;
        faces.push_back(std::move(g));
    }
    detail::calculate_normals_unchecked(*this);
}

}  // namespace Quarvel::Core
