#include "quarvel/core/processing.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "quarvel/core/buffer.h"
#include "quarvel/core/side_by_side.h"
#include "quarvel/core/surface.h"
#include "quarvel/core/triangulate.h"

namespace Quarvel::Core {

namespace {

using Vector3d = Math::Vector3<double>;

// Each record's point as a number from 0, in the order of the points'
// first records; `count` is set to the number of points.
std::vector<std::int32_t> number_points(const std::vector<std::int32_t>& shadow,
                                        std::size_t& count) {
    std::vector<std::int32_t> id(shadow.size());
    count = 0;
    for (std::size_t r = 0; r < shadow.size(); ++r) {
        const auto root = static_cast<std::size_t>(shadow[r]);
        id[r] = root == r ? static_cast<std::int32_t>(count++) : id[root];
    }
    return id;
}

Vector3d newell_unit(const Mesh& mesh, const IndexList& list) {
    Vector3d n;
    const std::size_t k = list.size();
    for (std::size_t j = 0; j < k; ++j) {
        const Vector3f& a = mesh.vertices[list[j]].position;
        const Vector3f& b = mesh.vertices[list[(j + 1) % k]].position;
        n.x += (double(a.y) - b.y) * (double(a.z) + b.z);
        n.y += (double(a.z) - b.z) * (double(a.x) + b.x);
        n.z += (double(a.x) - b.x) * (double(a.y) + b.y);
    }
    const double len = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    return len > 0 ? Vector3d{n.x / len, n.y / len, n.z / len} : Vector3d{};
}

}  // namespace

std::size_t smooth(Mesh& mesh, const std::vector<std::int32_t>& shadow,
                   const SmoothOptions& options) {
    const std::size_t nr = mesh.vertices.size();
    std::size_t np = 0;
    const std::vector<std::int32_t> point = number_points(shadow, np);

    // Both directions of every face edge, with the face, gathered per point.
    const std::size_t nf = mesh.faces.size();
    std::vector<std::int64_t> start(np + 1, 0);
    for (const Face& f : mesh.faces) {
        const IndexList& list = f.indices;
        const std::size_t k = list.size();
        if (k < 3) continue;
        for (std::size_t j = 0; j < k; ++j) {
            const std::int32_t a = point[list[j]], b = point[list[(j + 1) % k]];
            if (a == b) continue;
            ++start[a + 1];
            ++start[b + 1];
        }
    }
    for (std::size_t p = 0; p < np; ++p) start[p + 1] += start[p];
    std::vector<std::pair<std::int32_t, std::int32_t>> half(static_cast<std::size_t>(start[np]));
    {
        std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
        for (std::size_t fi = 0; fi < nf; ++fi) {
            const IndexList& list = mesh.faces[fi].indices;
            const std::size_t k = list.size();
            if (k < 3) continue;
            for (std::size_t j = 0; j < k; ++j) {
                const std::int32_t a = point[list[j]], b = point[list[(j + 1) % k]];
                if (a == b) continue;
                half[static_cast<std::size_t>(fill[a]++)] = {b, static_cast<std::int32_t>(fi)};
                half[static_cast<std::size_t>(fill[b]++)] = {a, static_cast<std::int32_t>(fi)};
            }
        }
    }

    // Per point its distinct neighbours; a point whose edges are not each
    // between two faces (or are sharper than the crease angle) is pinned.
    std::vector<Vector3d> face_normal;
    const bool creases = options.crease_degrees >= 0;
    if (creases) {
        face_normal.resize(nf);
        for (std::size_t fi = 0; fi < nf; ++fi)
            if (mesh.faces[fi].indices.size() >= 3)
                face_normal[fi] = newell_unit(mesh, mesh.faces[fi].indices);
    }
    const double crease_cos = std::cos(options.crease_degrees * 3.14159265358979323846 / 180.0);
    std::vector<std::int64_t> first(np + 1, 0);
    std::vector<std::int32_t> near;
    near.reserve(half.size() / 2 + 1);
    std::vector<std::uint8_t> pinned(np, 0);
    for (std::size_t p = 0; p < np; ++p) {
        auto b = half.begin() + start[p], e = half.begin() + start[p + 1];
        std::sort(b, e);
        if (b == e) pinned[p] = 1;  // on no face: nothing to move toward
        for (auto i = b; i != e;) {
            auto j = i + 1;
            while (j != e && j->first == i->first) ++j;
            const auto faces = j - i;
            if (faces != 2) {
                if (faces > 2 || options.pin_boundary) pinned[p] = 1;
            } else if (creases) {
                const Vector3d& u = face_normal[static_cast<std::size_t>(i->second)];
                const Vector3d& v = face_normal[static_cast<std::size_t>((i + 1)->second)];
                if (u.x * v.x + u.y * v.y + u.z * v.z < crease_cos) pinned[p] = 1;
            }
            near.push_back(i->first);
            i = j;
        }
        first[p + 1] = static_cast<std::int64_t>(near.size());
    }
    half = {};

    std::vector<Vector3f> at(np), next(np);
    for (std::size_t r = 0; r < nr; ++r)
        if (shadow[r] == static_cast<std::int32_t>(r)) at[point[r]] = mesh.vertices[r].position;
    const auto step = [&](float factor) {
        const auto run = [&](std::size_t lo, std::size_t hi) {
            for (std::size_t p = lo; p < hi; ++p) {
                const std::int64_t b = first[p], e = first[p + 1];
                if (pinned[p]) {
                    next[p] = at[p];
                    continue;
                }
                Vector3f sum;
                for (std::int64_t i = b; i < e; ++i) sum += at[near[static_cast<std::size_t>(i)]];
                const Vector3f mean = sum * (1.0f / static_cast<float>(e - b));
                next[p] = at[p] + (mean - at[p]) * factor;
            }
        };
        const std::size_t half_way = np / 2;
        side_by_side([&] { run(0, half_way); }, [&] { run(half_way, np); },
                     static_cast<std::int64_t>(near.size()) >= parallel_threshold);
        at.swap(next);
    };
    for (int it = 0; it < options.iterations; ++it) {
        step(static_cast<float>(options.lambda));
        if (options.taubin) step(static_cast<float>(options.mu));
    }
    for (std::size_t r = 0; r < nr; ++r) mesh.vertices[r].position = at[point[r]];
    recompute_normals(mesh, shadow);
    std::size_t moved = 0;
    for (std::size_t p = 0; p < np; ++p) moved += !pinned[p];
    return options.iterations > 0 ? moved : 0;
}

namespace {

// A quadric error, the sum of squared distances to planes, about a point
// of its own: y A y + 2 b y + c for y the offset from that point.  Near
// its point its terms are small, so floats keep what matters of them (about
// the origin, doubles would lose it in the sum); the work is in doubles.
struct Quadric {
    float a[10];  // A: xx xy xz yy yz zz, then b: x y z, then c

