// Built with -ffp-contract=off: the cross product must not be contracted
// into fused multiply-adds.  For a face [a, b, b] both edges are the same
// vector, and only with both products of each component rounded alike does
// the cross product come out exactly zero, giving the zero normal that a
// degenerate face must have instead of an arbitrary unit vector.
//
// Each vector is handled as one SSE register (x, y, z, and a fourth lane that
// is never used), so a face costs a handful of wide loads and stores instead
// of three scalar ones per vector; with scalar code the loop is bound by the
// number of stores.
#include <immintrin.h>

#include <algorithm>
#include <cstddef>

#include "mesh.h"

namespace Quarvel::Core {

namespace {

// Wide loads and stores below reach four bytes past a vector field; these
// are the fields that follow it in the same record.
static_assert(offsetof(Vertex, position) + 12 == offsetof(Vertex, normal));
static_assert(offsetof(Vertex, normal) + 12 == offsetof(Vertex, uv));
static_assert(offsetof(Face, normal) + 16 <= sizeof(Face));

// x, y, z of a field followed by four more bytes of the record (lane 3).
inline __m128 load_wide(const Vector3f& v) { return _mm_loadu_ps(&v.x); }

// x, y, z exactly, lane 3 zero.
inline __m128 load3(const Vector3f& v) {
    const __m128 xy = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(&v.x)));
    return _mm_insert_ps(xy, _mm_load_ss(&v.z), 0x20);
}

// Writes x, y, z and puts back lane 3 as it was read in `old`, bit for bit.
inline void store_keep(Vector3f& v, __m128 value, __m128 old) {
    _mm_storeu_ps(&v.x, _mm_blend_ps(value, old, 0b1000));
}

// a x b in lanes 0 to 2: (a.y b.z - a.z b.y, a.z b.x - a.x b.z, a.x b.y - a.y b.x).
inline __m128 cross(__m128 a, __m128 b) {
    const __m128 a_yzx = _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 0, 2, 1));
    const __m128 b_zxy = _mm_shuffle_ps(b, b, _MM_SHUFFLE(3, 1, 0, 2));
    const __m128 a_zxy = _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 1, 0, 2));
    const __m128 b_yzx = _mm_shuffle_ps(b, b, _MM_SHUFFLE(3, 0, 2, 1));
    return _mm_sub_ps(_mm_mul_ps(a_yzx, b_zxy), _mm_mul_ps(a_zxy, b_yzx));
}

// Square roots and divisions are the slowest instructions here and take
// eight lanes as cheaply as one, so normalisation runs in blocks of eight
// vectors: squared lengths first, then 1 / sqrt for the whole block, then the
// scaling.  A vector whose squared length is not greater than zero (zero, or
// NaN) is left exactly as it is.
constexpr std::size_t block = 8;

struct Block {
    alignas(32) float sq[block];
    alignas(32) float inv[block];
    __m128 v[block];

    void measure(std::size_t l, __m128 n) { _mm_store_ss(&sq[l], _mm_dp_ps(n, n, 0x71)); }

    void invert() {
        const __m256 s = _mm256_load_ps(sq);
        _mm256_store_ps(inv, _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_sqrt_ps(s)));
    }

    __m128 normalised(std::size_t l) const {
        return sq[l] > 0.0f ? _mm_mul_ps(v[l], _mm_set1_ps(inv[l])) : v[l];
    }
};

inline void add_to(Vertex& v, __m128 fn) {
    const __m128 old = load_wide(v.normal);
    store_keep(v.normal, _mm_add_ps(old, fn), old);
}

inline void accumulate(Vertex* vs, const int* e, std::size_t n, __m128 fn) {
    if (n == 4) {
        add_to(vs[e[0]], fn);
        add_to(vs[e[1]], fn);
        add_to(vs[e[2]], fn);
        add_to(vs[e[3]], fn);
    } else {
        for (std::size_t k = 0; k < n; ++k) add_to(vs[e[k]], fn);
    }
}

}  // namespace

void Mesh::calculate_normals_unchecked() {
    Vertex* const vs = vertices.data();
    const std::size_t nv = vertices.size();
    Face* const fs = faces.data();
    const std::size_t nf = faces.size();

    for (std::size_t i = 0; i < nv; ++i) vs[i].normal = Vector3f();

    // Face normals and their accumulation run block by block: a face's
    // normal depends on positions only, so adding each block right after
    // computing it sums every vertex in the same order as two separate
    // passes would, while the block's records are still in the cache.
    Block b;
    for (std::size_t f0 = 0; f0 < nf; f0 += block) {
        const std::size_t count = std::min(block, nf - f0);
        for (std::size_t l = 0; l < count; ++l) {
            const IndexList& list = fs[f0 + l].indices;
            if (list.size() < 3) {
                b.sq[l] = 0.0f;
                continue;
            }
            const int* e = list.data();
            // Exact 12-byte loads: a wide load would overlap the normal that
            // the previous face has just stored, and stall on forwarding.
            const __m128 p0 = load3(vs[e[0]].position);
            b.v[l] = cross(_mm_sub_ps(load3(vs[e[1]].position), p0),
                           _mm_sub_ps(load3(vs[e[2]].position), p0));
            b.measure(l, b.v[l]);
        }
        b.invert();
        for (std::size_t l = 0; l < count; ++l) {
            Face& face = fs[f0 + l];
            const std::size_t n = face.indices.size();
            __m128 fn;
            if (n >= 3) {
                fn = b.normalised(l);
                _mm_storeu_ps(&face.normal.x, fn);  // lane 3 lands in the record's padding
            } else {
                fn = load3(face.normal);
            }
            accumulate(vs, face.indices.data(), n, fn);
        }
    }

    for (std::size_t i0 = 0; i0 < nv; i0 += block) {
        const std::size_t count = std::min(block, nv - i0);
        for (std::size_t l = 0; l < count; ++l) {
            b.v[l] = load_wide(vs[i0 + l].normal);
            b.measure(l, b.v[l]);
        }
        b.invert();
        for (std::size_t l = 0; l < count; ++l) store_keep(vs[i0 + l].normal, b.normalised(l), b.v[l]);
    }
}

}  // namespace Quarvel::Core
