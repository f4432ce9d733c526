#include "quarvel/core/bvh.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#ifdef __linux__
#include <sys/mman.h>
#endif

#ifdef __AVX__
#include <immintrin.h>
#endif

#include "quarvel/core/side_by_side.h"
#include "quarvel/core/triangulate.h"

// This file is compiled without contracting a * b - c * d into a fused
// multiply-add: the edge tests below rely on an edge's value for one
// triangle being exactly the negation of its value for the triangle across.

namespace Quarvel::Core {

namespace {

constexpr std::size_t leaf_size = 8;
constexpr float inf = std::numeric_limits<float>::infinity();

// Runs `work(begin, end)` over [0, count) in blocks taken in turn by two
// threads (one when the count is small).
template <typename Work>
void in_blocks(std::size_t count, std::size_t block, Work&& work) {
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (;;) {
            const std::size_t b = next.fetch_add(block);
            if (b >= count) break;
            work(b, std::min(count, b + block));
        }
    };
    side_by_side(worker, worker, count > 2 * block);
}

// Asks the system to back the whole 2 MB pages of a large allocation not
// yet touched with large pages: filling it then costs a page fault every
// 2 MB instead of every 4 kB, which is much of the time a tree takes to
// build.
void large_pages(void* p, std::size_t bytes) {
#ifdef __linux__
    constexpr std::uintptr_t page = std::uintptr_t(2) << 20;
    if (bytes < 2 * page) return;
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t b = (at + page - 1) & ~(page - 1), e = (at + bytes) & ~(page - 1);
    if (e > b) madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);  // only advice
#else
    (void)p;
    (void)bytes;
#endif
}

// Sizes an empty vector to n elements, on large pages where it can.
template <typename T>
void sized(std::vector<T>& v, std::size_t n) {
    v.reserve(n);
    large_pages(v.data(), n * sizeof(T));
    v.resize(n);
}

// Spreads the low 10 bits of x three apart.
std::uint32_t spread(std::uint32_t x) {
    x &= 0x3ff;
    x = (x | x << 16) & 0x030000ffu;
    x = (x | x << 8) & 0x0300f00fu;
    x = (x | x << 4) & 0x030c30c3u;
    x = (x | x << 2) & 0x09249249u;
    return x;
}

// Sorts items by their bits 32 to 61 (a Morton code above a triangle
// number), 10 bits at a time, the halves of a large array counted and
// moved side by side (the first half's items of a digit ahead of the
// second's, so that every pass keeps the order of equal digits).  `other`
// comes back with as many items, spare room for the caller.
void radix_sort(std::vector<std::uint64_t>& items, std::vector<std::uint64_t>& other) {
    const std::size_t n = items.size();
    sized(other, n);
    if (n < 2) return;
    const bool two = static_cast<std::int64_t>(n) >= parallel_threshold;
    const std::size_t half = two ? n / 2 : n;
    std::vector<std::size_t> count(2 * 1024);
    for (int shift = 32; shift < 62; shift += 10) {
        std::fill(count.begin(), count.end(), 0);
        const auto tally = [&](int part, std::size_t b, std::size_t e) {
            std::size_t* c = count.data() + 1024 * part;
            for (std::size_t i = b; i < e; ++i) ++c[(items[i] >> shift) & 1023];
        };
        side_by_side([&] { tally(0, 0, half); }, [&] { tally(1, half, n); }, two);
        const std::size_t digit = (items[0] >> shift) & 1023;
        if (count[digit] + count[1024 + digit] == n) continue;  // one digit everywhere
        std::size_t sum = 0;
        for (int i = 0; i < 1024; ++i)
            for (int part = 0; part < 2; ++part) {
                const std::size_t here = count[1024 * part + i];
                count[1024 * part + i] = sum;
                sum += here;
            }
        const auto move = [&](int part, std::size_t b, std::size_t e) {
            std::size_t* c = count.data() + 1024 * part;
            for (std::size_t i = b; i < e; ++i) other[c[(items[i] >> shift) & 1023]++] = items[i];
        };
        side_by_side([&] { move(0, 0, half); }, [&] { move(1, half, n); }, two);
        items.swap(other);
    }
}

// Runs `work(r)` for every query r on two threads, taking large batches in
// the order of the Morton codes of their points within `box`: queries one
// after another then walk mostly the same nodes, which stay in the cache.
template <typename Work>
void coherent(const BvhNode& box, const double* points, std::size_t count, Work&& work) {
    if (count < 4096) {
        in_blocks(count, 1024, [&](std::size_t b, std::size_t e) {
            for (std::size_t r = b; r < e; ++r) work(r);
        });
        return;
    }
    double base[3], scale[3];
    for (int a = 0; a < 3; ++a) {
        const double extent = double(box.hi[a]) - double(box.lo[a]);
        const bool finite = std::isfinite(extent) && extent > 0;
        base[a] = finite ? box.lo[a] : 0.0;
        scale[a] = finite ? 1023.0 / extent : 0.0;
    }
    std::vector<std::uint64_t> items;
    sized(items, count);
    in_blocks(count, 1 << 16, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) {
            std::uint32_t code = 0;
            for (int a = 0; a < 3; ++a) {
                double q = (points[3 * r + a] - base[a]) * scale[a];
                q = q >= 0 ? (q < 1023.0 ? q : 1023.0) : 0.0;
                code |= spread(static_cast<std::uint32_t>(q)) << (2 - a);
            }
            items[r] = std::uint64_t(code) << 32 | r;
        }
    });
    std::vector<std::uint64_t> other;
    radix_sort(items, other);
    in_blocks(count, 1024, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) work(static_cast<std::size_t>(items[i] & 0xffffffffu));
    });
}

// Builds the subtree over sorted triangles [b, e) into nodes[at], taking
// room for its descendants from `next` on (at most 2 (e - b) - 2 nodes).
struct Builder {
    const std::uint64_t* items;
    const BvhTriangle* triangles;
    const Vector3f* points;
    BvhNode* nodes;
    std::size_t next;

    static std::size_t split(const std::uint64_t* items, std::size_t b, std::size_t e) {
        const std::uint64_t first = items[b] >> 32, last = items[e - 1] >> 32;
        if (first == last) return b + (e - b) / 2;
        const int bit = 63 - __builtin_clzll(first ^ last);
        const std::uint64_t mask = std::uint64_t(1) << (bit + 32);
        // the first item of the range with the bit set
        std::size_t lo = b, hi = e - 1;
        while (lo + 1 < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (items[mid] & mask)
                hi = mid;
            else
                lo = mid;
        }
        return hi;
    }

    void build(std::size_t at, std::size_t b, std::size_t e) {
        if (e - b <= leaf_size) {
            BvhNode& leaf = nodes[at];
            float lo[3] = {inf, inf, inf}, hi[3] = {-inf, -inf, -inf};
            for (std::size_t t = b; t < e; ++t)
                for (std::int32_t c : triangles[t].corner) {
                    const Vector3f& p = points[c];
                    const float xyz[3] = {p.x, p.y, p.z};
                    for (int a = 0; a < 3; ++a) {
                        lo[a] = std::min(lo[a], xyz[a]);
                        hi[a] = std::max(hi[a], xyz[a]);
                    }
                }
            for (int a = 0; a < 3; ++a) {
                leaf.lo[a] = lo[a];
                leaf.hi[a] = hi[a];
            }
            leaf.first = static_cast<std::int32_t>(b);
            leaf.count = static_cast<std::int32_t>(e - b);
            return;
        }
        const std::size_t s = split(items, b, e);
        const std::size_t child = next;
        next += 2;
        build(child, b, s);
        build(child + 1, s, e);
        join(nodes, at, child);
    }

    static void join(BvhNode* nodes, std::size_t at, std::size_t child) {
        BvhNode& n = nodes[at];
        const BvhNode &l = nodes[child], &r = nodes[child + 1];
        for (int a = 0; a < 3; ++a) {
            n.lo[a] = std::min(l.lo[a], r.lo[a]);
            n.hi[a] = std::max(l.hi[a], r.hi[a]);
        }
        n.first = static_cast<std::int32_t>(child);
        n.count = 0;
    }
};

