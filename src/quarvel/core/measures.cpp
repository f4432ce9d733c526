#include "quarvel/core/measures.h"

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#include "quarvel/core/side_by_side.h"

namespace Quarvel::Core {

namespace {

// Calls visit(f) for every face, on two threads for a large mesh: the two
// halves write rows of their own.
template <typename Visit>
void each_face(const Mesh& mesh, Visit&& visit) {
    const std::size_t n = mesh.faces.size();
    const std::size_t half = n / 2;
    side_by_side(
        [&] {
            for (std::size_t f = 0; f < half; ++f) visit(f);
        },
        [&] {
            for (std::size_t f = half; f < n; ++f) visit(f);
        },
        static_cast<std::int64_t>(n) >= parallel_threshold);
}

// Twice the area vector, relative to the first corner so that a face far
// from the origin keeps its precision.
inline void newell(const Vertex* vs, const IndexList& corners, double* n) {
    n[0] = n[1] = n[2] = 0.0;
    const std::size_t size = corners.size();
    if (size < 3) return;
    const Vector3f& o = vs[corners[0]].position;
    double ax = 0, ay = 0, az = 0;
    for (std::size_t k = 1; k <= size; ++k) {
        double bx = 0, by = 0, bz = 0;
        if (k < size) {
            const Vector3f& p = vs[corners[k]].position;
            bx = double(p.x) - o.x;
            by = double(p.y) - o.y;
            bz = double(p.z) - o.z;
        }
        n[0] += ay * bz - az * by;
        n[1] += az * bx - ax * bz;
        n[2] += ax * by - ay * bx;
        ax = bx;
        ay = by;
        az = bz;
    }
}

inline void normalise(double* n) {
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (length > 0) {
        n[0] /= length;
        n[1] /= length;
        n[2] /= length;
    } else {
        n[0] = n[1] = n[2] = 0.0;
    }
}

}  // namespace

void face_sizes(const Mesh& mesh, std::int64_t* out) {
    for (std::size_t f = 0; f < mesh.faces.size(); ++f)
        out[f] = static_cast<std::int64_t>(mesh.faces[f].indices.size());
}

void face_centroids(const Mesh& mesh, double* out) {
    const Vertex* vs = mesh.vertices.data();
    each_face(mesh, [&](std::size_t f) {
        const IndexList& list = mesh.faces[f].indices;
        double* c = out + 3 * f;
        if (list.empty()) {
            c[0] = c[1] = c[2] = std::numeric_limits<double>::quiet_NaN();
            return;
        }
        double x = 0, y = 0, z = 0;
        for (int e : list) {
            x += vs[e].position.x;
            y += vs[e].position.y;
            z += vs[e].position.z;
        }
        const double inv = 1.0 / static_cast<double>(list.size());
        c[0] = x * inv;
        c[1] = y * inv;
        c[2] = z * inv;
    });
}

void face_area_vectors(const Mesh& mesh, double* out, bool unit) {
    const Vertex* vs = mesh.vertices.data();
    each_face(mesh, [&](std::size_t f) {
        newell(vs, mesh.faces[f].indices, out + 3 * f);
        if (unit) normalise(out + 3 * f);
    });
}

void face_areas(const Mesh& mesh, double* out) {
    const Vertex* vs = mesh.vertices.data();
    each_face(mesh, [&](std::size_t f) {
        double n[3];
        newell(vs, mesh.faces[f].indices, n);
        out[f] = 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    });
}

namespace {

inline std::uint32_t bits(float x) {
    std::uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// The stamp of a face is a sum over its corners of two products of 32-bit
// words (the corner's x and y, its z and its entry), each word offset by a
// key that differs with the face's position in the sequence, the corner's
// place in the face and the word.  Each product is exact in 64 bits, so no
// bit of a word falls off the top (a change of x shows unless y's word is
// 0), and faces that swap places, or a face read from another corner or
// backwards, change the sum.
static_assert(offsetof(Vertex, position) + 12 == offsetof(Vertex, normal));

constexpr std::uint32_t corner_step = 0x85ebca6bu;
constexpr std::uint32_t word_keys[4] = {0x27d4eb2fu, 0x165667b1u, 0xd3a2646cu, 0xfd7046c5u};

inline std::uint64_t corner_term(std::uint32_t key, std::size_t k, const Vector3f& p, int entry) {
    const std::uint32_t at = key + static_cast<std::uint32_t>(k) * corner_step;
    const std::uint64_t x = std::uint32_t(bits(p.x) + at + word_keys[0]);
    const std::uint64_t y = std::uint32_t(bits(p.y) + at + word_keys[1]);
    const std::uint64_t z = std::uint32_t(bits(p.z) + at + word_keys[2]);
    const std::uint64_t e = std::uint32_t(static_cast<std::uint32_t>(entry) + at + word_keys[3]);
    return x * y + z * e;
}

// The four corner terms of a quad, as corner_term gives them, in the four
// lanes of the sum of two vectors (x y, z e of two corners each): the
// corners' 16 words in two registers take a fifth of the instructions.
inline __m256i quad_terms(std::uint32_t key, const Vertex* vs, const int* e) {
    auto corner_keys = [](std::uint32_t k) {
        return _mm256_setr_epi32(static_cast<int>(k * corner_step + word_keys[0]),
                                 static_cast<int>(k * corner_step + word_keys[1]),
                                 static_cast<int>(k * corner_step + word_keys[2]),
                                 static_cast<int>(k * corner_step + word_keys[3]),
                                 static_cast<int>((k + 1) * corner_step + word_keys[0]),
                                 static_cast<int>((k + 1) * corner_step + word_keys[1]),
                                 static_cast<int>((k + 1) * corner_step + word_keys[2]),
                                 static_cast<int>((k + 1) * corner_step + word_keys[3]));
    };
    const __m256i keys = _mm256_set1_epi32(static_cast<int>(key));
    const __m256i entries =
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(e)));
    auto pair = [&](int k) {
        // x, y, z and four bytes past them (the normal's x, overwritten by
        // the entry): the record goes on after the position
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&vs[e[k]].position));
        const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&vs[e[k + 1]].position));
        const __m256i spread = _mm256_permutevar8x32_epi32(
            entries, _mm256_setr_epi32(k, k, k, k, k + 1, k + 1, k + 1, k + 1));
        __m256i words = _mm256_blend_epi32(_mm256_set_m128i(q, p), spread, 0x88);
        words = _mm256_add_epi32(words, _mm256_add_epi32(keys, corner_keys(std::uint32_t(k))));
        return _mm256_mul_epu32(words, _mm256_srli_epi64(words, 32));
    };
    return _mm256_add_epi64(pair(0), pair(2));
}

