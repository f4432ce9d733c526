// Vertices are projected once per draw into snapped screen positions with a
// code of the clip planes they lie outside; a triangle whose corners are all
// inside the near and far planes and the guard band (nearly all of them) is
// scanned straight from those, and only the rest are clipped, in
// homogeneous coordinates, one triangle at a time.  Many triangles of a
// finely divided mesh cover no pixel centre at all, so the bounding box is
// the first thing a triangle computes, before its area, facing or shading.
//
// Large draws are split by triangle ranges over several threads, each with a
// depth and colour buffer of its own, merged in range order afterwards with
// the same strict comparison as the depth test: the picture is the one a
// single thread draws, and no pixel is ever written by two threads.
#include "quarvel/core/raster.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace Quarvel::Core {

namespace {

// One key light, up and to the left of the camera, fixed in eye space so
// that every view of a shape is lit the same way, and a floor of ambient
// light so that no face turned away from it is black.
constexpr float ambient = 0.3f;
constexpr float diffuse = 0.7f;
constexpr float key_light[3] = {-0.42f, 0.55f, 0.72f};

// How far behind the surface an edge may lie and still show, in normalised
// device depth: enough for the rounding of a sample half a pixel off the
// edge, little enough that the far side of a shape stays hidden.
constexpr float edge_bias = 4e-3f;

// Below this many triangles (or vertices) a draw stays on the calling thread.
constexpr std::size_t triangles_per_thread = 1 << 16;
// Pictures beyond this many pixels (7 bytes each) are drawn by one thread.
constexpr std::size_t max_scratch_pixels = std::size_t(1) << 23;

// Outcodes: the clip-space planes a vertex lies outside.  The view planes
// reject a triangle whose corners are all outside one of them; the clip
// planes (near and far are both) send it to the clipper.
enum Code : std::uint32_t {
    out_left = 1u << 0,
    out_right = 1u << 1,
    out_bottom = 1u << 2,
    out_top = 1u << 3,
    out_near = 1u << 4,
    out_far = 1u << 5,
    guard_left = 1u << 6,
    guard_right = 1u << 7,
    guard_bottom = 1u << 8,
    guard_top = 1u << 9,
    w_small = 1u << 10,
    not_finite = 1u << 11,
};
constexpr std::uint32_t view_planes =
    out_left | out_right | out_bottom | out_top | out_near | out_far;
constexpr std::uint32_t clip_planes =
    out_near | out_far | guard_left | guard_right | guard_bottom | guard_top | w_small;
constexpr int plane_count = 11;

// Keeps w away from zero for projections without a near plane; the guard
// planes bound x / w and y / w, so any positive lower bound serves.
constexpr float w_min = 1e-30f;

struct Vec4 {
    float x, y, z, w;
};

struct Projected {
    ScreenPoint s;  // valid when code has no clip plane
    float z;        // normalised device depth
    std::uint32_t code;
};
static_assert(sizeof(Projected) == 16, "project8 writes records of four 32-bit fields");

// The projection of world positions to the screen of one canvas.
struct Viewport {
    float m[16];   // projection * view
    float sx, sy;  // half the width and height, in subpixels
    float guard;   // |x / w| and |y / w| beyond which a position is clipped

    // Fused in a fixed order, as the eight-wide path computes it: a vertex
    // must snap to the same place whichever path projects it, or triangles
    // that share it and take different paths could part.
    Vec4 clip(const float* p) const {
        auto row = [&](int r) {
            const float* q = m + 4 * r;
            return std::fma(q[0], p[0], std::fma(q[1], p[1], std::fma(q[2], p[2], q[3])));
        };
        return {row(0), row(1), row(2), row(3)};
    }

    std::uint32_t code(const Vec4& c) const {
        if (!(std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(c.z) && std::isfinite(c.w)))
            return not_finite;
        const float g = guard * c.w;
        return (c.x < -c.w ? out_left : 0u) | (c.x > c.w ? out_right : 0u) |
               (c.y < -c.w ? out_bottom : 0u) | (c.y > c.w ? out_top : 0u) |
               (c.z < -c.w ? out_near : 0u) | (c.z > c.w ? out_far : 0u) |
               (c.x < -g ? guard_left : 0u) | (c.x > g ? guard_right : 0u) |
               (c.y < -g ? guard_bottom : 0u) | (c.y > g ? guard_top : 0u) |
               (c.w < w_min ? w_small : 0u);
    }

