#include "quarvel/core/processing.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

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

// A quadric error: the sum of squared distances to planes, as the
// symmetric 4 x 4 matrix's upper triangle.
struct Quadric {
    double a[10] = {};

    void add_plane(double nx, double ny, double nz, double d, double w) {
        const double q[4] = {nx, ny, nz, d};
        int k = 0;
        for (int i = 0; i < 4; ++i)
            for (int j = i; j < 4; ++j) a[k++] += w * q[i] * q[j];
    }
    Quadric& operator+=(const Quadric& o) {
        for (int k = 0; k < 10; ++k) a[k] += o.a[k];
        return *this;
    }
    // xx xy xz xd yy yz yd zz zd dd
    double error(const Vector3d& p) const {
        const double x = p.x, y = p.y, z = p.z;
        return a[0] * x * x + 2 * a[1] * x * y + 2 * a[2] * x * z + 2 * a[3] * x + a[4] * y * y +
               2 * a[5] * y * z + 2 * a[6] * y + a[7] * z * z + 2 * a[8] * z + a[9];
    }
    // The point of least error, if the quadric pins one down well.
    bool minimum(Vector3d& out) const {
        const double m00 = a[0], m01 = a[1], m02 = a[2], m11 = a[4], m12 = a[5], m22 = a[7];
        const double c0 = m11 * m22 - m12 * m12, c1 = m02 * m12 - m01 * m22,
                     c2 = m01 * m12 - m02 * m11;
        const double det = m00 * c0 + m01 * c1 + m02 * c2;
        const double scale = std::fabs(m00) + std::fabs(m11) + std::fabs(m22);
        if (!(std::fabs(det) > 1e-12 * scale * scale * scale)) return false;
        const double b0 = -a[3], b1 = -a[6], b2 = -a[8];
        const double inv = 1.0 / det;
        out.x = (c0 * b0 + c1 * b1 + c2 * b2) * inv;
        out.y = (c1 * b0 + (m00 * m22 - m02 * m02) * b1 + (m01 * m02 - m00 * m12) * b2) * inv;
        out.z = (c2 * b0 + (m01 * m02 - m00 * m12) * b1 + (m00 * m11 - m01 * m01) * b2) * inv;
        return std::isfinite(out.x) && std::isfinite(out.y) && std::isfinite(out.z);
    }
};