inline std::uint32_t face_key(std::size_t f) {
    return static_cast<std::uint32_t>(f) * 0x9e3779b9u + 0x7f4a7c15u;
}

// (b - a) x (d - c), in double.
inline void cross_of(const Vector3f& a, const Vector3f& b, const Vector3f& c, const Vector3f& d,
                     double* n) {
    const double ux = double(b.x) - a.x, uy = double(b.y) - a.y, uz = double(b.z) - a.z;
    const double vx = double(d.x) - c.x, vy = double(d.y) - c.y, vz = double(d.z) - c.z;
    n[0] = uy * vz - uz * vy;
    n[1] = uz * vx - ux * vz;
    n[2] = ux * vy - uy * vx;
}

inline double length(const double* n) { return std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]); }

// a . n, six times the volume of the cone from the origin over a planar
// face through a with area vector n / 2.
inline double along(const Vector3f& a, const double* n) {
    return a.x * n[0] + a.y * n[1] + a.z * n[2];
}

template <unsigned What>
FaceSums sum_range(const Mesh& mesh, std::size_t f0, std::size_t f1) {
    constexpr bool area = What & sum_area, volume = What & sum_volume, stamp = What & sum_stamp;
    const Vertex* vs = mesh.vertices.data();
    const Face* fs = mesh.faces.data();
    const auto n = static_cast<std::uint32_t>(mesh.vertices.size());  // at most max_count
    FaceSums out;
    std::uint32_t outside = 0;
    __m256i quads = _mm256_setzero_si256();  // the quads' stamp terms
    for (std::size_t f = f0; f < f1; ++f) {
        const IndexList& list = fs[f].indices;
        const std::size_t size = list.size();
        const int* e = list.data();
        // An entry outside the vertices (negative ones too, as unsigned) marks
        // its face, which is then skipped: nothing is read through it.
        auto outside_of = [e, n](std::size_t count) {
            std::uint32_t bad = 0;
            for (std::size_t k = 0; k < count; ++k) bad |= static_cast<std::uint32_t>(e[k]) >= n;
            return bad;
        };
        // For a triangle and a quad, one area vector: for a quad the cross
        // product of its diagonals.  The fan of triangles from the first
        // corner a has six times the volume a . (b x c) + a . (c x d), which
        // is a . ((c - a) x (d - b)) exactly, planar or not.
        if (size == 4) {  // the common case, with every loop unrolled
            if (outside_of(4)) {
                outside = 1;
                continue;
            }
            const Vector3f &a = vs[e[0]].position, &b = vs[e[1]].position, &c = vs[e[2]].position,
                           &d = vs[e[3]].position;
            if constexpr (area || volume) {
                double v[3];
                cross_of(a, c, b, d, v);
                if constexpr (area) out.area += length(v);
                if constexpr (volume) out.volume += along(a, v);
            }
            if constexpr (stamp) quads = _mm256_add_epi64(quads, quad_terms(face_key(f), vs, e));
            continue;
        }
        if (size == 3) {
            if (outside_of(3)) {
                outside = 1;
                continue;
            }
            const Vector3f &a = vs[e[0]].position, &b = vs[e[1]].position, &c = vs[e[2]].position;
            if constexpr (area || volume) {
                double v[3];
                cross_of(a, b, a, c, v);
                if constexpr (area) out.area += length(v);
                if constexpr (volume) out.volume += along(a, v);
            }
            if constexpr (stamp) {
                const std::uint32_t key = face_key(f);
                out.stamp += corner_term(key, 0, a, e[0]) + corner_term(key, 1, b, e[1]) +
                             corner_term(key, 2, c, e[2]);
            }
            continue;
        }
        if (outside_of(size)) {
            outside = 1;
            continue;
        }
        if constexpr (area) {
            double v[3];
            newell(vs, list, v);
            out.area += std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        }
        if constexpr (volume) {
            const Vector3f& a = vs[e[0]].position;
            for (std::size_t k = 1; k + 1 < size; ++k) {
                double v[3];
                cross_of(a, vs[e[k]].position, a, vs[e[k + 1]].position, v);
                out.volume += along(a, v);
            }
        }
        if constexpr (stamp) {
            const std::uint32_t key = face_key(f);
            for (std::size_t k = 0; k < size; ++k)
                out.stamp += corner_term(key, k, vs[e[k]].position, e[k]);
        }
    }
    if constexpr (stamp) {
        alignas(32) std::uint64_t lanes[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), quads);
        out.stamp += lanes[0] + lanes[1] + lanes[2] + lanes[3];
    }
    out.entries_ok = outside == 0;
    return out;
}

