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
#include <cstdint>

#include "quarvel/core/mesh.h"
#include "quarvel/core/normals_lag.h"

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

// Unit-length scale factors for four vectors whose fourth lanes are zero:
// 1 / length in each lane whose squared length is greater than zero, and 1
// elsewhere, so that a zero vector stays zero and a NaN stays as it is.  The
// four lengths share one square root and one division, and stay in registers
// throughout: going through memory between scalar and wide accesses would
// stall the loads on store forwarding.
inline __m128 unit_factors(__m128 a, __m128 b, __m128 c, __m128 d) {
    const __m128 sq = _mm_hadd_ps(_mm_hadd_ps(_mm_mul_ps(a, a), _mm_mul_ps(b, b)),
                                  _mm_hadd_ps(_mm_mul_ps(c, c), _mm_mul_ps(d, d)));
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 inv = _mm_div_ps(one, _mm_sqrt_ps(sq));
    return _mm_blendv_ps(one, inv, _mm_cmpgt_ps(sq, _mm_setzero_ps()));
}

// Lane `l` of `v` in all four lanes.
inline __m128 lane(__m128 v, int l) { return _mm_permutevar_ps(v, _mm_set1_epi32(l)); }

inline void add_to(Vertex& v, __m128 fn) {
    const __m128 old = load_wide(v.normal);
    store_keep(v.normal, _mm_add_ps(old, fn), old);
}

// The normals of the `count` (at most four) faces from `fs`, each stored in
// its face and in `out`; a face of fewer than three corners keeps its own,
// which is summed as it is.
inline void four_face_normals(const Vertex* vs, Face* fs, std::size_t count, __m128* out) {
    __m128 n[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
    for (std::size_t l = 0; l < count; ++l) {
        const IndexList& list = fs[l].indices;
        if (list.size() < 3) continue;
        const int* e = list.data();
        // Exact 12-byte loads: a wide load would overlap the normal that
        // an earlier face has just added, and stall on forwarding.
        const __m128 p0 = load3(vs[e[0]].position);
        n[l] = cross(_mm_sub_ps(load3(vs[e[1]].position), p0),
                     _mm_sub_ps(load3(vs[e[2]].position), p0));
    }
    const __m128 factors = unit_factors(n[0], n[1], n[2], n[3]);
    for (std::size_t l = 0; l < count; ++l) {
        Face& face = fs[l];
        if (face.indices.size() >= 3) {
            out[l] = _mm_mul_ps(n[l], lane(factors, static_cast<int>(l)));
            _mm_storeu_ps(&face.normal.x, out[l]);  // lane 3 lands in the record's padding
        } else {
            out[l] = load3(face.normal);
        }
    }
}

// Zeroes the vertex normals from `first` up to and including `last`.  The
// 16-byte stores match the 16-byte loads that accumulate into these normals
// right after, so those loads are served from the store buffer; narrower
// stores would make every one of them wait.
inline void reset_normals(Vertex* vs, std::size_t first, std::size_t last) {
    const __m128 zero = _mm_setzero_ps();
    for (std::size_t i = first; i <= last; ++i)
        store_keep(vs[i].normal, zero, load_wide(vs[i].normal));
}

// Normalises the vertex normals from `first` up to, not including, `last`.
inline void normalise_normals(Vertex* vs, std::size_t first, std::size_t last) {
    const __m128 keep_xyz = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
    for (std::size_t i0 = first; i0 < last; i0 += 4) {
        const std::size_t count = std::min<std::size_t>(4, last - i0);
        __m128 old[4], n[4];
        for (std::size_t l = 0; l < 4; ++l) {
            old[l] = l < count ? load_wide(vs[i0 + l].normal) : _mm_setzero_ps();
            n[l] = _mm_and_ps(old[l], keep_xyz);  // lane 3 holds uv.x
        }
        const __m128 factors = unit_factors(n[0], n[1], n[2], n[3]);
        for (std::size_t l = 0; l < count; ++l) {
            store_keep(vs[i0 + l].normal, _mm_mul_ps(n[l], lane(factors, static_cast<int>(l))),
                       old[l]);
        }
    }
}

}  // namespace