// The sign of the edge from a to b seen from the ray (the origin of the
// sheared plane): exact, and for a ray through the edge or its ends, the
// sign at the origin moved by (-e, -e^2) for a vanishing e, so that a
// ray through an edge or a corner shared by triangles that cover the plane
// around it lands inside exactly one of them.
inline int edge_sign(float ax, float ay, float bx, float by, float& value) {
    value = ax * by - ay * bx;
    // rounding is monotone, so a nonzero float result has the exact sign
    if (value > 0) return 1;
    if (value < 0) return -1;
    const double exact = double(ax) * double(by) - double(ay) * double(bx);
    if (exact > 0) return 1;
    if (exact < 0) return -1;
    const float dy = by - ay, dx = bx - ax;
    if (dy > 0) return 1;
    if (dy < 0) return -1;
    if (dx < 0) return 1;
    if (dx > 0) return -1;
    return 0;
}

// The direction d of the ray from o made unit; false when the ray has a
// number that is not finite or the direction no length.
inline bool unit_direction(const double* o, const double* d, double unit[3]) {
    const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    for (int a = 0; a < 3; ++a) unit[a] = d[a] / length;
    return length > 0 && std::isfinite(length) && std::isfinite(o[0]) && std::isfinite(o[1]) &&
           std::isfinite(o[2]);
}

// What such a ray comes back with.
constexpr RayHit no_direction{std::numeric_limits<float>::quiet_NaN(), -1, 0.0f, 0.0f};

}  // namespace

// A ray as the watertight triangle test wants it: the axis the direction is
// longest along becomes z, and the other two are sheared so that the
// direction is (0, 0, 1).
struct Bvh::Ray {
    float o[3];
    float inv[3];   // 0 along an axis the direction has no part of
    float slab[3];  // the same, but infinite there (see trace_wide)
    bool along[3];  // the ray runs along the slabs of this axis
    int kx, ky, kz;
    float sx, sy, sz;

    Ray(const double* origin, const double* direction) {
        float d[3];
        for (int a = 0; a < 3; ++a) {
            o[a] = static_cast<float>(origin[a]);
            d[a] = static_cast<float>(direction[a]);
            along[a] = d[a] == 0.0f;
            inv[a] = along[a] ? 0.0f : 1.0f / d[a];
            slab[a] = along[a] ? inf : inv[a];
        }
        const float ax = std::fabs(d[0]), ay = std::fabs(d[1]), az = std::fabs(d[2]);
        kz = ax >= ay ? (ax >= az ? 0 : 2) : (ay >= az ? 1 : 2);
        kx = (kz + 1) % 3;
        ky = (kx + 1) % 3;
        if (d[kz] < 0) std::swap(kx, ky);  // keep the winding seen along the ray
        sx = d[kx] / d[kz];
        sy = d[ky] / d[kz];
        sz = 1.0f / d[kz];
    }

    // Whether the ray meets the box at some t in [0, far]; `near` is where.
    bool meets(const BvhNode& n, float far, float& near) const {
        float t0 = 0.0f, t1 = far;
        near = 0.0f;
        for (int a = 0; a < 3; ++a) {
            if (along[a]) {  // inside the slab all along, or never
                if (o[a] < n.lo[a] || o[a] > n.hi[a]) return false;
                continue;
            }
            const float u = (n.lo[a] - o[a]) * inv[a];
            const float v = (n.hi[a] - o[a]) * inv[a];
            // (comparisons, which compile to single instructions where
            // std::fmin and std::fmax are calls)
            const float lo = u < v ? u : v, hi = u < v ? v : u;
            t0 = lo > t0 ? lo : t0;
            t1 = hi < t1 ? hi : t1;
        }
        near = t0;
        return t0 <= t1 * 1.0000004f;  // rounding of the slabs never loses a box
    }

    // The ray against the triangle: whether it crosses, where and with
    // which weights of the corners b and c.
    bool crosses(const Vector3f& pa, const Vector3f& pb, const Vector3f& pc, float& t, float& u,
                 float& v) const {
        const float a[3] = {pa.x - o[0], pa.y - o[1], pa.z - o[2]};
        const float b[3] = {pb.x - o[0], pb.y - o[1], pb.z - o[2]};
        const float c[3] = {pc.x - o[0], pc.y - o[1], pc.z - o[2]};
        const float ax = a[kx] - sx * a[kz], ay = a[ky] - sy * a[kz];
        const float bx = b[kx] - sx * b[kz], by = b[ky] - sy * b[kz];
        const float cx = c[kx] - sx * c[kz], cy = c[ky] - sy * c[kz];
        float ea, eb, ec;  // the weights of a, b and c, before dividing
        const int s = edge_sign(bx, by, cx, cy, ea);
        if (s == 0 || edge_sign(cx, cy, ax, ay, eb) != s || edge_sign(ax, ay, bx, by, ec) != s)
            return false;
        const float det = ea + eb + ec;
        const float az = sz * a[kz], bz = sz * b[kz], cz = sz * c[kz];
        if (det == 0.0f) {  // too small to weigh: its first corner stands for it
            t = az;
            u = v = 0.0f;
            return true;
        }
        const float inv_det = 1.0f / det;
        t = (ea * az + eb * bz + ec * cz) * inv_det;
        u = eb * inv_det;
        v = ec * inv_det;
        return true;
    }
};

Bvh::~Bvh() = default;
Bvh::Bvh(Bvh&&) noexcept = default;
Bvh& Bvh::operator=(Bvh&&) noexcept = default;

namespace {

// Splits faces into triangles: a triangle as it is, a quad along its first
// diagonal when both halves face the same way (unless it is bent back
// there), every other face by ear clipping in its plane.
struct FaceSplitter {
    const Vector3f* pts;
    Triangulator triangulator;
    std::vector<std::int32_t> scratch;

    explicit FaceSplitter(const Vector3f* points) : pts(points) {}

    // Whether a face of three or more corners splits without the ear
    // clipper.
    bool simple(const IndexList& c) const {
        const std::size_t k = c.size();
        if (k == 3) return true;
        if (k != 4) return false;
        const Vector3f &p0 = pts[c[0]], &p1 = pts[c[1]], &p2 = pts[c[2]], &p3 = pts[c[3]];
        const Vector3f d = p2 - p0, e1 = p1 - p0, e3 = p3 - p0;
        const Vector3f n1{e1.y * d.z - e1.z * d.y, e1.z * d.x - e1.x * d.z,
                          e1.x * d.y - e1.y * d.x};
        const Vector3f n2{d.y * e3.z - d.z * e3.y, d.z * e3.x - d.x * e3.z,
                          d.x * e3.y - d.y * e3.x};
        return n1.x * n2.x + n1.y * n2.y + n1.z * n2.z > 0;
    }

    // The triangles of a simple face, written to out.
    static void simple_triangles(const IndexList& c, std::int32_t face, BvhTriangle* out) {
        out[0] = {{c[0], c[1], c[2]}, face};
        if (c.size() == 4) out[1] = {{c[0], c[2], c[3]}, face};
    }

    // The k - 2 triangles of any face of k >= 3 corners, appended to out.
    void clipped(const IndexList& c, std::int32_t face, std::vector<BvhTriangle>& out) {
        const std::size_t k = c.size();
        scratch.resize(3 * (k - 2));
        triangulator.split({&pts[0].x, sizeof(Vector3f) / sizeof(float)}, c.data(), k,
                           scratch.data());
        for (std::size_t t = 0; t + 2 < k; ++t)
            out.push_back({{scratch[3 * t], scratch[3 * t + 1], scratch[3 * t + 2]}, face});
    }
};

}  // namespace