    // Snapped screen position and depth of a point inside the guard band.
    // Rounding in the clipper can leave a point a hair outside it, so the
    // coordinates are clamped before they become integers.
    bool project(const Vec4& c, ScreenPoint& s, float& z) const {
        if (!(c.w > 0) || !std::isfinite(c.w)) return false;
        const float inv = 1.0f / c.w;
        const float x = std::clamp(c.x * inv, -guard, guard);
        const float y = std::clamp(c.y * inv, -guard, guard);
        if (!(x == x) || !(y == y)) return false;
        s.x = static_cast<std::int32_t>(std::lrint((x + 1.0f) * sx));
        s.y = static_cast<std::int32_t>(std::lrint((1.0f - y) * sy));
        z = std::clamp(c.z * inv, -1.0f, 1.0f);
        return z == z;
    }
};

// Signed distance-like value of `c` from clip plane `k`, non-negative inside.
float plane_value(int k, const Vec4& c, float guard) {
    switch (k) {
        case 4:
            return c.z + c.w;
        case 5:
            return c.w - c.z;
        case 6:
            return c.x + guard * c.w;
        case 7:
            return guard * c.w - c.x;
        case 8:
            return c.y + guard * c.w;
        case 9:
            return guard * c.w - c.y;
        case 10:
            return c.w - w_min;
        default:
            return c.w + (k == 0 ? c.x : k == 1 ? -c.x : k == 2 ? c.y : -c.y);
    }
}

struct ClipVertex {
    Vec4 c;
    float shade;
};

ClipVertex lerp(const ClipVertex& a, const ClipVertex& b, float t) {
    return {{a.c.x + t * (b.c.x - a.c.x), a.c.y + t * (b.c.y - a.c.y), a.c.z + t * (b.c.z - a.c.z),
             a.c.w + t * (b.c.w - a.c.w)},
            a.shade + t * (b.shade - a.shade)};
}

// Sutherland-Hodgman against one plane; each plane adds at most one vertex.
// The crossing is always computed from the end inside the plane: the two
// triangles sharing an edge meet it in opposite directions, and must find
// the very same point on it, or a crack opens between them.
int clip_polygon(const ClipVertex* in, int n, ClipVertex* out, int plane, float guard) {
    int m = 0;
    for (int i = 0; i < n; ++i) {
        const ClipVertex& a = in[i];
        const ClipVertex& b = in[(i + 1) % n];
        const float da = plane_value(plane, a.c, guard), db = plane_value(plane, b.c, guard);
        if (da >= 0) out[m++] = a;
        if (da >= 0 && db < 0) out[m++] = lerp(a, b, da / (da - db));
        if (da < 0 && db >= 0) out[m++] = lerp(b, a, db / (db - da));
    }
    return m;
}

inline float unit(float v) { return v > 0 ? (v < 1 ? v : 1) : 0; }

inline std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(unit(v) * 255.0f + 0.5f); }

// dot(n, light) / |n|, or NaN for a normal that gives no direction.
inline float lit(const float* n, const float* light) {
    const float len2 = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    const float d = n[0] * light[0] + n[1] * light[1] + n[2] * light[2];
    return len2 > 0 && std::isfinite(len2) ? d / std::sqrt(len2)
                                           : std::numeric_limits<float>::quiet_NaN();
}

inline float shade(float cosine, float side) {
    const float c = cosine * side;
    return ambient + diffuse * (c > 0 ? c : 0);
}

// covered_box() in two lanes at once: every triangle of the draw computes it,
// and most stop there.
inline PixelBox small_box(const ScreenPoint& a, const ScreenPoint& b, const ScreenPoint& c,
                          const PixelBox& clip) {
#ifdef __SSE4_1__
    auto load = [](const ScreenPoint& p) {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&p));
    };
    const __m128i pa = load(a), pb = load(b), pc = load(c);
    const __m128i half = _mm_set1_epi32(subpixel / 2);
    const __m128i low = _mm_min_epi32(_mm_min_epi32(pa, pb), pc);
    const __m128i high = _mm_max_epi32(_mm_max_epi32(pa, pb), pc);
    // Arithmetic shifts divide rounding down, as floor_div_subpixel does.
    __m128i first =
        _mm_sub_epi32(_mm_setzero_si128(), _mm_srai_epi32(_mm_sub_epi32(half, low), subpixel_bits));
    __m128i end =
        _mm_add_epi32(_mm_srai_epi32(_mm_sub_epi32(high, half), subpixel_bits), _mm_set1_epi32(1));
    first = _mm_max_epi32(first, _mm_setr_epi32(clip.x0, clip.y0, 0, 0));
    end = _mm_min_epi32(end, _mm_setr_epi32(clip.x1, clip.y1, 0, 0));
    return {_mm_cvtsi128_si32(first), _mm_extract_epi32(first, 1), _mm_cvtsi128_si32(end),
            _mm_extract_epi32(end, 1)};
#else
    return covered_box(a, b, c, clip);
#endif
}

// A depth and colour buffer to draw into, and the pixels it may touch.
struct Target {
    float* depth;
    std::uint8_t* rgb;
    int width;
    PixelBox clip;
};