template <unsigned What>
FaceSums sum_faces(const Mesh& mesh) {
    const std::size_t n = mesh.faces.size();
    const std::size_t half = n / 2;
    FaceSums low, high;
    side_by_side([&] { low = sum_range<What>(mesh, 0, half); },
                 [&] { high = sum_range<What>(mesh, half, n); },
                 static_cast<std::int64_t>(n) >= parallel_threshold);
    FaceSums out;
    out.area = 0.5 * (low.area + high.area);
    out.volume = (low.volume + high.volume) / 6.0;
    out.stamp = low.stamp + high.stamp + n * 0xc2b2ae3d27d4eb4fULL;  // the face count too
    out.entries_ok = low.entries_ok && high.entries_ok;
    return out;
}

}  // namespace

FaceSums face_sums(const Mesh& mesh, unsigned what) {
    switch (what & (sum_area | sum_volume | sum_stamp)) {
        case sum_area:
            return sum_faces<sum_area>(mesh);
        case sum_volume:
            return sum_faces<sum_volume>(mesh);
        case sum_stamp:
            return sum_faces<sum_stamp>(mesh);
        case sum_area | sum_volume:
            return sum_faces<sum_area | sum_volume>(mesh);
        case sum_volume | sum_stamp:
            return sum_faces<sum_volume | sum_stamp>(mesh);
        case sum_area | sum_stamp:
            return sum_faces<sum_area | sum_stamp>(mesh);
        case sum_area | sum_volume | sum_stamp:
            return sum_faces<sum_area | sum_volume | sum_stamp>(mesh);
        default:
            return sum_faces<0>(mesh);  // only the entry check
    }
}

double surface_area(const Mesh& mesh) { return face_sums(mesh, sum_area).area; }

double signed_volume(const Mesh& mesh) { return face_sums(mesh, sum_volume).volume; }

void faces_facing(const Mesh& mesh, const double* direction, double cosine, std::uint8_t* out) {
    const Vertex* vs = mesh.vertices.data();
    const double dx = direction[0], dy = direction[1], dz = direction[2];
    each_face(mesh, [vs, &mesh, dx, dy, dz, cosine, out](std::size_t f) {
        double n[3];
        newell(vs, mesh.faces[f].indices, n);
        const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        const double along = n[0] * dx + n[1] * dy + n[2] * dz;
        // a face without area has the zero normal, which makes 0 with every direction
        out[f] = length > 0 ? along >= cosine * length : cosine <= 0.0;
    });
}

}  // namespace Quarvel::Core