Bvh::Bvh(const Mesh& mesh) : lazy_(std::make_unique<Lazy>()) {
    // The positions and their box (NaN coordinates left out of it) beside
    // the number of triangles in each half of the faces, so that two
    // threads can number the triangles of their halves.
    const std::size_t n = mesh.vertices.size();
    sized(points_, n);
    const std::size_t faces = mesh.faces.size();
    const bool two = static_cast<std::int64_t>(faces) >= parallel_threshold;
    const std::size_t half[3] = {0, two ? faces / 2 : faces, faces};
    std::size_t made[2] = {0, 0};
    float base[3] = {inf, inf, inf}, top[3] = {-inf, -inf, -inf};
    side_by_side(
        [&] {
            for (std::size_t i = 0; i < n; ++i) {
                const Vector3f& p = mesh.vertices[i].position;
                points_[i] = p;
                const float xyz[3] = {p.x, p.y, p.z};
                for (int a = 0; a < 3; ++a) {
                    base[a] = xyz[a] < base[a] ? xyz[a] : base[a];
                    top[a] = xyz[a] > top[a] ? xyz[a] : top[a];
                }
            }
        },
        [&] {
            for (int h = 0; h < 2; ++h)
                for (std::size_t f = half[h]; f < half[h + 1]; ++f) {
                    const std::size_t k = mesh.faces[f].indices.size();
                    made[h] += k >= 3 ? k - 2 : 0;
                }
        },
        two);
    const std::size_t count = made[0] + made[1];
    if (count > static_cast<std::size_t>(Mesh::max_count))
        throw std::length_error("too many triangles for a bounding volume hierarchy");
    if (count == 0) return;

    // The Morton code of each triangle's centroid within the box of the
    // points (NaN coordinates put at its corner) above its number, the
    // triangles numbered face by face.  Faces that need the ear clipper
    // keep their triangles aside, in order, for the second pass below.
    float scale[3];
    for (int i = 0; i < 3; ++i) {
        const float extent = std::isfinite(top[i] - base[i]) ? top[i] - base[i] : 0.0f;
        if (!std::isfinite(base[i])) base[i] = 0.0f;
        scale[i] = extent > 0 ? 1023.0f / (3.0f * extent) : 0.0f;  // centroids are sums / 3
    }
    const Vector3f* pts = points_.data();
    std::vector<std::uint64_t> items, other;
    sized(items, count);
    std::vector<BvhTriangle> aside[2];
    const auto code = [&](const BvhTriangle& tri) {
        const Vector3f &a = pts[tri.corner[0]], &b = pts[tri.corner[1]], &c = pts[tri.corner[2]];
        const float sum[3] = {a.x + b.x + c.x, a.y + b.y + c.y, a.z + b.z + c.z};
        std::uint32_t bits = 0;
        for (int i = 0; i < 3; ++i) {
            float q = (sum[i] - 3.0f * base[i]) * scale[i];
            q = q >= 0 ? (q < 1023.0f ? q : 1023.0f) : 0.0f;  // NaN goes to 0
            bits |= spread(static_cast<std::uint32_t>(q)) << (2 - i);
        }
        return std::uint64_t(bits) << 32;
    };
    const auto morton = [&](int h) {
        FaceSplitter split(pts);
        std::uint64_t t = h == 0 ? 0 : made[0];
        for (std::size_t f = half[h]; f < half[h + 1]; ++f) {
            const IndexList& c = mesh.faces[f].indices;
            if (c.size() < 3) continue;
            const auto face = static_cast<std::int32_t>(f);
            if (split.simple(c)) {
                BvhTriangle tris[2];
                FaceSplitter::simple_triangles(c, face, tris);
                for (std::size_t i = 0; i + 2 < c.size(); ++i, ++t) items[t] = code(tris[i]) | t;
                continue;
            }
            const std::size_t from = aside[h].size();
            split.clipped(c, face, aside[h]);
            for (std::size_t i = from; i < aside[h].size(); ++i, ++t)
                items[t] = code(aside[h][i]) | t;
        }
    };
    side_by_side([&] { morton(0); }, [&] { morton(1); }, two);
    radix_sort(items, other);

    // Each triangle's place in leaf order (in the sort's spare array), then
    // the triangles made again face by face and put in their places.
    std::uint64_t* place = other.data();
    in_blocks(count, 1 << 16, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) place[items[i] & 0xffffffffu] = i;
    });
    sized(triangles_, count);
    const auto put = [&](int h) {
        FaceSplitter split(pts);
        std::size_t t = h == 0 ? 0 : made[0], next = 0;
        for (std::size_t f = half[h]; f < half[h + 1]; ++f) {
            const IndexList& c = mesh.faces[f].indices;
            if (c.size() < 3) continue;
            if (split.simple(c)) {
                BvhTriangle tris[2];
                FaceSplitter::simple_triangles(c, static_cast<std::int32_t>(f), tris);
                for (std::size_t i = 0; i + 2 < c.size(); ++i, ++t) triangles_[place[t]] = tris[i];
                continue;
            }
            for (std::size_t i = 0; i + 2 < c.size(); ++i, ++t)
                triangles_[place[t]] = aside[h][next++];
        }
    };
    side_by_side([&] { put(0); }, [&] { put(1); }, two);
    other = {};

    // The tree, its two halves built side by side when it is large.  A
    // subtree over k triangles has at most 2k - 1 nodes.
    nodes_.reset(new BvhNode[3 + 2 * count]);
    large_pages(nodes_.get(), (3 + 2 * count) * sizeof(BvhNode));
    BvhNode* nodes = nodes_.get();
    if (!two || count <= leaf_size) {
        Builder whole{items.data(), triangles_.data(), pts, nodes, 1};
        whole.build(0, 0, count);
        node_count_ = whole.next;
        return;
    }
    const std::size_t s = Builder::split(items.data(), 0, count);
    Builder lb{items.data(), triangles_.data(), pts, nodes, 3};
    Builder rb{items.data(), triangles_.data(), pts, nodes, 3 + 2 * s};
    side_by_side([&] { lb.build(1, 0, s); }, [&] { rb.build(2, s, count); }, true);
    Builder::join(nodes, 0, 1);
    node_count_ = 3 + (lb.next - 3) + (rb.next - 3 - 2 * s);
}

void Bvh::trace(const Ray& ray, float max_t, RayHit& best) const {
    best = {inf, -1, 0.0f, 0.0f};
    float far = max_t, near;
    if (triangles_.empty() || !ray.meets(nodes_[0], far, near)) return;
    struct Entry {
        std::int32_t node;
        float near;
    } stack[128];
    int top = 0;
    std::int32_t at = 0;
    for (;;) {
        const BvhNode& n = nodes_[at];
        if (n.count > 0) {
            for (std::int32_t i = n.first; i < n.first + n.count; ++i) {
                const BvhTriangle& tri = triangles_[i];
                float t, u, v;
                if (ray.crosses(points_[tri.corner[0]], points_[tri.corner[1]],
                                points_[tri.corner[2]], t, u, v) &&
                    t >= 0.0f && t <= far) {
                    far = t;
                    best = {t, i, u, v};
                }
            }
        } else {
            float n0, n1;
            const bool h0 = ray.meets(nodes_[n.first], far, n0);
            const bool h1 = ray.meets(nodes_[n.first + 1], far, n1);
            if (h0 && h1) {
                const bool swap = n1 < n0;
                stack[top++] = {n.first + (swap ? 0 : 1), swap ? n0 : n1};
                at = n.first + (swap ? 1 : 0);
                continue;
            }
            if (h0 || h1) {
                at = n.first + (h0 ? 0 : 1);
                continue;
            }
        }
        for (;;) {
            if (top == 0) return;
            const Entry e = stack[--top];
            if (e.near <= far) {
                at = e.node;
                break;
            }
        }
    }
}

template <typename Visit>
void Bvh::trace_all(const Ray& ray, float max_t, Visit&& visit) const {
    float near;
    if (triangles_.empty() || !ray.meets(nodes_[0], max_t, near)) return;
    std::int32_t stack[128];
    int top = 0;
    stack[top++] = 0;
    while (top > 0) {
        const BvhNode& n = nodes_[stack[--top]];
        if (n.count > 0) {
            for (std::int32_t i = n.first; i < n.first + n.count; ++i) {
                const BvhTriangle& tri = triangles_[i];
                float t, u, v;
                if (ray.crosses(points_[tri.corner[0]], points_[tri.corner[1]],
                                points_[tri.corner[2]], t, u, v))
                    visit(RayHit{t, i, u, v});
            }
            continue;
        }
        if (ray.meets(nodes_[n.first], max_t, near)) stack[top++] = n.first;
        if (ray.meets(nodes_[n.first + 1], max_t, near)) stack[top++] = n.first + 1;
    }
}