// Fills a clockwise triangle (orient > 0) with corner depths z.  Shading
// waits for the first pixel that passes the depth test: most triangles of a
// fine mesh cover one pixel or none, and half of them are hidden.
// shade(levels, rgb255) gives the light levels of the corners and the colour.
template <bool smooth, typename Shade>
void fill(const Target& t, const ScreenPoint& a, const ScreenPoint& b, const ScreenPoint& c,
          std::int64_t area2, const float (&z)[3], const PixelBox& box, const Shade& shade) {
    const float inv = 1.0f / float(area2);
    const float z0 = z[0], dz1 = (z[1] - z[0]) * inv, dz2 = (z[2] - z[0]) * inv;
    float* const zbuf = t.depth;
    std::uint8_t* const cbuf = t.rgb;
    const std::size_t w = std::size_t(t.width);
    bool shaded = false;
    float level[3], rgb[3], l0 = 0, dl1 = 0, dl2 = 0;
    std::uint8_t bytes[3] = {0, 0, 0};
    scan_triangle(a, b, c, box, [&](int x, int y, std::int64_t, std::int64_t w1, std::int64_t w2) {
        const std::size_t k = std::size_t(y) * w + std::size_t(x);
        const float d = z0 + float(w1) * dz1 + float(w2) * dz2;
        if (!(d < zbuf[k])) return;
        zbuf[k] = d;
        if (!shaded) {
            shaded = true;
            shade(level, rgb);
            if constexpr (smooth) {
                l0 = level[0];
                dl1 = (level[1] - level[0]) * inv;
                dl2 = (level[2] - level[0]) * inv;
            } else {
                const float l = unit(level[0]);
                for (int i = 0; i < 3; ++i) bytes[i] = static_cast<std::uint8_t>(rgb[i] * l + 0.5f);
            }
        }
        std::uint8_t* p = cbuf + 3 * k;
        if constexpr (smooth) {
            const float l = unit(l0 + float(w1) * dl1 + float(w2) * dl2);
            p[0] = static_cast<std::uint8_t>(rgb[0] * l + 0.5f);
            p[1] = static_cast<std::uint8_t>(rgb[1] * l + 0.5f);
            p[2] = static_cast<std::uint8_t>(rgb[2] * l + 0.5f);
        } else {
            p[0] = bytes[0];
            p[1] = bytes[1];
            p[2] = bytes[2];
        }
    });
}