void detail::calculate_normals_unchecked(Mesh& mesh, std::size_t lag) {
    Vertex* const vs = mesh.vertices.data();
    const std::size_t nv = mesh.vertices.size();
    Face* const fs = mesh.faces.data();
    const std::size_t nf = mesh.faces.size();

    // One sweep over the faces, four at a time, computes their normals and
    // adds them to their vertices.  A face's normal depends on positions
    // only, so adding each group right after computing it sums every vertex
    // in the same order as separate passes would.
    //
    // Vertex normals are zeroed just ahead of the sweep instead of in a pass
    // of their own: every vertex below `reset_to` has been zeroed, and the
    // first face that names a vertex at or above it zeroes everything up to
    // that vertex before adding anything.
    //
    // Behind the sweep, vertex normals are normalised as soon as no later
    // face can name them, while they are still in the cache: with the faces'
    // lag known, no later face names a vertex below `highest_low - lag`.
    // Whatever is left is normalised after the sweep.
    std::size_t reset_to = 0;
    std::size_t normalised_to = 0;
    std::size_t highest_low = 0;
    constexpr std::size_t batch = 256;  // vertices normalised at a time behind the sweep
    for (std::size_t f0 = 0; f0 < nf; f0 += 4) {
        const std::size_t count = std::min<std::size_t>(4, nf - f0);
        // The face records stream in behind three other streams (two rows
        // of vertices read and written, and the zeroing ahead), which the
        // hardware prefetcher does not keep up with.  Asking for the records
        // about fifty faces ahead saved a tenth of the sweep; a prefetch
        // never faults, also past the end of the array.
        const auto ahead =
            reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(fs + f0) + 2048);
        _mm_prefetch(ahead, _MM_HINT_T0);
        _mm_prefetch(ahead + 64, _MM_HINT_T0);
        _mm_prefetch(ahead + 128, _MM_HINT_T0);
        __m128 normals[4];
        four_face_normals(vs, fs + f0, count, normals);
        for (std::size_t l = 0; l < count; ++l) {
            const Face& face = fs[f0 + l];
            const std::size_t size = face.indices.size();
            const int* e = face.indices.data();
            const __m128 fn = normals[l];
            if (size == 0) continue;
            std::size_t low, top;
            if (size == 4) {
                low =
                    static_cast<std::size_t>(std::min(std::min(e[0], e[1]), std::min(e[2], e[3])));
                top =
                    static_cast<std::size_t>(std::max(std::max(e[0], e[1]), std::max(e[2], e[3])));
            } else {
                const auto [lo, hi] = std::minmax_element(e, e + size);
                low = static_cast<std::size_t>(*lo);
                top = static_cast<std::size_t>(*hi);
            }
            highest_low = std::max(highest_low, low);
            if (top >= reset_to) {
                reset_normals(vs, reset_to, top);
                reset_to = top + 1;
            }
            if (size == 4) {
                add_to(vs[e[0]], fn);
                add_to(vs[e[1]], fn);
                add_to(vs[e[2]], fn);
                add_to(vs[e[3]], fn);
            } else {
                for (std::size_t k = 0; k < size; ++k) add_to(vs[e[k]], fn);
            }
        }
        if (highest_low >= lag && highest_low - lag >= normalised_to + batch) {
            const std::size_t done = std::min(highest_low - lag, reset_to);
            normalise_normals(vs, normalised_to, done);
            normalised_to = done;
        }
    }

    normalise_normals(vs, normalised_to, reset_to);
    if (reset_to < nv) reset_normals(vs, reset_to, nv - 1);  // named by no face
}

void detail::add_face_normals(Vertex* vs, Face* fs, std::size_t first, std::size_t last) {
    for (std::size_t f0 = first; f0 < last; f0 += 4) {
        const std::size_t count = std::min<std::size_t>(4, last - f0);
        __m128 normals[4];
        four_face_normals(vs, fs + f0, count, normals);
        for (std::size_t l = 0; l < count; ++l)
            for (const int e : fs[f0 + l].indices) add_to(vs[e], normals[l]);
    }
}

void detail::store_face_normals(const Vertex* vs, Face* fs, std::size_t first, std::size_t last) {
    for (std::size_t f0 = first; f0 < last; f0 += 4) {
        __m128 normals[4];
        four_face_normals(vs, fs + f0, std::min<std::size_t>(4, last - f0), normals);
    }
}

void detail::scale_vertex_normals(Vertex* vs, std::size_t first, std::size_t last) {
    normalise_normals(vs, first, last);
}

// The lanes of the sweep above are independent, so one lane alone rounds
// exactly as it would among four.
Vector3f detail::face_normal_unchecked(const Vertex* vs, Face& face) {
    const IndexList& list = face.indices;
    if (list.size() < 3) return face.normal;
    const int* e = list.data();
    const __m128 p0 = load3(vs[e[0]].position);
    const __m128 n =
        cross(_mm_sub_ps(load3(vs[e[1]].position), p0), _mm_sub_ps(load3(vs[e[2]].position), p0));
    const __m128 zero = _mm_setzero_ps();
    const __m128 fn = _mm_mul_ps(n, lane(unit_factors(n, zero, zero, zero), 0));
    alignas(16) float out[4];
    _mm_store_ps(out, fn);
    face.normal = {out[0], out[1], out[2]};
    return face.normal;
}

Vector3f detail::unit_normal(const Vector3f& v) {
    // `v` may lie anywhere (in an array of sums, say), so no wide load.
    alignas(16) const float in[4] = {v.x, v.y, v.z, 0.0f};
    const __m128 n = _mm_load_ps(in);
    const __m128 zero = _mm_setzero_ps();
    alignas(16) float out[4];
    _mm_store_ps(out, _mm_mul_ps(n, lane(unit_factors(n, zero, zero, zero), 0)));
    return {out[0], out[1], out[2]};
}

}  // namespace Quarvel::Core