// The tree for first hits: eight children a node, their boxes side by side
// so that a ray meets all eight at once.  A child is a node (>= 0) or a
// leaf (the complement of its block); a leaf is all the triangles, eight or
// fewer, under a node of the binary tree, their corners side by side in a
// block, lanes past its triangles NaN, which nothing crosses.
struct Bvh::Wide {
    static constexpr int width = 8;
    struct alignas(64) Node {
        float box[6][width];  // lo x, lo y, lo z, hi x, hi y, hi z; empty: lo inf, hi -inf
        std::int32_t child[width];
    };
    struct alignas(64) Block {
        float corner[9][width];  // a x, a y, a z, b x, ..., c z
        std::int32_t triangle[width];
    };
    std::vector<Node> nodes;  // nodes[0] is the root
    std::vector<Block> blocks;
};

const Bvh::Wide& Bvh::wide() const {
    std::call_once(lazy_->wide_made, [&] {
        lazy_->wide = std::make_unique<Wide>();
        Wide& w = *lazy_->wide;
        if (triangles_.empty()) return;
        constexpr int width = Wide::width;
        std::vector<std::int32_t> begin, end;
        spans(begin, end);
        const auto size = [&](std::int32_t at) { return end[at] - begin[at]; };
        const auto area = [&](std::int32_t at) {
            const BvhNode& n = nodes_[at];
            const float x = n.hi[0] - n.lo[0], y = n.hi[1] - n.lo[1], z = n.hi[2] - n.lo[2];
            return x * y + y * z + z * x;
        };
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const auto leaf = [&](std::int32_t from) {
            const std::size_t k = w.blocks.size();
            Wide::Block& b = w.blocks.emplace_back();
            for (int l = 0; l < width; ++l) {
                const std::int32_t t = begin[from] + l;
                const bool real = t < end[from];
                b.triangle[l] = real ? t : -1;
                for (int c = 0; c < 3; ++c) {
                    const Vector3f& p = points_[triangles_[real ? t : begin[from]].corner[c]];
                    b.corner[3 * c][l] = real ? p.x : nan;
                    b.corner[3 * c + 1][l] = real ? p.y : nan;
                    b.corner[3 * c + 2][l] = real ? p.z : nan;
                }
            }
            return ~static_cast<std::int32_t>(k);
        };
        // a node over `from`'s subtree: its children are the subtrees left
        // by opening the largest box with more than a leaf's triangles, for
        // as long as there is room
        const auto make = [&](auto&& self, std::int32_t from) -> std::int32_t {
            std::int32_t kids[width] = {from};
            int k = 1;
            for (;;) {
                int open = -1;
                float most = 0;
                for (int i = 0; i < k; ++i) {
                    if (size(kids[i]) <= width) continue;
                    const float a = area(kids[i]);
                    if (open < 0 || a > most) {
                        open = i;
                        most = a;
                    }
                }
                if (open < 0) break;
                const std::int32_t first = nodes_[kids[open]].first;
                kids[open] = first;
                kids[k++] = first + 1;
                if (k == width) break;
            }
            const auto at = static_cast<std::int32_t>(w.nodes.size());
            w.nodes.emplace_back();
            std::int32_t refs[width];
            for (int i = 0; i < k; ++i)
                refs[i] = size(kids[i]) <= width ? leaf(kids[i]) : self(self, kids[i]);
            Wide::Node& n = w.nodes[static_cast<std::size_t>(at)];
            for (int i = 0; i < width; ++i) {
                const BvhNode* b = i < k ? &nodes_[kids[i]] : nullptr;
                for (int a = 0; a < 3; ++a) {
                    n.box[a][i] = b ? b->lo[a] : inf;
                    n.box[3 + a][i] = b ? b->hi[a] : -inf;
                }
                n.child[i] = i < k ? refs[i] : 0;
            }
            return at;
        };
        // every leaf of the binary tree makes a block (its nodes with more
        // triangles than a block holds are never leaves), and every node
        // opens at least one of the binary tree's inner nodes
        const std::size_t leaves = (node_count_ + 1) / 2;
        w.nodes.reserve(leaves + 1);
        large_pages(w.nodes.data(), w.nodes.capacity() * sizeof(Wide::Node));
        w.blocks.reserve(leaves + 1);
        large_pages(w.blocks.data(), w.blocks.capacity() * sizeof(Wide::Block));
        make(make, 0);
    });
    return *lazy_->wide;
}

#ifdef __AVX__
// One ray on its way down the wide tree, a step at a time, so that several
// rays can take turns: while one waits for the node it fetched next, the
// others work.  Each step meets the eight boxes of a node at once, as
// Ray::meets does one (along an axis the direction has no part of, the
// slab's t is infinite, or NaN on its planes, which the min and max below
// pass over: inside the slab or on its planes is no limit), or leaves the
// triangles of a block that the ray's line may cross to the exact test.
struct Bvh::Walk {
    struct Entry {
        std::int32_t ref;
        float near;
    };
    Ray ray;
    float far;
    RayHit best;
    std::size_t index;
    std::int32_t ref = 0;
    int top = 0;
    Entry stack[8 * 64];

    Walk(const double* origin, const double* direction, float max_t, std::size_t r)
        : ray(origin, direction), far(max_t), best{inf, -1, 0.0f, 0.0f}, index(r) {}

    static void fetch(const Wide& w, std::int32_t ref) {
        const char* at = ref >= 0 ? reinterpret_cast<const char*>(&w.nodes[std::size_t(ref)])
                                  : reinterpret_cast<const char*>(&w.blocks[std::size_t(~ref)]);
        const int lines = ref >= 0 ? int(sizeof(Wide::Node) / 64) : int(sizeof(Wide::Block) / 64);
        for (int i = 0; i < lines; ++i) _mm_prefetch(at + 64 * i, _MM_HINT_T0);
    }

    // Works on `ref` and fetches the next; false when the ray is done.
    bool step(const Wide& w) {
        if (ref >= 0 ? node(w) : (block(w), false)) {
            fetch(w, ref);
            return true;
        }
        while (top > 0) {
            const Entry& e = stack[--top];
            if (e.near <= far) {
                ref = e.ref;
                fetch(w, ref);
                return true;
            }
        }
        return false;
    }

    // Goes on to the nearest child the ray meets, the others onto the
    // stack, farthest first; false when it meets none.
    bool node(const Wide& w) {
        const Wide::Node& n = w.nodes[static_cast<std::size_t>(ref)];
        __m256 t0 = _mm256_setzero_ps(), t1 = _mm256_set1_ps(far);
        for (int a = 0; a < 3; ++a) {
            const bool up = ray.slab[a] >= 0;
            const __m256 inv = _mm256_set1_ps(ray.slab[a]);
            const __m256 near_box = _mm256_load_ps(n.box[up ? a : 3 + a]),
                         far_box = _mm256_load_ps(n.box[up ? 3 + a : a]);
            const __m256 o = _mm256_set1_ps(ray.o[a]);
            const __m256 lo = _mm256_mul_ps(_mm256_sub_ps(near_box, o), inv);
            const __m256 hi = _mm256_mul_ps(_mm256_sub_ps(far_box, o), inv);
            t0 = _mm256_max_ps(lo, t0);  // (a NaN in the first operand gives the second)
            t1 = _mm256_min_ps(hi, t1);
        }
        unsigned mask = static_cast<unsigned>(_mm256_movemask_ps(
            _mm256_cmp_ps(t0, _mm256_mul_ps(t1, _mm256_set1_ps(1.0000004f)), _CMP_LE_OQ)));
        if (mask == 0) return false;
        if ((mask & (mask - 1)) == 0) {
            ref = n.child[__builtin_ctz(mask)];
            return true;
        }
        alignas(32) float near[8];
        _mm256_store_ps(near, t0);
        Entry met[8];
        int m = 0;
        for (; mask; mask &= mask - 1) {
            const int i = __builtin_ctz(mask);
            const Entry e{n.child[i], near[i]};
            int j = m++;
            for (; j > 0 && met[j - 1].near < e.near; --j) met[j] = met[j - 1];
            met[j] = e;
        }
        for (int i = 0; i + 1 < m; ++i) stack[top++] = met[i];
        ref = met[m - 1].ref;
        return true;
    }