// Memory for values written before they are read, left uninitialised:
// zeroing the buffers of a large draw would cost as much as projecting it.
template <typename T>
class Scratch {
public:
    Scratch() = default;
    explicit Scratch(std::size_t n) : data_(BufferAllocator<T>().allocate(n)), size_(n) {}
    Scratch(Scratch&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    Scratch& operator=(Scratch&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        return *this;
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        if (data_) BufferAllocator<T>().deallocate(data_, size_);
    }
    T* data() const { return data_; }
    bool empty() const { return size_ == 0; }
    T& operator[](std::size_t i) const { return data_[i]; }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

// Everything a draw computes once and its threads share.
struct Draw {
    const RasterMesh& mesh;
    Viewport view;
    float light[3];             // towards the key light, in world space
    Scratch<Projected> verts;   // per vertex
    Scratch<float> vertex_lit;  // per vertex, for smooth shading: lit(normal) or NaN

    Draw(const RasterMesh& m, const Camera& camera, int width, int height)
        : mesh(m), view(viewport(camera, width, height)) {
        // The light turns with the view: its world direction is the key
        // light's taken back through the view's rotation.
        const Matrix4& v = camera.view;
        double l[3], len2 = 0;
        for (int j = 0; j < 3; ++j) {
            l[j] = double(v[j]) * key_light[0] + double(v[4 + j]) * key_light[1] +
                   double(v[8 + j]) * key_light[2];
            len2 += l[j] * l[j];
        }
        const bool usable = len2 > 0 && std::isfinite(len2);
        for (int j = 0; j < 3; ++j)
            light[j] = usable ? float(l[j] / std::sqrt(len2)) : key_light[j];
        const float n = std::sqrt(light[0] * light[0] + light[1] * light[1] + light[2] * light[2]);
        for (float& c : light) c /= n;
    }

    static Viewport viewport(const Camera& camera, int width, int height) {
        Viewport vp{};
        const Matrix4& p = camera.projection;
        const Matrix4& v = camera.view;
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) {
                double s = 0;
                for (int k = 0; k < 4; ++k) s += double(p[4 * r + k]) * v[4 * k + c];
                vp.m[4 * r + c] = float(s);
            }
        vp.sx = float(width) * (subpixel / 2);
        vp.sy = float(height) * (subpixel / 2);
        // Snapped coordinates stay below 2^27 subpixels, so edge functions,
        // products of two differences, fit 2^56 with room to spare.
        vp.guard = float((1 << 18) / std::max(width, height));
        return vp;
    }

    void project(std::size_t first, std::size_t last) {
        const float* p = mesh.positions;
        std::size_t rest = first;
#ifdef __AVX2__
        rest = project8(first, last);
#endif
        for (std::size_t i = rest; i < last; ++i) {
            const Vec4 c = view.clip(p + 3 * i);
            Projected& q = verts[i];
            q.code = view.code(c);
            if (!(q.code & (clip_planes | not_finite)) && !view.project(c, q.s, q.z))
                q.code = not_finite;
        }
        if (!vertex_lit.empty())
            for (std::size_t i = first; i < last; ++i)
                vertex_lit[i] = lit(mesh.normals + 3 * i, light);
    }

#ifdef __AVX2__
    // project() eight vertices at a time, as far as whole groups of eight
    // go; returns where it stopped.  The same arithmetic as Viewport's,
    // lane by lane, so a vertex projects alike on either path.
    std::size_t project8(std::size_t first, std::size_t last) {
        const __m256 m[16] = {
            _mm256_set1_ps(view.m[0]),  _mm256_set1_ps(view.m[1]),  _mm256_set1_ps(view.m[2]),
            _mm256_set1_ps(view.m[3]),  _mm256_set1_ps(view.m[4]),  _mm256_set1_ps(view.m[5]),
            _mm256_set1_ps(view.m[6]),  _mm256_set1_ps(view.m[7]),  _mm256_set1_ps(view.m[8]),
            _mm256_set1_ps(view.m[9]),  _mm256_set1_ps(view.m[10]), _mm256_set1_ps(view.m[11]),
            _mm256_set1_ps(view.m[12]), _mm256_set1_ps(view.m[13]), _mm256_set1_ps(view.m[14]),
            _mm256_set1_ps(view.m[15])};
        const __m256i stride = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);
        const __m256 guard = _mm256_set1_ps(view.guard), one = _mm256_set1_ps(1.0f);
        const __m256 below_guard = _mm256_set1_ps(-view.guard);
        const __m256 sx = _mm256_set1_ps(view.sx), sy = _mm256_set1_ps(view.sy);
        const __m256 minimum_w = _mm256_set1_ps(w_min);
        auto bit = [](__m256 mask, std::uint32_t code) {
            return _mm256_and_si256(_mm256_castps_si256(mask), _mm256_set1_epi32(int(code)));
        };
        auto affine = [&](int row, __m256 x, __m256 y, __m256 z) {
            const __m256* q = m + 4 * row;
            const __m256 zw = _mm256_fmadd_ps(q[2], z, q[3]);
            return _mm256_fmadd_ps(q[0], x, _mm256_fmadd_ps(q[1], y, zw));
        };
        std::size_t i = first;
        for (; i + 8 <= last; i += 8) {
            const float* base = mesh.positions + 3 * i;
            const __m256 x = _mm256_i32gather_ps(base, stride, 4);
            const __m256 y = _mm256_i32gather_ps(base + 1, stride, 4);
            const __m256 z = _mm256_i32gather_ps(base + 2, stride, 4);
            const __m256 cx = affine(0, x, y, z), cy = affine(1, x, y, z);
            const __m256 cz = affine(2, x, y, z), cw = affine(3, x, y, z);
            // x - x is 0 for a finite x and NaN otherwise.
            const __m256 finite = _mm256_cmp_ps(
                _mm256_setzero_ps(),
                _mm256_add_ps(_mm256_add_ps(_mm256_sub_ps(cx, cx), _mm256_sub_ps(cy, cy)),
                              _mm256_add_ps(_mm256_sub_ps(cz, cz), _mm256_sub_ps(cw, cw))),
                _CMP_EQ_OQ);
            const __m256 nw = _mm256_sub_ps(_mm256_setzero_ps(), cw), g = _mm256_mul_ps(guard, cw);
            const __m256 ng = _mm256_sub_ps(_mm256_setzero_ps(), g);
            __m256i code = _mm256_or_si256(
                _mm256_or_si256(_mm256_or_si256(bit(_mm256_cmp_ps(cx, nw, _CMP_LT_OQ), out_left),
                                                bit(_mm256_cmp_ps(cx, cw, _CMP_GT_OQ), out_right)),
                                _mm256_or_si256(bit(_mm256_cmp_ps(cy, nw, _CMP_LT_OQ), out_bottom),
                                                bit(_mm256_cmp_ps(cy, cw, _CMP_GT_OQ), out_top))),
                _mm256_or_si256(_mm256_or_si256(bit(_mm256_cmp_ps(cz, nw, _CMP_LT_OQ), out_near),
                                                bit(_mm256_cmp_ps(cz, cw, _CMP_GT_OQ), out_far)),
                                bit(_mm256_cmp_ps(cw, minimum_w, _CMP_LT_OQ), w_small)));
            code = _mm256_or_si256(
                code, _mm256_or_si256(
                          _mm256_or_si256(bit(_mm256_cmp_ps(cx, ng, _CMP_LT_OQ), guard_left),
                                          bit(_mm256_cmp_ps(cx, g, _CMP_GT_OQ), guard_right)),
                          _mm256_or_si256(bit(_mm256_cmp_ps(cy, ng, _CMP_LT_OQ), guard_bottom),
                                          bit(_mm256_cmp_ps(cy, g, _CMP_GT_OQ), guard_top))));
            code = _mm256_blendv_epi8(_mm256_set1_epi32(int(not_finite)), code,
                                      _mm256_castps_si256(finite));
            // Lanes outside the band or not finite get positions nobody reads.
            const __m256 inv = _mm256_div_ps(one, cw);
            const __m256 ndc_x =
                _mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(cx, inv), below_guard), guard);
            const __m256 ndc_y =
                _mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(cy, inv), below_guard), guard);
            const __m256i px = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_add_ps(ndc_x, one), sx));
            const __m256i py = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_sub_ps(one, ndc_y), sy));
            const __m256i pz = _mm256_castps_si256(
                _mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(cz, inv), _mm256_set1_ps(-1.0f)), one));
            // Four vectors of eight fields into eight records of four.
            const __m256i t0 = _mm256_unpacklo_epi32(px, py), t1 = _mm256_unpackhi_epi32(px, py);
            const __m256i t2 = _mm256_unpacklo_epi32(pz, code);
            const __m256i t3 = _mm256_unpackhi_epi32(pz, code);
            const __m256i r0 = _mm256_unpacklo_epi64(t0, t2), r1 = _mm256_unpackhi_epi64(t0, t2);
            const __m256i r2 = _mm256_unpacklo_epi64(t1, t3), r3 = _mm256_unpackhi_epi64(t1, t3);
            auto* out = reinterpret_cast<__m256i*>(verts.data() + i);
            _mm256_storeu_si256(out, _mm256_permute2x128_si256(r0, r1, 0x20));
            _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(r2, r3, 0x20));
            _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(r0, r1, 0x31));
            _mm256_storeu_si256(out + 3, _mm256_permute2x128_si256(r2, r3, 0x31));
        }
        return i;
    }