inline Vector3d sub(const Vector3d& a, const Vector3d& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
inline Vector3d crossd(const Vector3d& a, const Vector3d& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double dotd(const Vector3d& a, const Vector3d& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

class Decimator {
public:
    Decimator(Mesh& mesh, const std::vector<std::int32_t>& shadow, const DecimateOptions& options)
        : mesh_(mesh), options_(options) {
        point_ = number_points(shadow, points_);
        triangulate_faces();
        at_.resize(points_);
        record_.assign(points_, -1);
        std::vector<std::int32_t> records(points_, 0);
        for (std::size_t r = 0; r < mesh.vertices.size(); ++r) {
            const auto p = static_cast<std::size_t>(point_[r]);
            const Vector3f& q = mesh.vertices[r].position;
            if (shadow[r] == static_cast<std::int32_t>(r)) at_[p] = {q.x, q.y, q.z};
            ++records[p];
            record_[p] = static_cast<std::int32_t>(r);
        }
        locked_.assign(points_, 0);
        for (std::size_t p = 0; p < points_; ++p) locked_[p] = records[p] > 1;
        build_references();
        build_quadrics_and_locks();
    }

    // Passes over the triangles with a threshold that grows each time: a
    // triangle whose cheapest edge costs less collapses it, unless a
    // collapse earlier in the pass changed a triangle around it.  That is
    // close to cheapest first, with no queue to keep.
    DecimateResult run() {
        seed_costs();
        const double limit = options_.max_error >= 0 ? options_.max_error / scale_ : -1;
        int idle = 0;  // passes in a row that collapsed nothing
        for (int pass = 0; pass < 1000 && alive_ > options_.target_faces && idle < 8; ++pass) {
            double threshold = 1e-7 * std::pow(std::min(pass, 200) + 3.0, 6.0);
            if (limit >= 0) threshold = std::min(threshold, limit);
            std::fill(dirty_.begin(), dirty_.end(), 0);
            const std::size_t before = alive_;
            for (std::size_t t = 0; t < from_.size() && alive_ > options_.target_faces; ++t) {
                if (dead_[t] || dirty_[t] || cheapest(t) > threshold) continue;
                for (int j = 0; j < 3; ++j) {
                    if (cost_[3 * t + static_cast<std::size_t>(j)] > threshold) continue;
                    if (collapse(pt(t, j), pt(t, (j + 1) % 3))) break;
                }
            }
            // At the limit, a pass that collapsed nothing is the end.
            idle = alive_ == before ? idle + 1 : 0;
            if (idle && limit >= 0 && threshold >= limit) break;
        }
        return finish();
    }

private:
    void triangulate_faces() {
        Triangulator splitter;
        const PositionTable table{&mesh_.vertices[0].position.x, sizeof(Vertex) / sizeof(float)};
        std::vector<std::int32_t> out;
        for (std::size_t f = 0; f < mesh_.faces.size(); ++f) {
            const IndexList& list = mesh_.faces[f].indices;
            const std::size_t k = list.size();
            if (k < 3) continue;
            out.resize(3 * (k - 2));
            if (k == 3)
                std::copy(list.begin(), list.end(), out.begin());
            else
                splitter.split(table, list.data(), k, out.data());
            for (std::size_t t = 0; t < k - 2; ++t) {
                for (int j = 0; j < 3; ++j) {
                    corner_.push_back(out[3 * t + j]);
                    corner_point_.push_back(point_[out[3 * t + j]]);
                }
                from_.push_back(static_cast<std::int32_t>(f));
            }
        }
        if (corner_.size() / 3 > static_cast<std::size_t>(Mesh::max_count))
            throw std::length_error("decimate: too many triangles");
        dead_.assign(from_.size(), 0);
        alive_ = from_.size();
        facing_.resize(from_.size());
        for (std::size_t t = 0; t < from_.size(); ++t) {
            const std::int32_t a = pt(t, 0), b = pt(t, 1), c = pt(t, 2);
            if (a == b || b == c || a == c) {  // no area to keep: gone from the start
                dead_[t] = 1;
                --alive_;
            }
            const Vector3f& p = mesh_.vertices[corner_[3 * t]].position;
            const Vector3f& q = mesh_.vertices[corner_[3 * t + 1]].position;
            const Vector3f& r = mesh_.vertices[corner_[3 * t + 2]].position;
            facing_[t] = crossd({double(q.x) - p.x, double(q.y) - p.y, double(q.z) - p.z},
                                {double(r.x) - p.x, double(r.y) - p.y, double(r.z) - p.z});
        }
    }

    std::int32_t pt(std::size_t t, int j) const { return corner_point_[3 * t + j]; }

    void build_references() {
        start_.assign(points_ + 1, 0);
        count_.assign(points_, 0);
        for (std::size_t t = 0; t < from_.size(); ++t)
            if (!dead_[t])
                for (int j = 0; j < 3; ++j) ++count_[pt(t, j)];
        std::int64_t sum = 0;
        for (std::size_t p = 0; p < points_; ++p) {
            start_[p] = sum;
            sum += count_[p];
        }
        refs_.resize(static_cast<std::size_t>(sum));
        std::vector<std::int64_t> fill(start_.begin(), start_.end() - 1);
        for (std::size_t t = 0; t < from_.size(); ++t)
            if (!dead_[t])
                for (int j = 0; j < 3; ++j)
                    refs_[static_cast<std::size_t>(fill[pt(t, j)]++)] =
                        static_cast<std::int32_t>(t);
        mark_.assign(points_, -1);
        seen_.assign(points_, 0);
        refs_floor_ = refs_.size();
    }

    void build_quadrics_and_locks() {
        quadric_.assign(points_, Quadric());
        for (std::size_t t = 0; t < from_.size(); ++t) {
            if (dead_[t]) continue;
            const Vector3d& a = at_[pt(t, 0)];
            const Vector3d n = crossd(sub(at_[pt(t, 1)], a), sub(at_[pt(t, 2)], a));
            const double len = std::sqrt(dotd(n, n));
            if (!(len > 0)) continue;
            const Vector3d u{n.x / len, n.y / len, n.z / len};
            const double area = 0.5 * len;
            total_area_ += area;
            for (int j = 0; j < 3; ++j)
                quadric_[pt(t, j)].add_plane(u.x, u.y, u.z, -dotd(u, a), area);
        }
        // Edges of one triangle are boundary, of more than two non-manifold.
        for (std::size_t p = 0; p < points_; ++p) {
            const auto ip = static_cast<std::int32_t>(p);
            each_neighbour(ip, [&](std::int32_t q, int shared) {
                if (shared > 2) locked_[p] = locked_[q] = 1;
                if (shared == 1) {
                    if (options_.keep_boundary) {
                        locked_[p] = locked_[q] = 1;
                    } else if (ip < q) {
                        boundary_plane(ip, q);
                    }
                }
            });
        }
    }

    // A plane through the boundary edge p-q, upright on its triangle, so
    // that the boundary resists moving sideways.
    void boundary_plane(std::int32_t p, std::int32_t q) {
        for (std::int64_t i = start_[p]; i < start_[p] + count_[p]; ++i) {
            const auto t = static_cast<std::size_t>(refs_[static_cast<std::size_t>(i)]);
            if (dead_[t]) continue;
            bool has_q = false;
            for (int j = 0; j < 3; ++j) has_q |= pt(t, j) == q;
            if (!has_q) continue;
            const Vector3d& a = at_[pt(t, 0)];
            const Vector3d n = crossd(sub(at_[pt(t, 1)], a), sub(at_[pt(t, 2)], a));
            const Vector3d e = sub(at_[q], at_[p]);
            Vector3d side = crossd(e, n);
            const double len = std::sqrt(dotd(side, side));
            if (!(len > 0)) return;
            side = {side.x / len, side.y / len, side.z / len};
            const double w = dotd(e, e) * 10.0;
            quadric_[p].add_plane(side.x, side.y, side.z, -dotd(side, at_[p]), w);
            quadric_[q].add_plane(side.x, side.y, side.z, -dotd(side, at_[p]), w);
            return;
        }
    }

    // Calls f(q, triangles shared) for each distinct neighbour q of p.
    template <typename F>
    void each_neighbour(std::int32_t p, F&& f) {
        ++stamp_;
        neighbours_.clear();
        for (std::int64_t i = start_[p]; i < start_[p] + count_[p]; ++i) {
            const auto t = static_cast<std::size_t>(refs_[static_cast<std::size_t>(i)]);
            if (dead_[t]) continue;
            for (int j = 0; j < 3; ++j) {
                const std::int32_t q = pt(t, j);
                if (q == p) continue;
                if (mark_[q] != stamp_) {
                    mark_[q] = stamp_;
                    seen_[q] = 0;
                    neighbours_.push_back(q);
                }
                ++seen_[q];
            }
        }
        for (std::int32_t q : neighbours_) f(q, seen_[q]);
    }

    // Where the collapse of p and q would put the point, and what it costs.
    bool place(std::int32_t p, std::int32_t q, Vector3d& x, double& cost) const {
        if (locked_[p] && locked_[q]) return false;
        Quadric sum = quadric_[p];
        sum += quadric_[q];
        if (locked_[p] || locked_[q]) {
            x = at_[locked_[p] ? p : q];
        } else if (!sum.minimum(x)) {
            const Vector3d mid{(at_[p].x + at_[q].x) / 2, (at_[p].y + at_[q].y) / 2,
                               (at_[p].z + at_[q].z) / 2};
            x = mid;
            double best = sum.error(mid);
            for (const Vector3d& c : {at_[p], at_[q]}) {
                const double e = sum.error(c);
                if (e < best) {
                    best = e;
                    x = c;
                }
            }
        }
        cost = std::max(0.0, sum.error(x));
        return std::isfinite(cost);
    }

    float cheapest(std::size_t t) const {
        return std::min(cost_[3 * t], std::min(cost_[3 * t + 1], cost_[3 * t + 2]));
    }

    // The costs of triangle t's edges.
    void update_costs(std::size_t t) {
        for (int j = 0; j < 3; ++j) {
            Vector3d x;
            double cost;
            const bool can = place(pt(t, j), pt(t, (j + 1) % 3), x, cost);
            cost_[3 * t + static_cast<std::size_t>(j)] =
                can ? static_cast<float>(cost / scale_) : std::numeric_limits<float>::infinity();
        }
    }

    void seed_costs() {
        // Errors in units of the mean triangle's area times its edges'
        // mean square, so that the thresholds suit a mesh of any size and
        // density: a collapse that moves the surface by a tenth of an edge
        // costs about a hundredth.
        double edges = 0;
        for (std::size_t t = 0; t < from_.size(); ++t) {
            if (dead_[t]) continue;
            for (int j = 0; j < 3; ++j) {
                const Vector3d e = sub(at_[pt(t, j)], at_[pt(t, (j + 1) % 3)]);
                edges += dotd(e, e);
            }
        }
        const double n = static_cast<double>(std::max<std::size_t>(alive_, 1));
        scale_ = std::max(total_area_ / n * edges / (3 * n), 1e-300);
        cost_.assign(3 * from_.size(), std::numeric_limits<float>::infinity());
        dirty_.assign(from_.size(), 0);
        edge_cost_.assign(points_, 0);
        const std::size_t half = from_.size() / 2;
        const auto seed = [&](std::size_t lo, std::size_t hi) {
            for (std::size_t t = lo; t < hi; ++t)
                if (!dead_[t]) update_costs(t);
        };
        side_by_side([&] { seed(0, half); }, [&] { seed(half, from_.size()); },
                     static_cast<std::int64_t>(from_.size()) >= parallel_threshold);
    }

    // Whether moving point p to x keeps every triangle around it, except
    // those with `other`, facing as it did.
    bool keeps_facing(std::int32_t p, std::int32_t other, const Vector3d& x) {
        for (std::int64_t i = start_[p]; i < start_[p] + count_[p]; ++i) {
            const auto t = static_cast<std::size_t>(refs_[static_cast<std::size_t>(i)]);
            if (dead_[t]) continue;
            Vector3d c[3];
            bool skip = false;
            for (int j = 0; j < 3; ++j) {
                const std::int32_t q = pt(t, j);
                skip |= q == other;
                c[j] = q == p ? x : at_[q];
            }
            if (skip) continue;
            const Vector3d& a = at_[pt(t, 0)];
            const Vector3d before = crossd(sub(at_[pt(t, 1)], a), sub(at_[pt(t, 2)], a));
            const Vector3d after = crossd(sub(c[1], c[0]), sub(c[2], c[0]));
            const double lb = dotd(before, before), la = dotd(after, after);
            if (!(la > 1e-30 * std::max(lb, 1e-300))) return false;            // would have no area
            if (dotd(before, after) < 0.2 * std::sqrt(lb * la)) return false;  // turns over
            // Small turns add up over many collapses: none may take a
            // triangle past a right angle from the way it faced at first.
            if (dotd(facing_[t], after) < 0) return false;
        }
        return true;
    }

    bool collapse(std::int32_t a, std::int32_t b) {
        // b stays (the locked one, if either is); a goes.
        if (locked_[a]) std::swap(a, b);
        if (locked_[a] || touches_dirty(a) || touches_dirty(b)) return false;
        Vector3d x;
        double cost;
        if (!place(a, b, x, cost)) return false;

        // The link condition: the points next to both are exactly the third
        // corners of the triangles on the edge, one or two of them.
        int on_edge = 0;
        std::int32_t b_record = -1;
        bool records_agree = true;
        for (std::int64_t i = start_[a]; i < start_[a] + count_[a]; ++i) {
            const auto t = static_cast<std::size_t>(refs_[static_cast<std::size_t>(i)]);
            if (dead_[t]) continue;
            for (int j = 0; j < 3; ++j) {
                if (pt(t, j) != b) continue;
                ++on_edge;
                const std::int32_t r = corner_[3 * t + static_cast<std::size_t>(j)];
                if (b_record >= 0 && r != b_record) records_agree = false;
                b_record = r;
            }
        }
        if (on_edge < 1 || on_edge > 2 || !records_agree) return false;
        each_neighbour(a, [](std::int32_t, int) {});
        a_near_ = neighbours_;
        bool a_boundary = false;
        for (std::int32_t q : a_near_) a_boundary |= seen_[q] == 1;
        bool b_boundary = false;
        each_neighbour(b, [&](std::int32_t, int shared) { b_boundary |= shared == 1; });
        ++stamp_;
        for (std::int32_t q : a_near_) mark_[q] = stamp_;
        int common = 0;
        for (std::int32_t q : neighbours_) common += q != a && mark_[q] == stamp_;
        if (common != on_edge) return false;
        if (on_edge == 2 && a_boundary && b_boundary) return false;  // would pinch the boundary
        if (a_near_.size() <= 3 && neighbours_.size() <= 3)
            return false;  // a tetrahedron's last edge
        if (!keeps_facing(a, b, x) || !keeps_facing(b, a, x)) return false;

        // The triangles on the edge go; a's others turn to b.
        const std::int64_t begin = static_cast<std::int64_t>(refs_.size());
        for (std::int64_t i = start_[a]; i < start_[a] + count_[a]; ++i) {
            const auto t = static_cast<std::size_t>(refs_[static_cast<std::size_t>(i)]);
            if (dead_[t]) continue;
            bool with_b = false;
            for (int j = 0; j < 3; ++j) with_b |= pt(t, j) == b;
            if (with_b) {
                dead_[t] = 1;
                --alive_;
                continue;
            }
            for (std::size_t j = 3 * t; j < 3 * t + 3; ++j) {
                if (corner_point_[j] != a) continue;
                corner_[j] = b_record;
                corner_point_[j] = b;
            }
        }
        for (std::int64_t i = start_[b]; i < start_[b] + count_[b]; ++i) {
            const std::int32_t t = refs_[static_cast<std::size_t>(i)];
            if (!dead_[static_cast<std::size_t>(t)]) refs_.push_back(t);
        }
        for (std::int64_t i = start_[a]; i < start_[a] + count_[a]; ++i) {
            const std::int32_t t = refs_[static_cast<std::size_t>(i)];
            if (!dead_[static_cast<std::size_t>(t)]) refs_.push_back(t);
        }
        start_[b] = begin;
        count_[b] = static_cast<std::int64_t>(refs_.size()) - begin;
        count_[a] = 0;
        at_[b] = x;
        quadric_[b] += quadric_[a];
        // b's edges cost anew, each worked out once for both its triangles.
        ++stamp_;
        for (std::int64_t i = start_[b]; i < start_[b] + count_[b]; ++i) {
            const auto t = static_cast<std::size_t>(refs_[static_cast<std::size_t>(i)]);
            dirty_[t] = 1;
            for (int j = 0; j < 3; ++j) {
                const std::int32_t p = pt(t, j), q = pt(t, (j + 1) % 3);
                if (p != b && q != b) continue;
                const std::int32_t other = p == b ? q : p;
                if (mark_[other] != stamp_) {
                    mark_[other] = stamp_;
                    Vector3d y;
                    double c;
                    edge_cost_[other] = place(b, other, y, c)
                                            ? static_cast<float>(c / scale_)
                                            : std::numeric_limits<float>::infinity();
                }
                cost_[3 * t + static_cast<std::size_t>(j)] = edge_cost_[other];
            }
        }
        // The reference list only grows: compact it when it has doubled.
        if (refs_.size() > 2 * refs_floor_ + 1024) compact_references();
        return true;
    }

    bool touches_dirty(std::int32_t p) const {
        for (std::int64_t i = start_[p]; i < start_[p] + count_[p]; ++i) {
            const auto t = static_cast<std::size_t>(refs_[static_cast<std::size_t>(i)]);
            if (!dead_[t] && dirty_[t]) return true;
        }
        return false;
    }

    void compact_references() {
        std::vector<std::int32_t> packed;
        packed.reserve(refs_floor_ + 1024);
        for (std::size_t p = 0; p < points_; ++p) {
            const std::int64_t b = static_cast<std::int64_t>(packed.size());
            for (std::int64_t i = start_[p]; i < start_[p] + count_[p]; ++i) {
                const std::int32_t t = refs_[static_cast<std::size_t>(i)];
                if (!dead_[static_cast<std::size_t>(t)]) packed.push_back(t);
            }
            start_[p] = b;
            count_[p] = static_cast<std::int64_t>(packed.size()) - b;
        }
        refs_.swap(packed);
        refs_floor_ = refs_.size();
    }

    DecimateResult finish() {
        DecimateResult result;
        // Every point that moved takes its record along.
        for (std::size_t p = 0; p < points_; ++p) {
            if (locked_[p] || count_[p] == 0) continue;
            Vertex& v = mesh_.vertices[record_[p]];
            v.position = {static_cast<float>(at_[p].x), static_cast<float>(at_[p].y),
                          static_cast<float>(at_[p].z)};
        }
        const std::size_t nr = mesh_.vertices.size();
        std::vector<std::int32_t> renumber(nr, -1);
        std::size_t used = 0;
        for (std::size_t t = 0; t < from_.size(); ++t)
            if (!dead_[t])
                for (int j = 0; j < 3; ++j) {
                    const auto r = static_cast<std::size_t>(corner_[3 * t + j]);
                    if (renumber[r] < 0) renumber[r] = 0;
                }
        for (std::size_t r = 0; r < nr; ++r)
            if (renumber[r] == 0 || renumber[r] > 0)
                renumber[r] = static_cast<std::int32_t>(used++);
        Mesh::VertexSequence vertices;
        vertices.reserve(used);
        result.vertex_source.reserve(used);
        for (std::size_t r = 0; r < nr; ++r) {
            if (renumber[r] < 0) continue;
            Vertex v = mesh_.vertices[r];
            v.index = renumber[r];
            vertices.push_back(v);
            result.vertex_source.push_back(static_cast<std::int32_t>(r));
        }
        Mesh::FaceSequence faces;
        faces.reserve(alive_);
        result.face_source.reserve(alive_);
        for (std::size_t t = 0; t < from_.size(); ++t) {
            if (dead_[t]) continue;
            const int tri[3] = {renumber[corner_[3 * t]], renumber[corner_[3 * t + 1]],
                                renumber[corner_[3 * t + 2]]};
            faces.emplace_back().indices.assign(tri, 3);
            result.face_source.push_back(from_[t]);
        }
        mesh_.vertices = std::move(vertices);
        mesh_.faces = std::move(faces);
        return result;
    }

    Mesh& mesh_;
    DecimateOptions options_;
    std::size_t points_ = 0;
    std::vector<std::int32_t> point_;         // per record
    std::vector<std::int32_t> corner_;        // 3 records per triangle
    std::vector<std::int32_t> corner_point_;  // and their points
    std::vector<std::int32_t> from_;          // per triangle, its face
    std::vector<std::uint8_t> dead_;
    std::vector<Vector3d> facing_;  // per triangle, its normal (unscaled) before any collapse
    std::size_t alive_ = 0;
    std::vector<Vector3d> at_;
    std::vector<std::int32_t> record_;  // per point, a record (its only one, unless locked)
    std::vector<std::uint8_t> locked_;
    std::vector<Quadric> quadric_;
    std::vector<std::int64_t> start_, count_;
    std::vector<std::int32_t> refs_;
    std::size_t refs_floor_ = 0;
    std::vector<std::int32_t> mark_, seen_, neighbours_, a_near_;
    std::int32_t stamp_ = 0;
    std::vector<float> cost_;  // per triangle edge j: corner j to corner j + 1
    std::vector<std::uint8_t> dirty_;
    std::vector<float> edge_cost_;  // per point, scratch for the edges of one point
    double scale_ = 1, total_area_ = 0;
};

}  // namespace

DecimateResult decimate(Mesh& mesh, const std::vector<std::int32_t>& shadow,
                        const DecimateOptions& options) {
    if (mesh.vertices.empty()) return {};
    Decimator d(mesh, shadow, options);
    return d.run();
}

}  // namespace Quarvel::Core