    void block(const Wide& w) {
        const Wide::Block& b = w.blocks[static_cast<std::size_t>(~ref)];
        const auto row = [&](int r) { return _mm256_load_ps(b.corner[r]); };
        const __m256 ox = _mm256_set1_ps(ray.o[ray.kx]), oy = _mm256_set1_ps(ray.o[ray.ky]),
                     oz = _mm256_set1_ps(ray.o[ray.kz]);
        const __m256 sx = _mm256_set1_ps(ray.sx), sy = _mm256_set1_ps(ray.sy);
        // the corners relative to the origin, sheared as Ray::crosses does
        const auto sheared = [&](int c, __m256& x, __m256& y) {
            const __m256 z = _mm256_sub_ps(row(3 * c + ray.kz), oz);
            x = _mm256_sub_ps(_mm256_sub_ps(row(3 * c + ray.kx), ox), _mm256_mul_ps(sx, z));
            y = _mm256_sub_ps(_mm256_sub_ps(row(3 * c + ray.ky), oy), _mm256_mul_ps(sy, z));
        };
        __m256 ax, ay, bx, by, cx, cy;
        sheared(0, ax, ay);
        sheared(1, bx, by);
        sheared(2, cx, cy);
        const __m256 ea = _mm256_sub_ps(_mm256_mul_ps(bx, cy), _mm256_mul_ps(by, cx));
        const __m256 eb = _mm256_sub_ps(_mm256_mul_ps(cx, ay), _mm256_mul_ps(cy, ax));
        const __m256 ec = _mm256_sub_ps(_mm256_mul_ps(ax, by), _mm256_mul_ps(ay, bx));
        // lanes whose three edges are all of one sign, or where one is zero
        // and only the exact test can tell
        const __m256 zero = _mm256_setzero_ps();
        const __m256 pos = _mm256_and_ps(
            _mm256_and_ps(_mm256_cmp_ps(ea, zero, _CMP_GE_OQ), _mm256_cmp_ps(eb, zero, _CMP_GE_OQ)),
            _mm256_cmp_ps(ec, zero, _CMP_GE_OQ));
        const __m256 neg = _mm256_and_ps(
            _mm256_and_ps(_mm256_cmp_ps(ea, zero, _CMP_LE_OQ), _mm256_cmp_ps(eb, zero, _CMP_LE_OQ)),
            _mm256_cmp_ps(ec, zero, _CMP_LE_OQ));
        for (unsigned mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_or_ps(pos, neg)));
             mask; mask &= mask - 1) {
            const int l = __builtin_ctz(mask);
            const auto corner = [&](int c) {
                return Vector3f{b.corner[3 * c][l], b.corner[3 * c + 1][l], b.corner[3 * c + 2][l]};
            };
            float t, u, v;
            if (ray.crosses(corner(0), corner(1), corner(2), t, u, v) && t >= 0.0f && t <= far) {
                far = t;
                best = {t, b.triangle[l], u, v};
            }
        }
    }
};

// Rays [b, e) taking turns on the wide tree, `lanes` of them at a time,
// their hits written to out[0, e - b).
void Bvh::walk(const Wide& w, const double* origins, const double* directions, std::size_t b,
               std::size_t e, float max_t, RayHit* out) const {
    constexpr int lanes = 8;
    std::vector<Walk> walks;
    walks.reserve(lanes);
    std::size_t next = b;
    double unit[3];
    // on to the next ray that can hit (the others hit nothing)
    const auto advance = [&] {
        for (; next < e; ++next) {
            if (unit_direction(origins + 3 * next, directions + 3 * next, unit)) return true;
            out[next - b] = no_direction;
        }
        return false;
    };
    while (walks.size() < lanes && advance()) {
        walks.emplace_back(origins + 3 * next, unit, max_t, next);
        ++next;
    }
    while (!walks.empty()) {
        for (std::size_t i = 0; i < walks.size();) {
            Walk& k = walks[i];
            if (k.step(w)) {
                ++i;
                continue;
            }
            out[k.index - b] = k.best;
            // the caller reads the triangle hit next
            if (k.best.triangle >= 0)
                _mm_prefetch(&triangles_[std::size_t(k.best.triangle)], _MM_HINT_T0);
            if (advance()) {
                k.~Walk();
                new (&k) Walk(origins + 3 * next, unit, max_t, next);
                ++next;
                ++i;
            } else {
                if (i + 1 < walks.size()) std::swap(k, walks.back());
                walks.pop_back();
            }
        }
    }
}
#endif

void Bvh::first_hits(const double* origins, const double* directions, std::size_t count,
                     double max_t, const HitsDone& done) const {
    const float far =
        max_t >= double(std::numeric_limits<float>::max()) ? inf : static_cast<float>(max_t);
    constexpr std::size_t block = 1024;
#ifdef __AVX__
    if (!triangles_.empty()) {
        const Wide& w = wide();
        in_blocks(count, block, [&](std::size_t b, std::size_t e) {
            RayHit hits[block];
            walk(w, origins, directions, b, e, far, hits);
            done(b, e, hits);
        });
        return;
    }
#endif
    in_blocks(count, block, [&](std::size_t b, std::size_t e) {
        RayHit hits[block];
        for (std::size_t r = b; r < e; ++r) {
            double unit[3];
            if (unit_direction(origins + 3 * r, directions + 3 * r, unit))
                trace(Ray(origins + 3 * r, unit), far, hits[r - b]);
            else
                hits[r - b] = no_direction;
        }
        done(b, e, hits);
    });
}

void Bvh::all_hits(const double* origins, const double* directions, std::size_t count,
                   std::vector<std::int64_t>& rays, std::vector<RayHit>& hits) const {
    constexpr std::size_t block = 1024;
    const std::size_t blocks = (count + block - 1) / block;
    std::vector<std::vector<std::int64_t>> block_rays(blocks);
    std::vector<std::vector<RayHit>> block_hits(blocks);
    in_blocks(count, block, [&](std::size_t b, std::size_t e) {
        std::vector<std::int64_t>& br = block_rays[b / block];
        std::vector<RayHit>& bh = block_hits[b / block];
        for (std::size_t r = b; r < e; ++r) {
            const std::size_t start = bh.size();
            trace_all(Ray(origins + 3 * r, directions + 3 * r), inf, [&](const RayHit& h) {
                if (h.t >= 0.0f) bh.push_back(h);
            });
            std::sort(bh.begin() + static_cast<std::ptrdiff_t>(start), bh.end(),
                      [](const RayHit& x, const RayHit& y) {
                          return x.t < y.t || (x.t == y.t && x.triangle < y.triangle);
                      });
            br.resize(bh.size(), static_cast<std::int64_t>(r));
        }
    });
    std::size_t total = 0;
    for (const auto& bh : block_hits) total += bh.size();
    rays.reserve(rays.size() + total);
    hits.reserve(hits.size() + total);
    for (std::size_t i = 0; i < blocks; ++i) {
        rays.insert(rays.end(), block_rays[i].begin(), block_rays[i].end());
        hits.insert(hits.end(), block_hits[i].begin(), block_hits[i].end());
    }
}

// The number of crossings at 0 < t < max_t, modulo 2.
std::uint8_t Bvh::ray_parity(const double origin[3], const double direction[3],
                             double max_t) const {
    const float far =
        max_t >= double(std::numeric_limits<float>::max()) ? inf : static_cast<float>(max_t);
    std::uint8_t odd = 0;
    trace_all(Ray(origin, direction), far,
              [&](const RayHit& h) { odd ^= static_cast<std::uint8_t>(h.t > 0.0f && h.t < far); });
    return odd;
}