#endif

    // lit() of the triangle's own normal, 0 when it has none.
    float face_lit(std::size_t t, std::uint32_t i0, std::uint32_t i1, std::uint32_t i2) const {
        float n[3];
        if (mesh.face_normals) {
            n[0] = mesh.face_normals[3 * t];
            n[1] = mesh.face_normals[3 * t + 1];
            n[2] = mesh.face_normals[3 * t + 2];
        } else {
            const float* p0 = mesh.positions + 3 * std::size_t(i0);
            const float* p1 = mesh.positions + 3 * std::size_t(i1);
            const float* p2 = mesh.positions + 3 * std::size_t(i2);
            const float u[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
            const float w[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
            n[0] = u[1] * w[2] - u[2] * w[1];
            n[1] = u[2] * w[0] - u[0] * w[2];
            n[2] = u[0] * w[1] - u[1] * w[0];
        }
        const float l = lit(n, light);
        return l == l ? l : 0.0f;
    }

    // Light levels of the corners, for a triangle facing the camera (side 1)
    // or away from it (side -1).
    void corner_light(std::size_t t, const std::uint32_t* idx, float side, float (&out)[3]) const {
        if (vertex_lit.empty()) {
            out[0] = out[1] = out[2] = shade(face_lit(t, idx[0], idx[1], idx[2]), side);
            return;
        }
        float face = std::numeric_limits<float>::quiet_NaN();
        for (int k = 0; k < 3; ++k) {
            float l = vertex_lit[idx[k]];
            if (l != l) {
                if (face != face) face = face_lit(t, idx[0], idx[1], idx[2]);
                l = face;
            }
            out[k] = shade(l, side);
        }
    }

    void color255(std::size_t t, float (&out)[3]) const {
        const float* c = mesh.colors ? mesh.colors + 3 * t : mesh.color.data();
        for (int k = 0; k < 3; ++k) out[k] = unit(c[k]) * 255.0f;
    }

    template <bool smooth>
    std::size_t triangles(const Target& target, std::size_t first, std::size_t last) const {
        const bool cull = mesh.backface == Backface::cull;
        const std::size_t n = mesh.vertex_count;
        std::size_t skipped = 0;
        for (std::size_t t = first; t < last; ++t) {
            // Read once: the caller's array may change under a draw that runs
            // without the interpreter lock, and a number checked must be the
            // number used.
            const std::uint32_t idx[3] = {mesh.triangles[3 * t], mesh.triangles[3 * t + 1],
                                          mesh.triangles[3 * t + 2]};
            const std::uint32_t i0 = idx[0], i1 = idx[1], i2 = idx[2];
            if (i0 >= n || i1 >= n || i2 >= n) {
                ++skipped;
                continue;
            }
            const Projected &p0 = verts[i0], &p1 = verts[i1], &p2 = verts[i2];
            const std::uint32_t any = p0.code | p1.code | p2.code;
            if (any & not_finite) continue;
            if (p0.code & p1.code & p2.code & view_planes) continue;
            if (any & clip_planes) {
                clipped<smooth>(target, t, idx, any & clip_planes);
                continue;
            }
            const PixelBox box = small_box(p0.s, p1.s, p2.s, target.clip);
            if (box.empty()) continue;
            const std::int64_t area2 = orient(p0.s, p1.s, p2.s);
            if (area2 == 0) continue;
            // Counter-clockwise as seen, which is clockwise on a screen whose
            // y points down, is the front.
            const bool front = area2 < 0;
            if (!front && cull) continue;
            auto shade = [&](float (&levels)[3], float (&rgb)[3]) {
                corner_light(t, idx, front ? 1.0f : -1.0f, levels);
                if (front) std::swap(levels[1], levels[2]);
                color255(t, rgb);
            };
            if (front) {
                const float z[3] = {p0.z, p2.z, p1.z};
                fill<smooth>(target, p0.s, p2.s, p1.s, -area2, z, box, shade);
            } else {
                const float z[3] = {p0.z, p1.z, p2.z};
                fill<smooth>(target, p0.s, p1.s, p2.s, area2, z, box, shade);
            }
        }
        return skipped;
    }

    template <bool smooth>
    void clipped(const Target& target, std::size_t t, const std::uint32_t* idx,
                 std::uint32_t planes) const {
        ClipVertex a[plane_count + 3], b[plane_count + 3];
        double m[3][3];
        for (int k = 0; k < 3; ++k) {
            a[k].c = view.clip(mesh.positions + 3 * std::size_t(idx[k]));
            m[k][0] = a[k].c.x;
            m[k][1] = a[k].c.y;
            m[k][2] = a[k].c.w;
        }
        // The facing of the whole triangle, from its homogeneous corners: it
        // holds for every part in front of the camera, even when the corners
        // themselves are behind it.
        const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
        if (!(det != 0) || !std::isfinite(det)) return;
        const bool front = det > 0;
        if (!front && mesh.backface == Backface::cull) return;
        float light_levels[3], rgb[3];
        corner_light(t, idx, front ? 1.0f : -1.0f, light_levels);
        color255(t, rgb);
        for (int k = 0; k < 3; ++k) a[k].shade = light_levels[k];

        ClipVertex* in = a;
        ClipVertex* out = b;
        int n = 3;
        for (int plane = 0; plane < plane_count && n >= 3; ++plane) {
            if (!(planes & (1u << plane))) continue;
            n = clip_polygon(in, n, out, plane, view.guard);
            std::swap(in, out);
        }
        if (n < 3) return;
        ScreenPoint s[plane_count + 3];
        float z[plane_count + 3];
        for (int k = 0; k < n; ++k)
            if (!view.project(in[k].c, s[k], z[k])) return;
        for (int k = 1; k + 1 < n; ++k) {
            const PixelBox box = covered_box(s[0], s[k], s[k + 1], target.clip);
            if (box.empty()) continue;
            const std::int64_t area2 = orient(s[0], s[k], s[k + 1]);
            if (area2 == 0) continue;
            const int j = area2 > 0 ? k : k + 1, l = area2 > 0 ? k + 1 : k;
            const float zs[3] = {z[0], z[j], z[l]};
            auto shade = [&](float (&levels)[3], float (&colour)[3]) {
                levels[0] = in[0].shade;
                levels[1] = in[j].shade;
                levels[2] = in[l].shade;
                std::copy(rgb, rgb + 3, colour);
            };
            fill<smooth>(target, s[0], s[j], s[l], area2 > 0 ? area2 : -area2, zs, box, shade);
        }
    }

    // Edges as lines one pixel wide, clipped to the view volume; they pass
    // the depth test with a small allowance and leave the depth buffer as it
    // is, so that a surface drawn later still hides them.
    std::size_t edges(const Target& target) const {
        const std::size_t n = mesh.vertex_count;
        const float bytes[3] = {unit(mesh.edge_color[0]) * 255.0f + 0.5f,
                                unit(mesh.edge_color[1]) * 255.0f + 0.5f,
                                unit(mesh.edge_color[2]) * 255.0f + 0.5f};
        const std::uint8_t rgb[3] = {static_cast<std::uint8_t>(bytes[0]),
                                     static_cast<std::uint8_t>(bytes[1]),
                                     static_cast<std::uint8_t>(bytes[2])};
        const float px = view.sx / subpixel, py = view.sy / subpixel;
        std::size_t skipped = 0;
        for (std::size_t e = 0; e < mesh.edge_count; ++e) {
            const std::uint32_t i0 = mesh.edges[2 * e], i1 = mesh.edges[2 * e + 1];
            if (i0 >= n || i1 >= n) {
                ++skipped;
                continue;
            }
            const std::uint32_t c0 = verts[i0].code, c1 = verts[i1].code;
            if (((c0 | c1) & not_finite) || (c0 & c1 & view_planes)) continue;
            const Vec4 a = view.clip(mesh.positions + 3 * std::size_t(i0));
            const Vec4 b = view.clip(mesh.positions + 3 * std::size_t(i1));
            float t0 = 0, t1 = 1;
            bool visible = true;
            for (int k = 0; k < plane_count && visible; ++k) {
                if (k >= 6 && k < 10) continue;  // the view planes are tighter than the guard
                const float da = plane_value(k, a, 1.0f), db = plane_value(k, b, 1.0f);
                if (da < 0 && db < 0)
                    visible = false;
                else if (da < 0)
                    t0 = std::max(t0, da / (da - db));
                else if (db < 0)
                    t1 = std::min(t1, da / (da - db));
            }
            if (!visible || !(t0 <= t1)) continue;
            auto at = [&](float t) {
                return Vec4{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), a.z + t * (b.z - a.z),
                            a.w + t * (b.w - a.w)};
            };
            const Vec4 p = at(t0), q = at(t1);
            if (!(p.w > 0 && q.w > 0)) continue;
            const float x0 = std::clamp(p.x / p.w, -1.0f, 1.0f) * px + px;
            const float y0 = py - std::clamp(p.y / p.w, -1.0f, 1.0f) * py;
            const float x1 = std::clamp(q.x / q.w, -1.0f, 1.0f) * px + px;
            const float y1 = py - std::clamp(q.y / q.w, -1.0f, 1.0f) * py;
            const float z0 = p.z / p.w, z1 = q.z / q.w;
            if (!(std::isfinite(x0 + y0 + x1 + y1) && std::isfinite(z0) && std::isfinite(z1)))
                continue;
            // One sample per pixel along the longer axis; the clamps above
            // keep the count within the picture's size.
            const float steps = std::ceil(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0)));
            const int count = std::max(1, static_cast<int>(steps));
            for (int k = 0; k <= count; ++k) {
                const float s = float(k) / float(count);
                const int x = static_cast<int>(std::floor(x0 + s * (x1 - x0)));
                const int y = static_cast<int>(std::floor(y0 + s * (y1 - y0)));
                if (x < target.clip.x0 || x >= target.clip.x1 || y < target.clip.y0 ||
                    y >= target.clip.y1)
                    continue;
                const std::size_t i = std::size_t(y) * std::size_t(target.width) + std::size_t(x);
                if (z0 + s * (z1 - z0) - edge_bias < target.depth[i]) {
                    target.rgb[3 * i] = rgb[0];
                    target.rgb[3 * i + 1] = rgb[1];
                    target.rgb[3 * i + 2] = rgb[2];
                }
            }
        }
        return skipped;
    }
};