    // Left unset, so that a large array of them costs nothing to make.
    Quadric() {}
    static Quadric zero() {
        Quadric q;
        std::fill(q.a, q.a + 10, 0.0f);
        return q;
    }
};

struct Quadric64 {
    double xx, xy, xz, yy, yz, zz, bx, by, bz, c;

    explicit Quadric64(const Quadric& q)
        : xx(q.a[0]),
          xy(q.a[1]),
          xz(q.a[2]),
          yy(q.a[3]),
          yz(q.a[4]),
          zz(q.a[5]),
          bx(q.a[6]),
          by(q.a[7]),
          bz(q.a[8]),
          c(q.a[9]) {}
    Quadric to_float() const {
        Quadric q;
        const double v[10] = {xx, xy, xz, yy, yz, zz, bx, by, bz, c};
        for (int k = 0; k < 10; ++k) q.a[k] = static_cast<float>(v[k]);
        return q;
    }
    Quadric64& operator+=(const Quadric64& o) {
        xx += o.xx, xy += o.xy, xz += o.xz, yy += o.yy, yz += o.yz, zz += o.zz;
        bx += o.bx, by += o.by, bz += o.bz, c += o.c;
        return *this;
    }
    double error(const Vector3d& y) const {
        const double ax = xx * y.x + xy * y.y + xz * y.z, ay = xy * y.x + yy * y.y + yz * y.z,
                     az = xz * y.x + yz * y.y + zz * y.z;
        return y.x * (ax + 2 * bx) + y.y * (ay + 2 * by) + y.z * (az + 2 * bz) + c;
    }
    // The same quadric about the point at offset e.
    void shift(const Vector3d& e) {
        c = error(e);
        bx += xx * e.x + xy * e.y + xz * e.z;
        by += xy * e.x + yy * e.y + yz * e.z;
        bz += xz * e.x + yz * e.y + zz * e.z;
    }
    // The offset of least error, if the quadric pins one down well.
    bool minimum(Vector3d& out) const {
        const double c0 = yy * zz - yz * yz, c1 = xz * yz - xy * zz, c2 = xy * yz - xz * yy;
        const double det = xx * c0 + xy * c1 + xz * c2;
        const double scale = std::fabs(xx) + std::fabs(yy) + std::fabs(zz);
        if (!(std::fabs(det) > 1e-12 * scale * scale * scale)) return false;
        const double inv = -1.0 / det;
        const double c4 = xx * zz - xz * xz, c5 = xy * xz - xx * yz, c8 = xx * yy - xy * xy;
        out.x = (c0 * bx + c1 * by + c2 * bz) * inv;
        out.y = (c1 * bx + c4 * by + c5 * bz) * inv;
        out.z = (c2 * bx + c5 * by + c8 * bz) * inv;
        return std::isfinite(out.x) && std::isfinite(out.y) && std::isfinite(out.z);
    }
};

// Adds the plane through the quadric's own point with normal n, weighted
// by w: w n n^T to A.
inline void add_plane(Quadric& q, double nx, double ny, double nz, double w) {
    const double wx = w * nx, wy = w * ny, wz = w * nz;
    q.a[0] = static_cast<float>(q.a[0] + wx * nx), q.a[1] = static_cast<float>(q.a[1] + wx * ny);
    q.a[2] = static_cast<float>(q.a[2] + wx * nz), q.a[3] = static_cast<float>(q.a[3] + wy * ny);
    q.a[4] = static_cast<float>(q.a[4] + wy * nz), q.a[5] = static_cast<float>(q.a[5] + wz * nz);
}

inline Vector3d sub(const Vector3d& a, const Vector3d& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline Vector3d crossd(const Vector3d& a, const Vector3d& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double dotd(const Vector3d& a, const Vector3d& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// Quadric error decimation on a compact corner table: a triangle is its
// three points, its three edges' costs and the way it faced at first, 32
// bytes; a point is its position, its slice of the references to its
// triangles (each a triangle and the corner there) and its flags, 32 bytes.
// The large arrays get huge pages; collapses allocate nothing.
class Decimator {
public:
    Decimator(Mesh& mesh, const std::vector<std::int32_t>& shadow, const DecimateOptions& options)
        : mesh_(mesh), options_(options) {
        make_points(shadow);
        make_triangles();
        make_references();
        const bool parallel = static_cast<std::int64_t>(tris_.size()) >= parallel_threshold;
        const std::size_t half = split_points();
        side_by_side([&] { classify_points(0, half); }, [&] { classify_points(half, points_); },
                     parallel);
        const auto all = [](std::int32_t) { return true; };
        side_by_side([&] { refresh_costs(nullptr, 0, half, all); },
                     [&] { refresh_costs(nullptr, half, points_, all); }, parallel);
    }

    // Passes over the triangles with a threshold that grows each time: a
    // triangle whose cheapest edge costs less collapses it, unless a
    // collapse earlier in the pass merged a point into one of the edge's
    // ends.  That is close to cheapest first, with no queue to keep.
    DecimateResult run() {
        const double limit = options_.max_error >= 0 ? options_.max_error * unit_ : -1;
        Buffer<std::int32_t> live;  // the triangles left, but for some that died in the last pass
        live.reserve(alive_);
        for (std::size_t t = 0; t < tris_.size(); ++t)
            if (!tris_[t].dead) live.push_back(static_cast<std::int32_t>(t));
        int idle = 0;                 // passes in a row that collapsed nothing
        double boost = 1;             // how far the bar is raised past the cheapest edges
        std::vector<float> cheapest;  // a sample of the triangles' cheapest edges
        cheapest.reserve(std::size_t{1} << 18);
        for (int pass = 0; pass < 1000 && alive_ > options_.target_faces && idle < 8; ++pass) {
            double threshold = 1e-7 * std::pow(std::min(pass, 200) + 3.0, 6.0);
            if (limit >= 0) threshold = std::min(threshold, limit);
            // No higher than the cost of the cheapest edges that would
            // take away most of the triangles still to go (or three tenths
            // of those left, each edge being in two), judged on a sample:
            // big steps would collapse whatever is under the bar in the
            // order of the triangles, not the cheapest first.
            float bar = static_cast<float>(threshold);
            const std::size_t need = alive_ - options_.target_faces;
            const double most =
                std::min(0.9 * static_cast<double>(need), 0.6 * static_cast<double>(alive_)) *
                boost;
            if (most < static_cast<double>(alive_)) {
                cheapest.clear();
                const std::size_t stride = std::max<std::size_t>(1, live.size() / 65536);
                for (std::size_t k = 0; k < live.size(); k += stride) {
                    const Triangle& tri = tris_[static_cast<std::size_t>(live[k])];
                    if (!tri.dead)
                        cheapest.push_back(
                            std::min(tri.cost[0], std::min(tri.cost[1], tri.cost[2])));
                }
                const auto k = static_cast<std::size_t>(
                    most * static_cast<double>(cheapest.size()) / static_cast<double>(alive_));
                if (k < cheapest.size()) {
                    std::nth_element(cheapest.begin(),
                                     cheapest.begin() + static_cast<std::ptrdiff_t>(k),
                                     cheapest.end());
                    bar = std::min(bar, cheapest[k]);
                }
            }
            ++pass_;
            const std::size_t before = alive_;
            std::size_t kept = 0, i = 0;
            for (; i < live.size() && alive_ > options_.target_faces; ++i) {
                const Triangle& tri = tris_[static_cast<std::size_t>(live[i])];
                if (tri.dead) continue;
                if (std::min(tri.cost[0], std::min(tri.cost[1], tri.cost[2])) <= bar) {
                    for (int j = 0; j < 3; ++j)
                        if (tri.cost[j] <= bar &&
                            collapse(tri.point[j], tri.point[j == 2 ? 0 : j + 1]))
                            break;
                    if (tri.dead) continue;
                }
                live[kept++] = live[i];
            }
            for (; i < live.size(); ++i) live[kept++] = live[i];
            live.resize(kept);
            refresh_changed();
            // At the limit, a pass that collapsed nothing is the end.  (One
            // held under the cheapest edges' bar raises that bar instead.)
            idle = alive_ == before && bar >= static_cast<float>(threshold) ? idle + 1 : 0;
            // Collapses held back (turning triangles over, say) raise the bar.
            boost = (before - alive_) * 10 < need ? boost * 2 : 1.0;
            if (idle && limit >= 0 && threshold >= limit) break;
        }
        return finish();
    }

private:
    enum : std::uint8_t {
        locked = 1,    // never moves or goes
        several = 2,   // has several records: each triangle names which
        boundary = 4,  // on an edge of one triangle
    };

    struct Point {
        float x = 0, y = 0, z = 0;
        std::uint32_t count = 0;  // its references, dead triangles among them
        std::int64_t start = 0;   // where they begin in refs_
        std::uint32_t mark = 0;   // scratch of one collapse
        std::uint16_t pass = 0;   // the last pass that merged another point into it
        std::uint8_t flags = 0;
    };

    struct Triangle {
        std::int32_t point[3];
        float cost[3];           // edge j: corner j to corner j + 1
        std::int16_t facing[3];  // its unit normal before any collapse, in 1/32767
        std::uint8_t dead;

        Triangle() {}  // left unset: make_triangles sets every one
    };

    // A reference: a triangle, and its corner at the point referred from.
    static std::uint32_t ref(std::size_t t, int c) {
        return static_cast<std::uint32_t>(t << 2) | static_cast<std::uint32_t>(c);
    }
    static std::size_t tri_of(std::uint32_t r) { return r >> 2; }
    static int corner_of(std::uint32_t r) { return static_cast<int>(r & 3); }
    static int next(int c) { return c == 2 ? 0 : c + 1; }
    static int prev(int c) { return c == 0 ? 2 : c - 1; }

    static Vector3d at(const Point& p) { return {p.x, p.y, p.z}; }

    // Each record's point, numbered from 0 in the order of the points' first
    // records, and each point where its first record is.
    void make_points(const std::vector<std::int32_t>& shadow) {
        const std::size_t nr = mesh_.vertices.size();
        point_of_.resize(nr);
        pts_.reserve(nr);
        record_.reserve(nr);
        for (std::size_t r = 0; r < nr; ++r) {
            const auto root = static_cast<std::size_t>(shadow[r]);
            if (root == r) {
                point_of_[r] = static_cast<std::int32_t>(pts_.size());
                const Vector3f& v = mesh_.vertices[r].position;
                Point& p = pts_.emplace_back();
                p.x = v.x;
                p.y = v.y;
                p.z = v.z;
                record_.push_back(static_cast<std::int32_t>(r));
            } else {
                point_of_[r] = point_of_[root];
                pts_[static_cast<std::size_t>(point_of_[root])].flags = locked | several;
            }
        }
        points_ = pts_.size();
        quadric_.reserve(points_);
        quadric_.resize(points_, Quadric::zero());
    }

    // The faces as triangles, each with its first normal; each point's
    // quadric, the planes of its triangles weighted by their areas.  The
    // total area and the mean square edge set the unit of the errors.
    void make_triangles() {
        std::size_t count = 0;
        for (const Face& f : mesh_.faces) count += f.indices.size() >= 3 ? f.indices.size() - 2 : 0;
        if (count > (std::size_t{1} << 30))  // a reference holds a triangle in 30 bits
            throw std::length_error("decimate: too many triangles");
        tris_.resize(count);
        corner_.resize(3 * count);
        from_.resize(count);
        Triangulator splitter;
        const PositionTable table{&mesh_.vertices[0].position.x, sizeof(Vertex) / sizeof(float)};
        double area = 0, edges = 0;
        std::size_t t = 0;
        for (std::size_t f = 0; f < mesh_.faces.size(); ++f) {
            const IndexList& list = mesh_.faces[f].indices;
            const std::size_t k = list.size();
            if (k < 3) continue;
            std::int32_t* out = corner_.data() + 3 * t;
            if (k == 3)
                std::copy(list.begin(), list.end(), out);
            else
                splitter.split(table, list.data(), k, out);
            for (std::size_t e = t + k - 2; t < e; ++t, out += 3) {
                Triangle& tri = tris_[t];
                for (int j = 0; j < 3; ++j) tri.point[j] = point_of_[out[j]];
                from_[t] = static_cast<std::int32_t>(f);
                tri.cost[0] = tri.cost[1] = tri.cost[2] = std::numeric_limits<float>::infinity();
                tri.facing[0] = tri.facing[1] = tri.facing[2] = 0;
                const std::int32_t ia = tri.point[0], ib = tri.point[1], ic = tri.point[2];
                tri.dead =
                    ia == ib || ib == ic || ia == ic;  // no area to keep: gone from the start
                if (tri.dead) continue;
                ++alive_;
                const Vector3d a = at(pts_[static_cast<std::size_t>(ia)]),
                               b = at(pts_[static_cast<std::size_t>(ib)]),
                               c = at(pts_[static_cast<std::size_t>(ic)]);
                const Vector3d ab = sub(b, a), bc = sub(c, b), ca = sub(a, c);
                const Vector3d n = crossd(ab, sub(c, a));
                const double len = std::sqrt(dotd(n, n));
                area += 0.5 * len;
                edges += dotd(ab, ab) + dotd(bc, bc) + dotd(ca, ca);
                if (!(len > 0)) continue;
                const double s = 32767.0 / len;
                tri.facing[0] = static_cast<std::int16_t>(n.x * s);
                tri.facing[1] = static_cast<std::int16_t>(n.y * s);
                tri.facing[2] = static_cast<std::int16_t>(n.z * s);
                // The plane through it weighted by its area: n n^T / (2 |n|),
                // about each corner (which it passes through).
                const double w = 0.5 / len;
                add_plane(quadric_[static_cast<std::size_t>(ia)], n.x, n.y, n.z, w);
                add_plane(quadric_[static_cast<std::size_t>(ib)], n.x, n.y, n.z, w);
                add_plane(quadric_[static_cast<std::size_t>(ic)], n.x, n.y, n.z, w);
            }
        }
        // Errors in units of the mean triangle's area times its edges'
        // mean square, so that the thresholds suit a mesh of any size and
        // density: a collapse that moves the surface by a tenth of an edge
        // costs about a hundredth.
        const double n = static_cast<double>(std::max<std::size_t>(alive_, 1));
        scale_ = std::max(area / n * edges / (3 * n), 1e-300);
        unit_ = 1 / scale_;
    }

    void make_references() {
        for (const Triangle& tri : tris_)
            if (!tri.dead)
                for (int j = 0; j < 3; ++j) ++pts_[static_cast<std::size_t>(tri.point[j])].count;
        std::int64_t sum = 0;
        for (Point& p : pts_) {
            p.start = sum;
            sum += p.count;
            p.count = 0;
        }
        // Room for the collapses to add as many again before a compaction.
        refs_.reserve(2 * static_cast<std::size_t>(sum) + 1024);
        refs_.resize(static_cast<std::size_t>(sum));
        for (std::size_t t = 0; t < tris_.size(); ++t) {
            const Triangle& tri = tris_[t];
            if (tri.dead) continue;
            for (int j = 0; j < 3; ++j) {
                Point& p = pts_[static_cast<std::size_t>(tri.point[j])];
                refs_[static_cast<std::size_t>(p.start + p.count++)] = ref(t, j);
            }
        }
        refs_floor_ = refs_.size();
    }

    // The first point of the second half, so that both halves hold about
    // as many references.
    std::size_t split_points() const {
        const std::int64_t middle = static_cast<std::int64_t>(refs_.size()) / 2;
        std::size_t lo = 0, hi = points_;
        while (lo < hi) {
            const std::size_t mid = (lo + hi) / 2;
            if (pts_[mid].start < middle)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }

    // Per point of [lo, hi): the flags of its edges (boundary, shared by
    // more than two triangles) and, for a boundary that may move, planes
    // upright on it in its quadric.  Writes only its own points.
    void classify_points(std::size_t lo, std::size_t hi) {
        std::vector<std::int32_t> near;
        Buffer<std::uint64_t> seen(points_, 0);  // per point: a tag and a count
        for (std::size_t ip = lo; ip < hi; ++ip) {
            Point& p = pts_[ip];
            const std::uint32_t* r = refs_.data() + p.start;
            const std::size_t k = p.count;
            near.resize(2 * k);
            for (std::size_t i = 0; i < k; ++i) {
                const Triangle& tri = tris_[tri_of(r[i])];
                const int c = corner_of(r[i]);
                near[2 * i] = tri.point[next(c)];
                near[2 * i + 1] = tri.point[prev(c)];
            }
            // How many triangles each edge has: a neighbour appears once
            // for each triangle on the edge to it.
            const std::uint64_t tag = (static_cast<std::uint64_t>(ip) + 1) << 2;
            for (const std::int32_t n : near) {
                std::uint64_t& c = seen[static_cast<std::size_t>(n)];
                if ((c & ~std::uint64_t{3}) != tag)
                    c = tag | 1;
                else if ((c & 3) < 3)
                    ++c;
            }
            for (std::size_t i = 0; i < near.size(); ++i) {
                const auto shared = seen[static_cast<std::size_t>(near[i])] & 3;
                if (shared == 2) continue;
                if (shared > 2) {
                    p.flags |= locked;
                    continue;
                }
                p.flags |= boundary;
                if (options_.keep_boundary) {
                    p.flags |= locked;
                    continue;
                }
                // A plane through the boundary edge, upright on its
                // triangle, so that the boundary resists moving sideways.
                const Triangle& tri = tris_[tri_of(r[i / 2])];
                const Vector3d a = at(pts_[static_cast<std::size_t>(tri.point[0])]);
                const Vector3d n = crossd(sub(at(pts_[static_cast<std::size_t>(tri.point[1])]), a),
                                          sub(at(pts_[static_cast<std::size_t>(tri.point[2])]), a));
                const Vector3d e = sub(at(pts_[static_cast<std::size_t>(near[i])]), at(p));
                Vector3d side = crossd(e, n);
                const double len = std::sqrt(dotd(side, side));
                if (!(len > 0)) continue;
                side = {side.x / len, side.y / len, side.z / len};
                add_plane(quadric_[ip], side.x, side.y, side.z, dotd(e, e) * 10.0);
            }
        }
    }

    // What merging p and q costs, in units of scale_, and where the point
    // goes: the least error of the two quadrics where they pin one down,
    // else the better of the middle and the ends; a locked end stays.
    // Infinite when neither may move.  With `sum`, the quadrics' sum about p.
    float place(std::int32_t p, std::int32_t q, Vector3d& x, Quadric64* sum = nullptr) const {
        const Point& a = pts_[static_cast<std::size_t>(p)];
        const Point& b = pts_[static_cast<std::size_t>(q)];
        if (a.flags & b.flags & locked) return std::numeric_limits<float>::infinity();
        const Vector3d o = at(a), d = sub(at(b), o);  // about p, q is at d
        Quadric64 s(quadric_[static_cast<std::size_t>(p)]);
        Quadric64 t(quadric_[static_cast<std::size_t>(q)]);
        t.shift({-d.x, -d.y, -d.z});
        s += t;
        Vector3d y;
        double error;
        if ((a.flags | b.flags) & locked) {
            y = a.flags & locked ? Vector3d{} : d;
            error = s.error(y);
        } else if (s.minimum(y)) {
            // where the gradient A y + b vanishes, y A y + 2 b y + c = b y + c
            error = s.bx * y.x + s.by * y.y + s.bz * y.z + s.c;
        } else {
            y = {d.x / 2, d.y / 2, d.z / 2};
            error = s.error(y);
            for (const Vector3d& c : {Vector3d{}, d}) {
                const double e = s.error(c);
                if (e < error) {
                    error = e;
                    y = c;
                }
            }
        }
        x = {o.x + y.x, o.y + y.y, o.z + y.z};
        if (sum) *sum = s;
        error *= unit_;
        if (error > 0) return static_cast<float>(error);  // inf when too large for a float
        return error <= 0 ? 0.0f : std::numeric_limits<float>::infinity();  // NaN: never
    }

    // The costs of the edges at the points ps[lo, hi) (or at the points
    // lo to hi), each worked out once for both its triangles: by its lower
    // end when `renewed` says that both ends are in the list, else by the
    // end in it.
    template <typename Renewed>
    void refresh_costs(const std::int32_t* ps, std::size_t lo, std::size_t hi, Renewed&& renewed) {
        // The costs worked out at this point, by the neighbour's low bits.
        struct Known {
            std::int32_t point;
            float cost;
        } known[16];
        for (std::size_t k = lo; k < hi; ++k) {
            const std::int32_t id = ps ? ps[k] : static_cast<std::int32_t>(k);
            const Point& p = pts_[static_cast<std::size_t>(id)];
            const std::uint32_t* r = refs_.data() + p.start;
            for (Known& e : known) e.point = -1;
            const auto cost_to = [&](std::int32_t q) {
                Known& e = known[q & 15];
                if (e.point != q) {
                    Vector3d x;
                    e = {q, place(id, q, x)};
                }
                return e.cost;
            };
            for (std::uint32_t i = 0; i < p.count; ++i) {
                Triangle& tri = tris_[tri_of(r[i])];
                if (tri.dead) continue;
                const int c = corner_of(r[i]);
                const std::int32_t u = tri.point[next(c)], v = tri.point[prev(c)];
                if (id < u || !renewed(u)) tri.cost[c] = cost_to(u);
                if (id < v || !renewed(v)) tri.cost[prev(c)] = cost_to(v);
            }
        }
    }

    // The costs of the edges at the points that took in others in the pass.
    void refresh_changed() {
        const auto renewed = [&](std::int32_t q) {
            return pts_[static_cast<std::size_t>(q)].pass == pass_;
        };
        const std::size_t n = changed_.size(), half = n / 2;
        side_by_side([&] { refresh_costs(changed_.data(), 0, half, renewed); },
                     [&] { refresh_costs(changed_.data(), half, n, renewed); },
                     static_cast<std::int64_t>(8 * n) >= parallel_threshold);
        changed_.clear();
    }

    std::uint32_t next_stamp() {
        if (stamp_ == std::numeric_limits<std::uint32_t>::max()) {
            for (Point& p : pts_) p.mark = 0;
            stamp_ = 0;
        }
        return ++stamp_;
    }

    // Whether moving the corner of each of the references rs[0, n) to x
    // keeps its triangle facing as it did.
    bool keeps_facing(const std::uint32_t* rs, std::size_t n, const Vector3d& o,
                      const Vector3d& x) const {
        for (std::size_t i = 0; i < n; ++i) {
            const Triangle& tri = tris_[tri_of(rs[i])];
            const int c = corner_of(rs[i]);
            const Vector3d u = at(pts_[static_cast<std::size_t>(tri.point[next(c)])]);
            const Vector3d v = at(pts_[static_cast<std::size_t>(tri.point[prev(c)])]);
            const Vector3d before = crossd(sub(u, o), sub(v, o));
            const Vector3d after = crossd(sub(u, x), sub(v, x));
            const double lb = dotd(before, before), la = dotd(after, after);
            if (!(la > 1e-30 * std::max(lb, 1e-300))) return false;            // would have no area
            if (dotd(before, after) < 0.2 * std::sqrt(lb * la)) return false;  // turns over
            // Small turns add up over many collapses: none may take a
            // triangle past a right angle from the way it faced at first.
            const Vector3d first{double(tri.facing[0]), double(tri.facing[1]),
                                 double(tri.facing[2])};
            if (dotd(first, after) < 0) return false;
        }
        return true;
    }

    bool collapse(std::int32_t a, std::int32_t b) {
        // b stays (the locked one, if either is); a goes.
        if (pts_[static_cast<std::size_t>(a)].flags & locked) std::swap(a, b);
        Point& pa = pts_[static_cast<std::size_t>(a)];
        Point& pb = pts_[static_cast<std::size_t>(b)];
        if ((pa.flags & locked) || pa.pass == pass_ || pb.pass == pass_) return false;
        Vector3d x;
        Quadric64 sum(quadric_[static_cast<std::size_t>(a)]);
        if (!(place(a, b, x, &sum) < std::numeric_limits<float>::infinity())) return false;
        const Vector3f to{static_cast<float>(x.x), static_cast<float>(x.y),
                          static_cast<float>(x.z)};
        x = {to.x, to.y, to.z};

        // a's triangles: those on the edge go, the others turn to b.
        const std::size_t most = std::size_t{pa.count} + pb.count;
        if (ring_.size() < most) ring_.resize(most);
        std::uint32_t* const moving = ring_.data();
        std::size_t moves = 0;
        const std::uint32_t stamp = next_stamp();
        int on_edge = 0;
        std::size_t edge[2] = {0, 0};
        std::int32_t third[2] = {-1, -1};
        std::int32_t b_record = -1;
        const bool records = (pb.flags & several) != 0;
        const std::uint32_t* r = refs_.data() + pa.start;
        for (std::uint32_t i = 0; i < pa.count; ++i) {
            const std::size_t t = tri_of(r[i]);
            const Triangle& tri = tris_[t];
            if (tri.dead) continue;
            const int c = corner_of(r[i]);
            const std::int32_t u = tri.point[next(c)], v = tri.point[prev(c)];
            pts_[static_cast<std::size_t>(u)].mark = stamp;
            pts_[static_cast<std::size_t>(v)].mark = stamp;
            if (u != b && v != b) {
                moving[moves++] = r[i];
                continue;
            }
            if (on_edge == 2) return false;  // an edge of three triangles
            edge[on_edge] = t;
            third[on_edge++] = u == b ? v : u;
            if (records) {  // the triangles on the edge must agree on b's record
                const std::int32_t rec =
                    corner_[3 * t + static_cast<std::size_t>(u == b ? next(c) : prev(c))];
                if (b_record >= 0 && rec != b_record) return false;
                b_record = rec;
            }
        }
        if (on_edge == 0 || third[0] == third[1]) return false;
        if (on_edge == 2 && (pa.flags & pb.flags & boundary))
            return false;  // would pinch the boundary
        // The link condition: the points next to both are exactly the third
        // corners of the triangles on the edge.
        std::uint32_t* const staying = moving + moves;
        std::size_t stays = 0;
        r = refs_.data() + pb.start;
        for (std::uint32_t i = 0; i < pb.count; ++i) {
            const Triangle& tri = tris_[tri_of(r[i])];
            if (tri.dead) continue;
            const int c = corner_of(r[i]);
            const std::int32_t u = tri.point[next(c)], v = tri.point[prev(c)];
            if (u == a || v == a) continue;
            staying[stays++] = r[i];
            if ((pts_[static_cast<std::size_t>(u)].mark == stamp && u != third[0] &&
                 u != third[1]) ||
                (pts_[static_cast<std::size_t>(v)].mark == stamp && v != third[0] && v != third[1]))
                return false;
        }
        // a tetrahedron's last edge: both points have three neighbours
        const std::size_t a_near =
            moves + static_cast<std::size_t>(on_edge) + ((pa.flags & boundary) != 0);
        const std::size_t b_near =
            stays + static_cast<std::size_t>(on_edge) + ((pb.flags & boundary) != 0);
        if (a_near <= 3 && b_near <= 3) return false;
        if (!keeps_facing(moving, moves, at(pa), x) || !keeps_facing(staying, stays, at(pb), x))
            return false;

        // The collapse: b takes a's place in its other triangles.
        for (int e = 0; e < on_edge; ++e) tris_[edge[e]].dead = 1;
        alive_ -= static_cast<std::size_t>(on_edge);
        for (std::size_t i = 0; i < moves; ++i) {
            const std::size_t t = tri_of(moving[i]);
            const int c = corner_of(moving[i]);
            tris_[t].point[c] = b;
            if (records) corner_[3 * t + static_cast<std::size_t>(c)] = b_record;
        }
        // b's references anew, at the end: its own triangles, then a's.
        const std::size_t count = moves + stays;
        if (refs_.size() + count > refs_.capacity()) compact_references(count);
        const auto begin = static_cast<std::int64_t>(refs_.size());
        refs_.insert(refs_.end(), staying, staying + stays);
        refs_.insert(refs_.end(), moving, moving + moves);
        pb.start = begin;
        pb.count = static_cast<std::uint32_t>(count);
        pa.count = 0;
        sum.shift(sub(x, at(pa)));  // about where b goes
        quadric_[static_cast<std::size_t>(b)] = sum.to_float();
        pb.x = to.x;
        pb.y = to.y;
        pb.z = to.z;
        pb.flags |= pa.flags & boundary;
        // b waits for the next pass, so that no point takes in more than
        // one other in a pass and the collapses spread evenly; its edges
        // cost anew when the pass is over (no edge at b can collapse
        // before then), each once however many collapses changed it.
        pb.pass = pass_;
        changed_.push_back(b);
        return true;
    }

    // Drops the dead triangles from the references and makes room for
    // `more` and as many again as are left, so that this happens rarely.
    void compact_references(std::size_t more) {
        Buffer<std::uint32_t> packed;
        packed.reserve(2 * (refs_floor_ + more) + 1024);
        for (Point& p : pts_) {
            const auto b = static_cast<std::int64_t>(packed.size());
            const std::uint32_t* r = refs_.data() + p.start;
            for (std::uint32_t i = 0; i < p.count; ++i)
                if (!tris_[tri_of(r[i])].dead) packed.push_back(r[i]);
            p.start = b;
            p.count = static_cast<std::uint32_t>(static_cast<std::int64_t>(packed.size()) - b);
        }
        refs_.swap(packed);
        refs_floor_ = refs_.size();
    }

    DecimateResult finish() {
        DecimateResult result;
        // Every point that moved takes its record along.
        for (std::size_t p = 0; p < points_; ++p) {
            const Point& q = pts_[p];
            if ((q.flags & locked) || q.count == 0) continue;
            mesh_.vertices[static_cast<std::size_t>(record_[p])].position = {q.x, q.y, q.z};
        }
        // A corner's record: the point's own, or the one its triangle names.
        const std::size_t nr = mesh_.vertices.size();
        std::vector<std::int32_t> renumber(nr, -1);
        for (std::size_t t = 0; t < tris_.size(); ++t) {
            const Triangle& tri = tris_[t];
            if (tri.dead) continue;
            for (int j = 0; j < 3; ++j) {
                const auto p = static_cast<std::size_t>(tri.point[j]);
                std::int32_t& r = corner_[3 * t + static_cast<std::size_t>(j)];
                if (!(pts_[p].flags & several)) r = record_[p];
                renumber[static_cast<std::size_t>(r)] = 0;
            }
        }
        std::size_t used = 0;
        for (std::size_t r = 0; r < nr; ++r)
            if (renumber[r] == 0) renumber[r] = static_cast<std::int32_t>(used++);
        Mesh::VertexSequence vertices;
        vertices.reserve(used);
        result.vertex_source.resize(used);
        for (std::size_t r = 0; r < nr; ++r) {
            if (renumber[r] < 0) continue;
            result.vertex_source[vertices.size()] = static_cast<std::int32_t>(r);
            Vertex& v = vertices.emplace_back(mesh_.vertices[r]);
            v.index = renumber[r];
        }
        Mesh::FaceSequence faces;
        faces.reserve(alive_);
        result.face_source.resize(alive_);
        for (std::size_t t = 0; t < tris_.size(); ++t) {
            if (tris_[t].dead) continue;
            const int tri[3] = {renumber[static_cast<std::size_t>(corner_[3 * t])],
                                renumber[static_cast<std::size_t>(corner_[3 * t + 1])],
                                renumber[static_cast<std::size_t>(corner_[3 * t + 2])]};
            result.face_source[faces.size()] = from_[t];
            faces.emplace_back().indices.assign(tri, 3);
        }
        mesh_.vertices = std::move(vertices);
        mesh_.faces = std::move(faces);
        return result;
    }

    Mesh& mesh_;
    DecimateOptions options_;
    std::size_t points_ = 0;
    Buffer<std::int32_t> point_of_;  // per record
    Buffer<Point> pts_;
    Buffer<std::int32_t> record_;  // per point, its first record (its only one, unless `several`)
    Buffer<Quadric> quadric_;
    Buffer<Triangle> tris_;
    Buffer<std::int32_t> corner_;  // 3 records per triangle, kept up for points of several
    Buffer<std::int32_t> from_;    // per triangle, its face
    std::size_t alive_ = 0;
    Buffer<std::uint32_t> refs_;
    std::size_t refs_floor_ = 0;
    std::vector<std::uint32_t> ring_;    // scratch of one collapse: the triangles around
    std::vector<std::int32_t> changed_;  // the points that took in others in this pass
    std::uint32_t stamp_ = 0;
    std::uint16_t pass_ = 0;
    double scale_ = 1, unit_ = 1;  // the unit of the errors and its inverse
};

}  // namespace

DecimateResult decimate(Mesh& mesh, const std::vector<std::int32_t>& shadow,
                        const DecimateOptions& options) {
    if (mesh.vertices.empty()) return {};
    Decimator d(mesh, shadow, options);
    return d.run();
}

}  // namespace Quarvel::Core