void Bvh::parity(const double* points, std::size_t count, const double direction[3],
                 std::uint8_t* out) const {
    in_blocks(count, 1024, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) out[r] = ray_parity(points + 3 * r, direction, inf);
    });
}

namespace {

inline float dot(const float a[3], const float b[3]) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// The closest point of triangle abc to p, as the weights (u, v) of b and c
// (after Ericson's Real-Time Collision Detection, 5.1.5).
void closest_on_triangle(const float p[3], const float* pa, const float* pb, const float* pc,
                         float& u, float& v) {
    const float ab[3] = {pb[0] - pa[0], pb[1] - pa[1], pb[2] - pa[2]};
    const float ac[3] = {pc[0] - pa[0], pc[1] - pa[1], pc[2] - pa[2]};
    const float ap[3] = {p[0] - pa[0], p[1] - pa[1], p[2] - pa[2]};
    const float d1 = dot(ab, ap), d2 = dot(ac, ap);
    if (d1 <= 0 && d2 <= 0) {
        u = v = 0;
        return;
    }
    const float bp[3] = {p[0] - pb[0], p[1] - pb[1], p[2] - pb[2]};
    const float d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0 && d4 <= d3) {
        u = 1;
        v = 0;
        return;
    }
    const float vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0) {
        u = d1 / (d1 - d3);
        v = 0;
        return;
    }
    const float cp[3] = {p[0] - pc[0], p[1] - pc[1], p[2] - pc[2]};
    const float d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0 && d5 <= d6) {
        u = 0;
        v = 1;
        return;
    }
    const float vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) {
        u = 0;
        v = d2 / (d2 - d6);
        return;
    }
    const float va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
        v = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        u = 1 - v;
        return;
    }
    const float denom = 1.0f / (va + vb + vc);
    u = vb * denom;
    v = vc * denom;
    if (u >= 0 && v >= 0 && u + v <= 1) return;
    // Rounding put a point on an edge just outside (or the triangle has no
    // area): the nearest point of the three edges, which for such a point is
    // where it lies.  Snapping to a corner instead could answer a point on an
    // edge with a corner far along it.
    float best = inf;
    const auto edge = [&](const float* from, const float* to, float& t) {
        const float e[3] = {to[0] - from[0], to[1] - from[1], to[2] - from[2]};
        const float w[3] = {p[0] - from[0], p[1] - from[1], p[2] - from[2]};
        const float length2 = dot(e, e);
        t = length2 > 0 ? std::clamp(dot(w, e) / length2, 0.0f, 1.0f) : 0.0f;
        const float d[3] = {w[0] - t * e[0], w[1] - t * e[1], w[2] - t * e[2]};
        return dot(d, d);
    };
    float t;
    if (const float d = edge(pa, pb, t); d < best) {
        best = d;
        u = t;
        v = 0;
    }
    if (const float d = edge(pa, pc, t); d < best) {
        best = d;
        u = 0;
        v = t;
    }
    if (const float d = edge(pb, pc, t); d < best) {
        u = 1 - t;
        v = t;
    }
}

inline float box_distance2(const BvhNode& n, const float p[3]) {
    float d2 = 0;
    for (int a = 0; a < 3; ++a) {
        const float below = n.lo[a] - p[a], above = p[a] - n.hi[a];
        const float out = below > above ? below : above;
        const float d = out > 0.0f ? out : 0.0f;
        d2 += d * d;
    }
    return d2;
}

}  // namespace

namespace {

constexpr std::int32_t block_size = 16;

// Squared distances from p to eight triangles of a block (lanes of the
// block's rows), each lane branch-free as the least of the distances to
// the three edges and, when p lies over the triangle, to its plane.
#ifdef __AVX__
inline __m256 block_distance2(const float* block, const float p[3]) {
    const auto at = [&](int k) { return _mm256_loadu_ps(block + block_size * k); };  // 8 lanes
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
    const __m256 px = _mm256_set1_ps(p[0]), py = _mm256_set1_ps(p[1]), pz = _mm256_set1_ps(p[2]);
    const __m256 ax = at(0), ay = at(1), az = at(2), bx = at(3), by = at(4), bz = at(5);
    const __m256 cx = at(6), cy = at(7), cz = at(8);
    const auto dot = [](__m256 x0, __m256 y0, __m256 z0, __m256 x1, __m256 y1, __m256 z1) {
        return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(x0, x1), _mm256_mul_ps(y0, y1)),
                             _mm256_mul_ps(z0, z1));
    };
    // from the edge's start o along e, the point nearest p
    const auto edge = [&](__m256 ox, __m256 oy, __m256 oz, __m256 ex, __m256 ey, __m256 ez) {
        const __m256 wx = _mm256_sub_ps(px, ox), wy = _mm256_sub_ps(py, oy),
                     wz = _mm256_sub_ps(pz, oz);
        __m256 t = _mm256_div_ps(dot(wx, wy, wz, ex, ey, ez), dot(ex, ey, ez, ex, ey, ez));
        t = _mm256_min_ps(_mm256_max_ps(t, zero), one);  // a NaN becomes 0
        const __m256 dx = _mm256_sub_ps(wx, _mm256_mul_ps(t, ex)),
                     dy = _mm256_sub_ps(wy, _mm256_mul_ps(t, ey)),
                     dz = _mm256_sub_ps(wz, _mm256_mul_ps(t, ez));
        return dot(dx, dy, dz, dx, dy, dz);
    };
    const __m256 abx = _mm256_sub_ps(bx, ax), aby = _mm256_sub_ps(by, ay),
                 abz = _mm256_sub_ps(bz, az);
    const __m256 acx = _mm256_sub_ps(cx, ax), acy = _mm256_sub_ps(cy, ay),
                 acz = _mm256_sub_ps(cz, az);
    __m256 d = _mm256_min_ps(edge(ax, ay, az, abx, aby, abz), edge(ax, ay, az, acx, acy, acz));
    d = _mm256_min_ps(
        d, edge(bx, by, bz, _mm256_sub_ps(cx, bx), _mm256_sub_ps(cy, by), _mm256_sub_ps(cz, bz)));
    const __m256 apx = _mm256_sub_ps(px, ax), apy = _mm256_sub_ps(py, ay),
                 apz = _mm256_sub_ps(pz, az);
    const __m256 d00 = dot(abx, aby, abz, abx, aby, abz), d01 = dot(abx, aby, abz, acx, acy, acz),
                 d11 = dot(acx, acy, acz, acx, acy, acz), d20 = dot(apx, apy, apz, abx, aby, abz),
                 d21 = dot(apx, apy, apz, acx, acy, acz);
    const __m256 denom = _mm256_sub_ps(_mm256_mul_ps(d00, d11), _mm256_mul_ps(d01, d01));
    const __m256 v = _mm256_sub_ps(_mm256_mul_ps(d11, d20), _mm256_mul_ps(d01, d21));
    const __m256 w = _mm256_sub_ps(_mm256_mul_ps(d00, d21), _mm256_mul_ps(d01, d20));
    const __m256 over = _mm256_and_ps(
        _mm256_and_ps(_mm256_cmp_ps(v, zero, _CMP_GE_OQ), _mm256_cmp_ps(w, zero, _CMP_GE_OQ)),
        _mm256_and_ps(_mm256_cmp_ps(_mm256_add_ps(v, w), denom, _CMP_LE_OQ),
                      _mm256_cmp_ps(denom, zero, _CMP_GT_OQ)));
    const __m256 nx = _mm256_sub_ps(_mm256_mul_ps(aby, acz), _mm256_mul_ps(abz, acy)),
                 ny = _mm256_sub_ps(_mm256_mul_ps(abz, acx), _mm256_mul_ps(abx, acz)),
                 nz = _mm256_sub_ps(_mm256_mul_ps(abx, acy), _mm256_mul_ps(aby, acx));
    const __m256 h = dot(apx, apy, apz, nx, ny, nz);
    const __m256 plane = _mm256_div_ps(_mm256_mul_ps(h, h), dot(nx, ny, nz, nx, ny, nz));
    return _mm256_blendv_ps(d, _mm256_min_ps(d, plane), over);
}
#endif

}  // namespace