// Splits [0, n) into `parts` ranges and runs body(part, first, last) on each,
// the first on the calling thread, and so are any the system gives no thread
// for: the parts write to separate memory, so any of them may run anywhere.
template <typename Body>
void in_parallel(std::size_t n, int parts, Body&& body) {
    auto run = [&body, n, parts](int k) {
        body(k, n * std::size_t(k) / std::size_t(parts),
             n * std::size_t(k + 1) / std::size_t(parts));
    };
    std::vector<std::thread> threads;
    int k = 1;
    try {
        threads.reserve(std::size_t(parts - 1));
        for (; k < parts; ++k) threads.emplace_back(run, k);
    } catch (const std::exception&) {
    }
    for (int rest = k; rest < parts; ++rest) run(rest);
    run(0);
    for (std::thread& t : threads) t.join();
}

}  // namespace

Extent finite_extent(const float* positions, std::size_t vertex_count) {
    Extent e;
    // Keeps the first vertex at a new extreme, so the result does not depend
    // on which path found it.
    auto take = [&e](const float* p, std::size_t i) {
        if (e.finite++ == 0) {
            for (int k = 0; k < 3; ++k) {
                e.low[k] = e.high[k] = p[k];
                e.extremes[k] = e.extremes[3 + k] = i;
            }
            return;
        }
        for (int k = 0; k < 3; ++k) {
            if (p[k] < e.low[k] || (p[k] == e.low[k] && i < e.extremes[k])) {
                e.low[k] = p[k];
                e.extremes[k] = i;
            }
            if (p[k] > e.high[k] || (p[k] == e.high[k] && i < e.extremes[3 + k])) {
                e.high[k] = p[k];
                e.extremes[3 + k] = i;
            }
        }
    };
    std::size_t i = 0;
#ifdef __AVX2__
    // Eight vertices at a time, each lane keeping its own extremes and where
    // they are; the lanes are merged at the end.
    if (vertex_count >= 8 && vertex_count < (std::size_t(1) << 31)) {
        const __m256i stride = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);
        const __m256 inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
        const __m256 minus_inf = _mm256_sub_ps(_mm256_setzero_ps(), inf);
        __m256 low[3] = {inf, inf, inf}, high[3] = {minus_inf, minus_inf, minus_inf};
        __m256i low_at[3], high_at[3];
        for (int k = 0; k < 3; ++k) low_at[k] = high_at[k] = _mm256_setzero_si256();
        __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        __m256i finite_count = _mm256_setzero_si256();
        for (; i + 8 <= vertex_count; i += 8) {
            const float* base = positions + 3 * i;
            const __m256 c[3] = {_mm256_i32gather_ps(base, stride, 4),
                                 _mm256_i32gather_ps(base + 1, stride, 4),
                                 _mm256_i32gather_ps(base + 2, stride, 4)};
            const __m256 finite = _mm256_cmp_ps(
                _mm256_setzero_ps(),
                _mm256_add_ps(_mm256_add_ps(_mm256_sub_ps(c[0], c[0]), _mm256_sub_ps(c[1], c[1])),
                              _mm256_sub_ps(c[2], c[2])),
                _CMP_EQ_OQ);
            for (int k = 0; k < 3; ++k) {
                const __m256 below = _mm256_and_ps(finite, _mm256_cmp_ps(c[k], low[k], _CMP_LT_OQ));
                const __m256 above =
                    _mm256_and_ps(finite, _mm256_cmp_ps(c[k], high[k], _CMP_GT_OQ));
                low[k] = _mm256_blendv_ps(low[k], c[k], below);
                high[k] = _mm256_blendv_ps(high[k], c[k], above);
                low_at[k] = _mm256_blendv_epi8(low_at[k], index, _mm256_castps_si256(below));
                high_at[k] = _mm256_blendv_epi8(high_at[k], index, _mm256_castps_si256(above));
            }
            finite_count = _mm256_sub_epi32(finite_count, _mm256_castps_si256(finite));
            index = _mm256_add_epi32(index, _mm256_set1_epi32(8));
        }
        alignas(32) float lows[3][8], highs[3][8];
        alignas(32) std::int32_t lows_at[3][8], highs_at[3][8], counts[8];
        for (int k = 0; k < 3; ++k) {
            _mm256_store_ps(lows[k], low[k]);
            _mm256_store_ps(highs[k], high[k]);
            _mm256_store_si256(reinterpret_cast<__m256i*>(lows_at[k]), low_at[k]);
            _mm256_store_si256(reinterpret_cast<__m256i*>(highs_at[k]), high_at[k]);
        }
        _mm256_store_si256(reinterpret_cast<__m256i*>(counts), finite_count);
        std::size_t finite = 0;
        for (int lane = 0; lane < 8; ++lane) {
            if (!counts[lane]) continue;
            finite += std::size_t(counts[lane]);
            for (int k = 0; k < 3; ++k) {
                // A lane's low and high may come from different vertices:
                // each is merged on its own.
                const std::size_t at_low = std::size_t(lows_at[k][lane]);
                const std::size_t at_high = std::size_t(highs_at[k][lane]);
                if (e.finite == 0 || lows[k][lane] < e.low[k] ||
                    (lows[k][lane] == e.low[k] && at_low < e.extremes[k])) {
                    e.low[k] = lows[k][lane];
                    e.extremes[k] = at_low;
                }
                if (e.finite == 0 || highs[k][lane] > e.high[k] ||
                    (highs[k][lane] == e.high[k] && at_high < e.extremes[3 + k])) {
                    e.high[k] = highs[k][lane];
                    e.extremes[3 + k] = at_high;
                }
            }
            if (e.finite == 0) e.finite = 1;  // the lanes after this one compare
        }
        e.finite = finite;
    }
#endif
    for (; i < vertex_count; ++i) {
        const float* p = positions + 3 * i;
        // p - p is 0 only for finite coordinates.
        if ((p[0] - p[0]) + (p[1] - p[1]) + (p[2] - p[2]) == 0) take(p, i);
    }
    return e;
}

Canvas::Canvas(int width, int height, const Color& background) : width_(width), height_(height) {
    if (width < 1 || height < 1 || width > max_side || height > max_side ||
        std::int64_t(width) * height > max_pixels)
        throw std::invalid_argument("a picture of " + std::to_string(width) + " x " +
                                    std::to_string(height) + " pixels: each side must be 1 to " +
                                    std::to_string(max_side) + " and the whole at most " +
                                    std::to_string(max_pixels) + " pixels");
    const std::size_t pixels = std::size_t(width) * std::size_t(height);
    depth_.assign(pixels, std::numeric_limits<float>::infinity());
    rgb_.resize(3 * pixels);
    const std::uint8_t bg[3] = {to_byte(background[0]), to_byte(background[1]),
                                to_byte(background[2])};
    for (std::size_t i = 0; i < pixels; ++i) {
        rgb_[3 * i] = bg[0];
        rgb_[3 * i + 1] = bg[1];
        rgb_[3 * i + 2] = bg[2];
    }
}