void Bvh::spans(std::vector<std::int32_t>& begin, std::vector<std::int32_t>& end) const {
    sized(begin, node_count_ ? 2 * triangles_.size() + 3 : 0);
    sized(end, begin.size());
    const auto span = [&](auto&& self, std::int32_t at) -> void {
        const BvhNode& n = nodes_[at];
        if (n.count > 0) {
            begin[at] = n.first;
            end[at] = n.first + n.count;
            return;
        }
        self(self, n.first);
        self(self, n.first + 1);
        begin[at] = begin[n.first];
        end[at] = end[n.first + 1];
    };
    if (node_count_) span(span, 0);
}

const Bvh::Near& Bvh::near() const {
    std::call_once(lazy_->near_made, [&] {
        Near& nr = lazy_->near;
        std::vector<std::int32_t> begin, end;
        spans(begin, end);
        const auto make = [&](auto&& self, std::int32_t from, std::size_t at) -> void {
            const BvhNode& n = nodes_[from];
            BvhNode& out = nr.nodes[at];
            out = n;
            if (end[from] - begin[from] <= block_size) {
                out.first = static_cast<std::int32_t>(nr.first.size());
                out.count = end[from] - begin[from];
                nr.first.push_back(begin[from]);
                return;
            }
            const std::size_t child = nr.nodes.size();
            nr.nodes.resize(child + 2);
            nr.nodes[at].first = static_cast<std::int32_t>(child);
            self(self, n.first, child);
            self(self, n.first + 1, child + 1);
        };
        nr.nodes.reserve(triangles_.size() / 2 + 3);
        nr.nodes.resize(1);
        make(make, 0, 0);
        // the blocks: lanes beyond a leaf's triangles repeat its last
        const std::size_t blocks = nr.first.size();
        sized(nr.blocks, blocks * 9 * block_size);
        in_blocks(blocks, 1 << 14, [&](std::size_t b, std::size_t e) {
            for (std::size_t k = b; k < e; ++k) {
                const std::int32_t last =
                    (k + 1 < blocks ? nr.first[k + 1]
                                    : static_cast<std::int32_t>(triangles_.size())) -
                    1;
                float* out = nr.blocks.data() + k * 9 * block_size;
                for (std::int32_t l = 0; l < block_size; ++l) {
                    const BvhTriangle& tri = triangles_[std::min(nr.first[k] + l, last)];
                    for (int c = 0; c < 3; ++c) {
                        const Vector3f& p = points_[tri.corner[c]];
                        out[(3 * c) * block_size + l] = p.x;
                        out[(3 * c + 1) * block_size + l] = p.y;
                        out[(3 * c + 2) * block_size + l] = p.z;
                    }
                }
            }
        });
    });
    return lazy_->near;
}

// Depth first, the nearer child first, leaving out every box farther than
// the closest point found so far.
void Bvh::nearest(const Near& nr, const float p[3], ClosestPoint& best) const {
    float best2 = inf;
    best.triangle = -1;
    struct Entry {
        std::int32_t node;
        float d2;
    } stack[128];
    int top = 0;
    std::int32_t at = 0;
    const BvhNode* nodes = nr.nodes.data();
    for (;;) {
        const BvhNode& n = nodes[at];
        if (n.count > 0) {
            const float* block = nr.blocks.data() + std::size_t(n.first) * 9 * block_size;
            const auto exact = [&](int l) {
                const float a[3] = {block[l], block[block_size + l], block[2 * block_size + l]};
                const float b[3] = {block[3 * block_size + l], block[4 * block_size + l],
                                    block[5 * block_size + l]};
                const float c[3] = {block[6 * block_size + l], block[7 * block_size + l],
                                    block[8 * block_size + l]};
                float u, v;
                closest_on_triangle(p, a, b, c, u, v);
                const float w = 1 - u - v;
                const float q[3] = {w * a[0] + u * b[0] + v * c[0], w * a[1] + u * b[1] + v * c[1],
                                    w * a[2] + u * b[2] + v * c[2]};
                const float e[3] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]};
                const float d2 = dot(e, e);
                if (d2 < best2 || best.triangle < 0) {
                    best2 = d2;
                    best = {{q[0], q[1], q[2]}, 0.0f, nr.first[n.first] + l, u, v};
                }
            };
#ifdef __AVX__
            // the block's nearest triangle, worked out exactly when it may
            // be nearer than the best so far (lanes past the leaf's
            // triangles repeat its last, so the first lane of the least is
            // one of them)
            const __m256 d = block_distance2(block, p);
            const __m256 d8 = n.count > 8 ? block_distance2(block + 8, p) : d;
            __m256 m = _mm256_min_ps(d, d8);
            m = _mm256_min_ps(m, _mm256_permute2f128_ps(m, m, 1));
            m = _mm256_min_ps(m, _mm256_shuffle_ps(m, m, _MM_SHUFFLE(1, 0, 3, 2)));
            m = _mm256_min_ps(m, _mm256_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1)));
            if (_mm_cvtss_f32(_mm256_castps256_ps128(m)) <= best2 || best.triangle < 0) {
                const int low = _mm256_movemask_ps(_mm256_cmp_ps(d, m, _CMP_EQ_OQ));
                const int high = _mm256_movemask_ps(_mm256_cmp_ps(d8, m, _CMP_EQ_OQ));
                const int mask = low | high << 8;
                exact(mask ? __builtin_ctz(static_cast<unsigned>(mask)) : 0);
            }
#else
            for (int l = 0; l < n.count; ++l) exact(l);
#endif
        } else {
            const float d0 = box_distance2(nodes[n.first], p);
            const float d1 = box_distance2(nodes[n.first + 1], p);
            const bool swap = d1 < d0;
            const float near = swap ? d1 : d0, far = swap ? d0 : d1;
            if (near <= best2) {
                if (far <= best2) stack[top++] = {n.first + (swap ? 0 : 1), far};
                at = n.first + (swap ? 1 : 0);
                continue;
            }
        }
        for (;;) {
            if (top == 0) {
                best.distance = std::sqrt(best2);
                return;
            }
            const Entry e = stack[--top];
            if (e.d2 <= best2) {
                at = e.node;
                break;
            }
        }
    }
}

void Bvh::closest(const double* points, std::size_t count, ClosestPoint* out) const {
    if (triangles_.empty()) {
        for (std::size_t r = 0; r < count; ++r) out[r] = {{0, 0, 0}, inf, -1, 0, 0};
        return;
    }
    const Near& nr = near();
    coherent(nodes_[0], points, count, [&](std::size_t r) {
        const float p[3] = {static_cast<float>(points[3 * r]),
                            static_cast<float>(points[3 * r + 1]),
                            static_cast<float>(points[3 * r + 2])};
        nearest(nr, p, out[r]);
    });
}

// A grid of cubic cells over the box of the surface with two cells to
// spare on every side.  A cell the surface may meet (one that the box of a
// triangle, grown by a hundredth of a cell, overlaps) is marked; the other
// cells fall into stretches of face-neighbours that the surface stays clear
// of, in which every point has the same parity, found once from the first
// cell's centre.  Each marked cell links to a clear cell nearby (the first
// one reached from it across faces).
struct Bvh::SideGrid {
    static constexpr std::uint8_t marked = 2, unknown = 3;
    double base[3] = {0, 0, 0};
    double size = 0;  // a cell's edge
    std::int64_t n[3] = {0, 0, 0};
    std::vector<std::uint8_t> side;  // each cell's parity, or `marked`
    std::vector<std::int32_t> link;  // a marked cell's clear cell, or -1
    bool usable = false;