DrawCounts Canvas::draw(const RasterMesh& mesh, const Camera& camera, int threads) {
    DrawCounts counts;
    if (!mesh.positions || mesh.vertex_count == 0) {
        counts.skipped_triangles = mesh.triangles ? mesh.triangle_count : 0;
        counts.skipped_edges = mesh.edges ? mesh.edge_count : 0;
        return counts;
    }
    Draw draw(mesh, camera, width_, height_);
    const std::size_t triangles = mesh.triangles ? mesh.triangle_count : 0;
    const std::size_t pixels = depth_.size();
    const std::size_t most =
        threads > 0 ? std::size_t(threads) : std::max(1u, std::thread::hardware_concurrency());
    // Another range of triangles pays for a depth and colour buffer of its
    // own, filled and merged: worth it only for many triangles per pixel.
    int parts = int(std::min(most, 1 + triangles / std::max(triangles_per_thread, pixels / 2)));
    if (pixels > max_scratch_pixels) parts = 1;

    draw.verts = Scratch<Projected>(mesh.vertex_count);
    const bool smooth = mesh.shading == Shading::smooth && mesh.normals;
    if (smooth) draw.vertex_lit = Scratch<float>(mesh.vertex_count);
    const int vertex_parts = int(std::min(most, 1 + mesh.vertex_count / triangles_per_thread));
    in_parallel(mesh.vertex_count, vertex_parts,
                [&](int, std::size_t first, std::size_t last) { draw.project(first, last); });

    const PixelBox whole{0, 0, width_, height_};
    const Target main{depth_.data(), rgb_.data(), width_, whole};
    if (triangles) {
        // Later ranges draw into buffers of their own, merged in order below.
        std::vector<Scratch<float>> depths;
        std::vector<Scratch<std::uint8_t>> colours;
        for (int k = 1; k < parts; ++k) {
            depths.emplace_back(pixels);
            colours.emplace_back(3 * pixels);  // read only where a depth was written
        }
        std::vector<std::size_t> skipped(std::size_t(parts), 0);
        in_parallel(triangles, parts, [&](int part, std::size_t first, std::size_t last) {
            Target target = main;
            if (part > 0) {
                target.depth = depths[std::size_t(part - 1)].data();
                target.rgb = colours[std::size_t(part - 1)].data();
                std::fill_n(target.depth, pixels, std::numeric_limits<float>::infinity());
            }
            skipped[std::size_t(part)] = smooth ? draw.triangles<true>(target, first, last)
                                                : draw.triangles<false>(target, first, last);
        });
        for (std::size_t s : skipped) counts.skipped_triangles += s;
        if (parts > 1)
            in_parallel(pixels, parts, [&](int, std::size_t first, std::size_t last) {
                for (std::size_t k = 0; k < depths.size(); ++k) {
                    const float* d = depths[k].data();
                    const std::uint8_t* c = colours[k].data();
                    for (std::size_t i = first; i < last; ++i)
                        if (d[i] < depth_[i]) {
                            depth_[i] = d[i];
                            rgb_[3 * i] = c[3 * i];
                            rgb_[3 * i + 1] = c[3 * i + 1];
                            rgb_[3 * i + 2] = c[3 * i + 2];
                        }
                }
            });
    }
    if (mesh.edges && mesh.edge_count) counts.skipped_edges = draw.edges(main);
    return counts;
}

}  // namespace Quarvel::Core