    std::int64_t cell(std::int64_t i, std::int64_t j, std::int64_t k) const {
        return (k * n[1] + j) * n[0] + i;
    }
    void centre(std::int64_t c, double out[3]) const {
        const std::int64_t ijk[3] = {c % n[0], (c / n[0]) % n[1], c / (n[0] * n[1])};
        for (int a = 0; a < 3; ++a) out[a] = base[a] + (double(ijk[a]) + 0.5) * size;
    }
};

namespace {

// A direction that no mesh built on a grid lies along.
constexpr double skew_direction[3] = {0.5773502691896258 + 0.0131, 0.5773502691896258 - 0.0071,
                                      0.5773502691896258 + 0.0037};

}  // namespace

const Bvh::SideGrid& Bvh::grid() const {
    std::call_once(lazy_->grid_made, [&] {
        lazy_->grid = std::make_unique<SideGrid>();
        SideGrid& g = *lazy_->grid;
        if (triangles_.empty()) return;
        const BvhNode& root = nodes_[0];
        double lo[3], extent[3], largest = 0;
        for (int a = 0; a < 3; ++a) {
            lo[a] = root.lo[a];
            extent[a] = double(root.hi[a]) - double(root.lo[a]);
            if (!std::isfinite(lo[a]) || !std::isfinite(extent[a])) return;
            largest = std::max(largest, extent[a]);
        }
        if (!(largest > 0)) return;
        // about as many cells as triangles, at most 1024 along an axis
        const double cells = double(std::clamp<std::size_t>(triangles_.size(), 4096, 1 << 22));
        const double volume = std::max(extent[0], largest * 1e-3) *
                              std::max(extent[1], largest * 1e-3) *
                              std::max(extent[2], largest * 1e-3);
        g.size = std::max(std::cbrt(volume / cells), largest / 1000);
        for (int a = 0; a < 3; ++a) {
            g.n[a] = static_cast<std::int64_t>(std::ceil(extent[a] / g.size)) + 4;
            g.base[a] = lo[a] - (double(g.n[a]) * g.size - extent[a]) / 2;
        }
        const std::int64_t total = g.n[0] * g.n[1] * g.n[2];
        sized(g.side, static_cast<std::size_t>(total));
        std::fill(g.side.begin(), g.side.end(), SideGrid::unknown);

        // the cells the surface may meet
        const double inv = 1.0 / g.size;
        for (const BvhTriangle& tri : triangles_) {
            const Vector3f &p0 = points_[tri.corner[0]], &p1 = points_[tri.corner[1]],
                           &p2 = points_[tri.corner[2]];
            const float v[9] = {p0.x, p0.y, p0.z, p1.x, p1.y, p1.z, p2.x, p2.y, p2.z};
            std::int64_t from[3], to[3];
            bool finite = true;
            for (int a = 0; a < 3; ++a) {
                const double l = std::min({v[a], v[3 + a], v[6 + a]});
                const double h = std::max({v[a], v[3 + a], v[6 + a]});
                finite = finite && std::isfinite(l) && std::isfinite(h);
                if (!finite) break;
                from[a] = std::max<std::int64_t>(
                    0, static_cast<std::int64_t>(std::floor((l - g.base[a]) * inv - 0.01)));
                to[a] = std::min<std::int64_t>(
                    g.n[a] - 1,
                    static_cast<std::int64_t>(std::floor((h - g.base[a]) * inv + 0.01)));
            }
            if (!finite) continue;  // crossed by no ray
            for (std::int64_t k = from[2]; k <= to[2]; ++k)
                for (std::int64_t j = from[1]; j <= to[1]; ++j)
                    for (std::int64_t i = from[0]; i <= to[0]; ++i)
                        g.side[static_cast<std::size_t>(g.cell(i, j, k))] = SideGrid::marked;
        }

        // the stretches of clear cells, each with the parity of its first
        const std::int64_t step[3] = {1, g.n[0], g.n[0] * g.n[1]};
        auto neighbours = [&](std::int64_t at, auto&& visit) {
            const std::int64_t ijk[3] = {at % g.n[0], (at / g.n[0]) % g.n[1],
                                         at / (g.n[0] * g.n[1])};
            for (int a = 0; a < 3; ++a) {
                if (ijk[a] > 0) visit(at - step[a]);
                if (ijk[a] + 1 < g.n[a]) visit(at + step[a]);
            }
        };
        std::vector<std::int32_t> queue;
        for (std::int64_t start = 0; start < total; ++start) {
            if (g.side[static_cast<std::size_t>(start)] != SideGrid::unknown) continue;
            double o[3];
            g.centre(start, o);
            const std::uint8_t parity = ray_parity(o, skew_direction, inf);
            queue.assign(1, static_cast<std::int32_t>(start));
            g.side[static_cast<std::size_t>(start)] = parity;
            for (std::size_t q = 0; q < queue.size(); ++q)
                neighbours(queue[q], [&](std::int64_t m) {
                    std::uint8_t& s = g.side[static_cast<std::size_t>(m)];
                    if (s == SideGrid::unknown) {
                        s = parity;
                        queue.push_back(static_cast<std::int32_t>(m));
                    }
                });
        }

        // each marked cell's clear cell, spreading from the marked cells
        // next to clear ones
        sized(g.link, static_cast<std::size_t>(total));
        std::fill(g.link.begin(), g.link.end(), -1);
        queue.clear();
        for (std::int64_t at = 0; at < total; ++at) {
            if (g.side[static_cast<std::size_t>(at)] != SideGrid::marked) continue;
            neighbours(at, [&](std::int64_t m) {
                std::int32_t& l = g.link[static_cast<std::size_t>(at)];
                if (l < 0 && g.side[static_cast<std::size_t>(m)] != SideGrid::marked) {
                    l = static_cast<std::int32_t>(m);
                    queue.push_back(static_cast<std::int32_t>(at));
                }
            });
        }
        for (std::size_t q = 0; q < queue.size(); ++q) {
            const std::int32_t from = g.link[static_cast<std::size_t>(queue[q])];
            neighbours(queue[q], [&](std::int64_t m) {
                std::int32_t& l = g.link[static_cast<std::size_t>(m)];
                if (l < 0 && g.side[static_cast<std::size_t>(m)] == SideGrid::marked) {
                    l = from;
                    queue.push_back(static_cast<std::int32_t>(m));
                }
            });
        }
        g.usable = true;
    });
    return *lazy_->grid;
}

void Bvh::inside(const double* points, std::size_t count, std::uint8_t* out) const {
    if (triangles_.empty()) {
        std::fill(out, out + count, std::uint8_t(0));
        return;
    }
    const SideGrid& g = grid();
    in_blocks(count, 1024, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) {
            const double* p = points + 3 * r;
            if (!g.usable) {
                out[r] = ray_parity(p, skew_direction, inf);
                continue;
            }
            std::int64_t ijk[3];
            bool within = true;
            for (int a = 0; a < 3; ++a) {
                const double x = std::floor((p[a] - g.base[a]) / g.size);
                within = within && x >= 0 && x < double(g.n[a]);
                ijk[a] = within ? static_cast<std::int64_t>(x) : 0;
            }
            if (!within) {  // beyond the grid, in the stretch around it all
                out[r] = g.side[0];
                continue;
            }
            const std::int64_t at = g.cell(ijk[0], ijk[1], ijk[2]);
            const std::uint8_t s = g.side[static_cast<std::size_t>(at)];
            if (s != SideGrid::marked) {
                out[r] = s;
                continue;
            }
            const std::int32_t clear = g.link[static_cast<std::size_t>(at)];
            if (clear < 0) {
                out[r] = ray_parity(p, skew_direction, inf);
                continue;
            }
            // the parity there, changed by every crossing on the way
            double to[3], d[3];
            g.centre(clear, to);
            for (int a = 0; a < 3; ++a) d[a] = to[a] - p[a];
            const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            for (double& x : d) x /= length;
            out[r] = g.side[static_cast<std::size_t>(clear)] ^ ray_parity(p, d, length);
        }
    });
}

Bvh::Lazy::Lazy() = default;
Bvh::Lazy::~Lazy() = default;

}  // namespace Quarvel::Core
