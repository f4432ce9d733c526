#include "quarvel/core/bevel.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quarvel/core/surface.h"
#include "quarvel/core/wide.h"

namespace Quarvel::Core {

namespace {

using namespace Wide;
// Records and their weights.  A mix names a handful of records (the corners
// of a face or two), so it keeps them inline: a bevel makes a few of them
// for every point it cuts, and allocating each would cost more than the
// geometry.
class Mix {
public:
    using value_type = std::pair<std::int32_t, double>;

    Mix() = default;
    Mix(std::initializer_list<value_type> entries) {
        for (const value_type& e : entries) emplace_back(e.first, e.second);
    }

    void reserve(std::size_t n) {
        if (n > capacity_) grow(n);
    }
    void emplace_back(std::int32_t record, double weight) {
        if (size_ == capacity_) grow(2 * capacity_);
        data()[size_++] = {record, weight};
    }
    void resize(std::size_t n) {
        reserve(n);
        for (std::size_t i = size_; i < n; ++i) data()[i] = {};
        size_ = n;
    }
    value_type* erase(value_type* first, value_type* last) {
        std::move(last, end(), first);
        size_ -= static_cast<std::size_t>(last - first);
        return first;
    }
    std::size_t size() const { return size_; }
    value_type* begin() { return data(); }
    value_type* end() { return data() + size_; }
    const value_type* begin() const { return data(); }
    const value_type* end() const { return data() + size_; }
    value_type& operator[](std::size_t i) { return data()[i]; }
    const value_type& operator[](std::size_t i) const { return data()[i]; }

private:
    static constexpr std::size_t inline_capacity = 8;
    // Past the inline room, the entries live in `heap_`, all of whose
    // elements are storage (so that copies keep the capacity).
    void grow(std::size_t n) {
        std::vector<value_type> bigger(n);
        std::copy(begin(), end(), bigger.begin());
        heap_ = std::move(bigger);
        capacity_ = n;
        on_heap_ = true;
    }
    value_type* data() { return on_heap_ ? heap_.data() : inline_; }
    const value_type* data() const { return on_heap_ ? heap_.data() : inline_; }

    value_type inline_[inline_capacity];
    std::vector<value_type> heap_;
    std::size_t size_ = 0, capacity_ = inline_capacity;
    bool on_heap_ = false;
};

inline Vector3d lerp(const Vector3d& a, const Vector3d& b, double t) { return a + (b - a) * t; }

// Sorted by record, each record once, no weight of nothing.
void tidy(Mix& m) {
    std::sort(m.begin(), m.end());
    std::size_t k = 0;
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (k > 0 && m[k - 1].first == m[i].first) {
            m[k - 1].second += m[i].second;
        } else {
            m[k++] = m[i];
        }
    }
    m.resize(k);
    m.erase(std::remove_if(
                m.begin(), m.end(),
                [](const std::pair<std::int32_t, double>& p) { return std::abs(p.second) < 1e-9; }),
            m.end());
}

Mix blend(const Mix& a, double wa, const Mix& b, double wb) {
    Mix m;
    m.reserve(a.size() + b.size());
    for (const auto& p : a) m.emplace_back(p.first, p.second * wa);
    for (const auto& p : b) m.emplace_back(p.first, p.second * wb);
    tidy(m);
    return m;
}

Mix lerp(const Mix& a, const Mix& b, double t) { return blend(a, 1 - t, b, t); }

bool same_mix(const Mix::value_type* a, std::size_t size, const Mix& b) {
    if (size != b.size()) return false;
    for (std::size_t i = 0; i < size; ++i)
        if (a[i].first != b[i].first || std::abs(a[i].second - b[i].second) > 1e-6) return false;
    return true;
}

// One ring segment round a point: from one corner of the ring to the next,
// in the order of the faces round the point.
struct Segment {
    enum Kind { strip, face } kind = face;
    int corner = 0;          // the fan place of the face it lies in, or that it starts beside
    bool curved = false;     // a superellipse about `control`, else straight
    Vector3d a, b, control;  // its ends and its corner
    std::vector<std::int32_t> points;  // segments + 1 points, a to b
};

// The working state: the points made (each a position and the records made
// for it) and what the faces, strips and patches will be.
struct Work {
    const Mesh& mesh;
    const SurfaceEdges& se;
    double width;
    std::size_t segments;
    double exponent;  // of the superellipse: 2 / r

    std::vector<Vector3d> point_at;
    // The records made so far, per point a chain in the order they were made,
    // each with its mix: the entries [start, start + size) of `mixes`.
    struct Known {
        std::int32_t record, next;
        std::uint32_t start, size;
    };
    std::vector<Known> known;
    std::vector<Mix::value_type> mixes;
    std::vector<std::int32_t> first_known, last_known;
    std::vector<Vertex> added;
    std::vector<std::int32_t> added_point;
    BevelResult result;

    std::int32_t new_point(const Vector3d& p) {
        point_at.push_back(p);
        first_known.push_back(-1);
        last_known.push_back(-1);
        return static_cast<std::int32_t>(point_at.size() - 1);
    }

    // The record of point `p` made from `mix`: one per point and mix.
    std::int32_t record(std::int32_t p, const Mix& mix) {
        const auto pp = static_cast<std::size_t>(p);
        for (std::int32_t k = first_known[pp]; k >= 0;
             k = known[static_cast<std::size_t>(k)].next) {
            const Known& kn = known[static_cast<std::size_t>(k)];
            if (same_mix(mixes.data() + kn.start, kn.size, mix)) return kn.record;
        }
        const auto r = static_cast<std::int32_t>(mesh.vertices.size() + added.size());
        Vertex v;
        v.position = narrow(point_at[pp]);
        // Weights in steps of 2^-20 that add up to exactly 1, so that
        // whatever is carried by them (colours) adds up the same in any order.
        constexpr double step = 1 << 20;
        std::int64_t total = 0;
        std::size_t largest = 0;
        for (std::size_t i = 0; i < mix.size(); ++i) {
            total += std::llround(mix[i].second * step);
            if (std::abs(mix[i].second) > std::abs(mix[largest].second)) largest = i;
        }
        Vector3d uv, n;
        for (std::size_t i = 0; i < mix.size(); ++i) {
            const std::int32_t q = mix[i].first;
            std::int64_t units = std::llround(mix[i].second * step);
            if (i == largest) units += static_cast<std::int64_t>(step) - total;
            const double w = static_cast<double>(units) / step;
            const Vertex& s = mesh.vertices[static_cast<std::size_t>(q)];
            uv += widen(s.uv) * w;
            n += widen(s.normal) * w;
            result.from_record.push_back(q);
            result.from_weight.push_back(static_cast<float>(w));
        }
        result.from_start.push_back(static_cast<std::int64_t>(result.from_record.size()));
        if (n.length() > 0) n.normalize();
        v.uv = narrow(uv);
        v.normal = narrow(n);
        v.index = r;
        added.push_back(v);
        const auto k = static_cast<std::int32_t>(known.size());
        added_point.push_back(
            first_known[pp] < 0 ? r : known[static_cast<std::size_t>(first_known[pp])].record);
        known.push_back({r, -1, static_cast<std::uint32_t>(mixes.size()),
                         static_cast<std::uint32_t>(mix.size())});
        mixes.insert(mixes.end(), mix.begin(), mix.end());
        if (last_known[pp] >= 0) {
            known[static_cast<std::size_t>(last_known[pp])].next = k;
        } else {
            first_known[pp] = k;
        }
        last_known[pp] = k;
        result.records.push_back(r);
        return r;
    }

    Vector3d position(std::int32_t record) const {
        return widen(mesh.vertices[static_cast<std::size_t>(record)].position);
    }

    // The superellipse in its unit frame, sampled finely with its length
    // so far: points other than round ones are spaced evenly along it (the
    // square and its inverse included, whose angles all fall on the corner).
    std::vector<double> table_x, table_y, table_length;

    void make_table() {
        if (exponent == 1) return;
        constexpr std::size_t samples = 1024;
        const double quarter = std::acos(-1.0) / 2;
        for (std::size_t k = 0; k <= samples; ++k) {
            const double phi = quarter * static_cast<double>(k) / samples;
            table_x.push_back(k == samples ? 0.0
                                           : std::pow(std::max(std::cos(phi), 0.0), exponent));
            table_y.push_back(k == 0 ? 0.0 : std::pow(std::max(std::sin(phi), 0.0), exponent));
            table_length.push_back(
                k == 0 ? 0.0
                       : table_length.back() +
                             std::hypot(table_x[k] - table_x[k - 1], table_y[k] - table_y[k - 1]));
        }
    }

    // A point on a segment, t from 0 at a to 1 at b.
    Vector3d eval(const Segment& s, double t) const {
        if (t <= 0) return s.a;
        if (t >= 1) return s.b;
        if (!s.curved) return lerp(s.a, s.b, t);
        const Vector3d u = s.a - s.control, v = s.b - s.control;
        const Vector3d o = s.control + u + v;
        double x, y;
        if (table_length.empty()) {
            const double phi = t * std::acos(-1.0) / 2;
            x = std::cos(phi);
            y = std::sin(phi);
        } else {
            const double along = t * table_length.back();
            const auto k = static_cast<std::size_t>(
                std::upper_bound(table_length.begin(), table_length.end(), along) -
                table_length.begin());
            const std::size_t hi = std::min(std::max<std::size_t>(k, 1), table_length.size() - 1);
            const double span = table_length[hi] - table_length[hi - 1];
            const double f = span > 0 ? (along - table_length[hi - 1]) / span : 0;
            x = table_x[hi - 1] + (table_x[hi] - table_x[hi - 1]) * f;
            y = table_y[hi - 1] + (table_y[hi] - table_y[hi - 1]) * f;
        }
        return o - v * x - u * y;
    }
};

// The faces round one point, in the order in which each face's edge out of
// the point is the next face's edge into it.
struct Fan {
    std::int32_t point = 0;
    std::vector<std::int64_t> corners;
};

// The mix of a position inside the face of corner c, from the corner's
// record and the records of the corners before and after it (the affine
// map of the corner's two edges).
Mix face_mix(const Work& w, std::int64_t c, const Vector3d& p) {
    const std::int32_t rv = w.se.record(w.mesh, c);
    const std::int32_t rn = w.se.record(w.mesh, w.se.next(c));
    const std::int32_t rp = w.se.record(w.mesh, w.se.prev(c));
    const Vector3d v = w.position(rv);
    const Vector3d dn = w.position(rn) - v, dp = w.position(rp) - v, d = p - v;
    const double a11 = dot(dn, dn), a12 = dot(dn, dp), a22 = dot(dp, dp);
    const double b1 = dot(dn, d), b2 = dot(dp, d);
    const double det = a11 * a22 - a12 * a12;
    double alpha = 0, beta = 0;
    if (std::abs(det) > 1e-12 * (a11 * a22 + 1e-300)) {
        alpha = (b1 * a22 - b2 * a12) / det;
        beta = (a11 * b2 - a12 * b1) / det;
    }
    Mix m{{rv, 1 - alpha - beta}, {rn, alpha}, {rp, beta}};
    tidy(m);
    return m;
}

Vector3d face_normal(const Work& w, std::size_t f) {
    const auto& idx = w.mesh.faces[f].indices;
    const std::size_t k = idx.size();
    Vector3d n;
    const Vector3d o = w.position(idx[0]);
    for (std::size_t i = 0; i < k; ++i)
        n += cross(w.position(idx[i]) - o, w.position(idx[(i + 1) % k]) - o);
    return unit(n);
}

// What each corner round a bevelled point becomes: its first and last new
// point (on its edge into the point, and on its edge out), and the face
// segment between them, if any.  The mixes of its face at those points are
// worked out where they are used (they are a few products), so that a plan
// stays small.
struct CornerPlan {
    std::int64_t corner = -1;
    std::int32_t left = -1, right = -1;
    std::int32_t segment = -1;  // into Ring::segments
    std::int32_t ring = -1;     // the ring it belongs to
};

struct Ring {
    std::vector<Segment> segments;
};

// One end of a bevelled edge: the ring segment of its strip there (from the
// face along it that leaves the point to the one that arrives) and the
// plans of those two faces' corners, whose mixes it runs between.
struct StripEnd {
    std::int32_t ring = -1, segment = -1;
    std::int32_t from = -1, to = -1;
    std::int32_t face = -1;
};

// The mixes of a plan's face at its first and last points.
Mix left_mix(const Work& w, const CornerPlan& plan) {
    return face_mix(w, plan.corner, w.point_at[static_cast<std::size_t>(plan.left)]);
}
Mix right_mix(const Work& w, const CornerPlan& plan) {
    return face_mix(w, plan.corner, w.point_at[static_cast<std::size_t>(plan.right)]);
}

}  // namespace

BevelResult bevel(Mesh& mesh, const SurfaceEdges& se, const std::int32_t* items, std::size_t count,
                  bool vertices, double width, std::int64_t segments, double profile) {
    if (!(std::isfinite(width) && width > 0))
        throw std::invalid_argument("width must be a finite number above 0");
    if (segments < 1) throw std::invalid_argument("segments must be at least 1");
    if (!(profile >= 0 && profile <= 1))
        throw std::invalid_argument("profile must lie between 0 and 1");
    const std::size_t ne = se.edge_count();
    const std::size_t nv = mesh.vertices.size();
    std::vector<std::uint8_t> chosen(vertices ? 0 : ne);
    // Per point, what names it in messages: a bevelled edge there or the vertex given.
    std::vector<std::int32_t> named(nv, -1);
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t x = items[i];
        if (vertices) {
            if (x < 0 || static_cast<std::size_t>(x) >= nv)
                throw std::out_of_range("vertex " + std::to_string(x) +
                                        " does not exist: the mesh has " + std::to_string(nv) +
                                        " vertices");
            const std::int32_t p = se.shadow[static_cast<std::size_t>(x)];
            if (named[p] < 0) named[p] = x;
            continue;
        }
        if (x < 0 || static_cast<std::size_t>(x) >= ne)
            throw std::out_of_range("edge " + std::to_string(x) + " does not exist: the mesh has " +
                                    std::to_string(ne) + (ne == 1 ? " edge" : " edges"));
        const std::size_t uses = se.uses(static_cast<std::size_t>(x));
        if (uses != 2)
            throw std::invalid_argument(
                "edge " + std::to_string(x) +
                (uses == 1 ? " is on the boundary: a bevel needs two faces along it"
                           : " has " + std::to_string(uses) + " faces: a bevel needs two"));
        chosen[static_cast<std::size_t>(x)] = 1;
        for (int k = 0; k < 2; ++k) {
            const std::int32_t p = se.ends[2 * static_cast<std::size_t>(x) + k];
            if (named[p] < 0) named[p] = x;
        }
    }
    auto refuse = [&](std::int32_t p, const std::string& why) {
        const std::string who = (vertices ? "vertex " : "edge ") + std::to_string(named[p]);
        throw std::invalid_argument(who + (vertices ? "" : " ends at a point that") + why);
    };

    // The points to bevel in order, and at each its first corner and the
    // number of its corners (a fan walked from the first must hold them all).
    std::vector<std::int32_t> slot_of(nv, -1), slot_point;
    for (std::size_t p = 0; p < nv; ++p)
        if (named[p] >= 0) {
            slot_of[p] = static_cast<std::int32_t>(slot_point.size());
            slot_point.push_back(static_cast<std::int32_t>(p));
        }
    std::vector<std::int64_t> first_corner(slot_point.size(), -1), corner_count(slot_point.size());
    const std::size_t nf = mesh.faces.size();
    {
        std::int64_t c = 0;
        for (std::size_t f = 0; f < nf; ++f)
            for (int r : mesh.faces[f].indices) {
                const std::int32_t sl = slot_of[static_cast<std::size_t>(se.shadow[r])];
                if (sl >= 0) {
                    if (first_corner[static_cast<std::size_t>(sl)] < 0)
                        first_corner[static_cast<std::size_t>(sl)] = c;
                    ++corner_count[static_cast<std::size_t>(sl)];
                }
                ++c;
            }
    }

    // Every point's fan, checked before anything changes.
    std::vector<Fan> fans;
    for (std::size_t sl = 0; sl < slot_point.size(); ++sl) {
        const std::int32_t pp = slot_point[sl];
        const std::int64_t total = corner_count[sl];
        if (total == 0) {
            if (vertices) refuse(pp, " is named by no face");
            continue;
        }
        Fan fan;
        fan.point = pp;
        std::int64_t c = first_corner[sl];
        do {
            fan.corners.push_back(c);
            const std::int32_t out = se.corner_edge[c];
            const std::int32_t in = se.corner_edge[se.prev(c)];
            if (out < 0 || in < 0) refuse(pp, " has a face with two corners there");
            if (se.uses(static_cast<std::size_t>(out)) != 2)
                refuse(pp, " lies on the boundary or where more than two faces meet");
            const std::int64_t s = se.edge_start[out];
            const std::int64_t d =
                se.edge_corners[s] == c ? se.edge_corners[s + 1] : se.edge_corners[s];
            c = se.next(d);
            if (se.shadow[se.record(mesh, c)] != pp)
                refuse(pp, " lies between faces wound against each other");
            if (static_cast<std::int64_t>(fan.corners.size()) > total)
                refuse(pp, " is where more than one fan of faces meet");
        } while (c != fan.corners.front());
        if (static_cast<std::int64_t>(fan.corners.size()) != total)
            refuse(pp, " is where more than one fan of faces meet");
        if (fan.corners.size() < 3) refuse(pp, " has fewer than three edges");
        fans.push_back(std::move(fan));
    }

    const auto s = static_cast<std::size_t>(segments);
    Work w{mesh, se, width, s, -std::log2(std::max(profile, 1e-300)), {}, {}, {}, {}, {}, {}, {},
           {},   {}, {},    {}};
    if (profile <= 0) w.exponent = HUGE_VAL;
    w.make_table();
    const bool round = std::abs(profile - 0.5) < 1e-12;
    const bool hollow = profile <= 0;

    std::vector<Ring> rings;
    std::vector<CornerPlan> plans;
    // The bevelled edges in order, and each one's place among them.
    std::vector<std::int32_t> chosen_edges, slot(vertices ? 0 : ne, -1);
    for (std::size_t e = 0; e < chosen.size(); ++e)
        if (chosen[e]) {
            slot[e] = static_cast<std::int32_t>(chosen_edges.size());
            chosen_edges.push_back(static_cast<std::int32_t>(e));
        }
    std::vector<StripEnd> strip_ends(2 * chosen_edges.size());
    std::vector<std::vector<int>> new_faces;

    auto emit = [&](std::vector<int>&& corners, std::int32_t from) {
        new_faces.push_back(std::move(corners));
        w.result.faces_from.push_back(from);
    };

    // Each fan's scratch, kept from one fan to the next.
    std::vector<std::int32_t> edge, attach;
    std::vector<Vector3d> dir, normal;
    std::vector<double> length;
    std::vector<std::uint8_t> cut;
    for (const Fan& fan : fans) {
        const std::size_t k = fan.corners.size();
        const Vector3d v = w.position(se.record(mesh, fan.corners[0]));
        // Fan place i: corner c_i; edge e_i comes into it, e_{i+1} leaves it.
        edge.assign(k, 0);
        dir.assign(k, Vector3d());
        normal.assign(k, Vector3d());
        length.assign(k, 0.0);
        cut.assign(k, 0);
        for (std::size_t i = 0; i < k; ++i) {
            const std::int64_t c = fan.corners[i];
            edge[i] = se.corner_edge[se.prev(c)];
            const Vector3d d = w.position(se.record(mesh, se.prev(c))) - v;
            length[i] = d.length();
            dir[i] = unit(d);
            normal[i] = face_normal(w, static_cast<std::size_t>(se.corner_face[c]));
            cut[i] = vertices ? 0 : chosen[static_cast<std::size_t>(edge[i])];
        }
        auto at = [&](std::size_t i) { return i % k; };
        // The point on each edge where the faces beside it end, or -1.
        attach.assign(k, -1);
        for (std::size_t i = 0; i < k; ++i) {
            if (cut[i]) continue;
            double sum = 0;
            int n = 0;
            if (vertices) {
                sum = width;
                n = 1;
            }
            for (std::size_t j : {at(i + k - 1), at(i + 1)}) {
                if (!cut[j]) continue;
                const double sine = cross(dir[i], dir[j]).length();
                sum += sine > 1e-9 ? width / sine : width;
                ++n;
            }
            if (n > 0) attach[i] = w.new_point(v + dir[i] * (sum / n));
        }
        for (std::size_t i = 0; i < k; ++i) {
            if (cut[i] || attach[i] >= 0) continue;
            std::size_t j = at(i + k - 1);
            while (attach[j] < 0) j = at(j + k - 1);
            attach[i] = attach[j];
        }

        // Each corner's new points, and the ring they make.
        const auto ring_id = static_cast<std::int32_t>(rings.size());
        Ring& ring = rings.emplace_back();
        const auto plan0 = static_cast<std::int32_t>(plans.size());
        for (std::size_t i = 0; i < k; ++i) {
            const std::size_t i1 = at(i + 1);
            CornerPlan plan;
            plan.ring = ring_id;
            if (cut[i] && cut[i1]) {
                // where the lines `width` inside the face from both edges meet
                const Vector3d n1 = unit(cross(normal[i], dir[i] * -1.0));
                const Vector3d n2 = unit(cross(normal[i], dir[i1]));
                const Vector3d u1 = dir[i] * -1.0;
                const double across = dot(u1, n2);
                const double along =
                    std::abs(across) > 1e-9 ? width * (1 - dot(n1, n2)) / across : 0;
                plan.left = plan.right = w.new_point(v + n1 * width + u1 * along);
            } else if (cut[i]) {
                plan.left = plan.right = attach[i1];
            } else if (cut[i1]) {
                plan.left = plan.right = attach[i];
            } else {
                plan.left = attach[i];
                plan.right = attach[i1];
            }
            const std::int64_t c = fan.corners[i];
            plan.corner = c;
            if (plan.left != plan.right) {
                Segment g;
                g.kind = Segment::face;
                g.corner = static_cast<int>(i);
                g.a = w.point_at[static_cast<std::size_t>(plan.left)];
                g.b = w.point_at[static_cast<std::size_t>(plan.right)];
                g.curved = vertices;
                g.control = v;
                plan.segment = static_cast<std::int32_t>(ring.segments.size());
                ring.segments.push_back(std::move(g));
            }
            plans.push_back(std::move(plan));
            if (cut[i1]) {
                Segment g;
                g.kind = Segment::strip;
                g.corner = static_cast<int>(i);
                ring.segments.push_back(std::move(g));
            }
        }
        // The strips' ends, now that every corner has its points.
        for (std::size_t g = 0; g < ring.segments.size(); ++g) {
            Segment& seg = ring.segments[g];
            if (seg.kind != Segment::strip) continue;
            const auto i = static_cast<std::size_t>(seg.corner);
            const std::size_t i1 = at(i + 1);
            const CornerPlan& from = plans[static_cast<std::size_t>(plan0) + i];
            const CornerPlan& to = plans[static_cast<std::size_t>(plan0) + i1];
            seg.a = w.point_at[static_cast<std::size_t>(from.right)];
            seg.b = w.point_at[static_cast<std::size_t>(to.left)];
            seg.curved = true;
            seg.control = v + dir[i1] * dot((seg.a + seg.b) * 0.5 - v, dir[i1]);
            const std::int32_t e = edge[i1];
            const int end = se.ends[2 * static_cast<std::size_t>(e)] == fan.point ? 0 : 1;
            StripEnd& se_end =
                strip_ends[2 * static_cast<std::size_t>(slot[static_cast<std::size_t>(e)]) +
                           static_cast<std::size_t>(end)];
            se_end.ring = ring_id;
            se_end.segment = static_cast<std::int32_t>(g);
            se_end.from = plan0 + static_cast<std::int32_t>(i);
            se_end.to = plan0 + static_cast<std::int32_t>(i1);
            se_end.face = se.corner_face[fan.corners[i]];
        }
        const std::size_t n = ring.segments.size();
        if (n < 2) refuse(fan.point, " leaves too few corners to bevel");
        // The ring's corners: where each segment starts.
        std::vector<std::int32_t> corner_point(n);
        for (std::size_t g = 0; g < n; ++g) {
            const Segment& seg = ring.segments[g];
            const CornerPlan& plan =
                plans[static_cast<std::size_t>(plan0) + static_cast<std::size_t>(seg.corner)];
            corner_point[g] = seg.kind == Segment::strip ? plan.right : plan.left;
        }
        if (n == 2) {
            // Both segments join the same two points: one curve serves both.
            Segment& g0 = ring.segments[0];
            Segment& g1 = ring.segments[1];
            if (g0.kind == Segment::strip && g1.kind == Segment::strip) {
                g0.control = (g0.control + g1.control) * 0.5;
            } else if (g1.kind == Segment::strip) {
                g0.curved = true;
                g0.control = g1.control;
            }
            g0.points.push_back(corner_point[0]);
            for (std::size_t j = 1; j < s; ++j)
                g0.points.push_back(
                    w.new_point(w.eval(g0, static_cast<double>(j) / static_cast<double>(s))));
            g0.points.push_back(corner_point[1]);
            g1.points.assign(g0.points.rbegin(), g0.points.rend());
            continue;
        }
        // The points along the ring's segments.
        for (std::size_t g = 0; g < n; ++g) {
            Segment& seg = ring.segments[g];
            seg.points.push_back(corner_point[g]);
            for (std::size_t j = 1; j < s; ++j)
                seg.points.push_back(
                    w.new_point(w.eval(seg, static_cast<double>(j) / static_cast<double>(s))));
            seg.points.push_back(corner_point[(g + 1) % n]);
        }
        // The mix of each segment's points where the patch uses them.
        auto segment_mix = [&](std::size_t g, double t) {
            const Segment& seg = ring.segments[g];
            const std::size_t i =
                static_cast<std::size_t>(plan0) + static_cast<std::size_t>(seg.corner);
            if (seg.kind == Segment::face)
                return lerp(left_mix(w, plans[i]), right_mix(w, plans[i]), t);
            const std::size_t i1 = static_cast<std::size_t>(plan0) + at(seg.corner + 1);
            return lerp(right_mix(w, plans[i]), left_mix(w, plans[i1]), t);
        };
        auto ring_record = [&](std::size_t g, std::size_t j) {
            return w.record(ring.segments[g].points[j],
                            segment_mix(g, static_cast<double>(j) / static_cast<double>(s)));
        };
        auto face_of = [&](std::size_t g) {
            return se.corner_face[fan.corners[static_cast<std::size_t>(ring.segments[g].corner)]];
        };
        if (s == 1) {  // one face closes the ring, against the faces round it
            std::vector<int> patch;
            for (std::size_t g = n; g-- > 0;) patch.push_back(ring_record(g, 0));
            emit(std::move(patch), face_of(0));
            continue;
        }
        const std::size_t h = s / 2;
        // The hollow square profile (0) runs each strip's end along two legs
        // through its inner corner.  Where each strip's second leg is the
        // next one's first (edges meeting square, as at a cube's corner),
        // their points are one and the strips close the corner themselves:
        // for an even number of segments nothing is left between them, for
        // an odd one the face across the legs' middles.  A patch there would
        // have no area and fold onto the legs.
        if (hollow) {
            bool legs_meet = true;
            for (std::size_t g = 0; g < n && legs_meet; ++g) {
                const Segment& here = ring.segments[g];
                const Segment& next = ring.segments[(g + 1) % n];
                for (std::size_t j = 1; j <= h && legs_meet; ++j) {
                    const Vector3d d = w.point_at[static_cast<std::size_t>(here.points[s - j])] -
                                       w.point_at[static_cast<std::size_t>(next.points[j])];
                    legs_meet = d.length() <= 1e-6 * width;
                }
            }
            if (legs_meet) {
                for (std::size_t g = 0; g < n; ++g)
                    for (std::size_t j = 1; j <= h; ++j)
                        ring.segments[(g + 1) % n].points[j] = ring.segments[g].points[s - j];
                if (s % 2) {
                    std::vector<int> middle_face;
                    for (std::size_t g = n; g-- > 0;) middle_face.push_back(ring_record(g, h));
                    emit(std::move(middle_face), face_of(0));
                }
                continue;
            }
            // Elsewhere the legs part.  At a sharp corner (a tetrahedron's)
            // the strips' hollows reach past the point, so that their ends,
            // seen along the point's normal (the sum of its faces' normals),
            // wind round it twice, and no patch across them is without a
            // fold.  So each strip's end is made shallower: its points are
            // drawn towards the straight chord between its sides, by the
            // largest of 1, 1/2, 1/4, ... 1/64 (else 0, the chord itself)
            // for which the ring winds once round the point with every leg
            // turning the same way.  A fan of triangles from a middle on the
            // point's normal line, at the ring's mean height, then closes it,
            // each triangle facing out; the strips run from that end to
            // their other.  A ring that winds badly even then (a saddle)
            // keeps the grid.
            Vector3d axis;
            for (std::size_t i = 0; i < k; ++i) axis += normal[i];
            if (axis.length() > 0) {
                axis.normalize();
                // The ring's points in ring order, where they lie and where
                // they would lie on their strip's chord.
                std::vector<std::int32_t> around;
                std::vector<Vector3d> deep, chord, placed;
                for (std::size_t g = 0; g < n; ++g) {
                    const Segment& seg = ring.segments[g];
                    for (std::size_t j = 0; j < s; ++j) {
                        const std::int32_t q = seg.points[j];
                        around.push_back(q);
                        deep.push_back(w.point_at[static_cast<std::size_t>(q)]);
                        chord.push_back(j > 0 && seg.kind == Segment::strip
                                            ? lerp(seg.a, seg.b,
                                                   static_cast<double>(j) / static_cast<double>(s))
                                            : deep.back());
                    }
                }
                const std::size_t m = around.size();
                placed.resize(m);
                Vector3d middle;
                auto winds_once = [&](double depth) {
                    Vector3d mean;
                    for (std::size_t i = 0; i < m; ++i) {
                        placed[i] = lerp(chord[i], deep[i], depth);
                        mean += placed[i];
                    }
                    mean = mean * (1.0 / static_cast<double>(m));
                    middle = v + axis * dot(mean - v, axis);
                    double turned = 0;
                    for (std::size_t i = 0; i < m; ++i) {
                        Vector3d a = placed[(i + 1) % m] - middle, b = placed[i] - middle;
                        a = a - axis * dot(a, axis);
                        b = b - axis * dot(b, axis);
                        const double sine = dot(cross(a, b), axis);
                        if (!(sine > 1e-9 * width * width)) return false;
                        turned += std::atan2(sine, dot(a, b));
                    }
                    return std::abs(turned - 2 * std::acos(-1.0)) < 1e-6;
                };
                double depth = 1;
                while (depth >= 1.0 / 64 && !winds_once(depth)) depth /= 2;
                if (depth >= 1.0 / 64 || winds_once(depth = 0)) {
                    for (std::size_t i = 0; i < m; ++i)
                        w.point_at[static_cast<std::size_t>(around[i])] = placed[i];
                    Mix middle_mix;
                    for (std::size_t g = 0; g < n; ++g)
                        middle_mix =
                            blend(middle_mix, 1.0, segment_mix(g, 0), 1.0 / static_cast<double>(n));
                    const std::int32_t centre = w.record(w.new_point(middle), middle_mix);
                    // against the faces round it, as the ring's other patches
                    for (std::size_t g = 0; g < n; ++g)
                        for (std::size_t j = 0; j < s; ++j) {
                            const int a = ring_record(g, j);
                            const int b =
                                j + 1 < s ? ring_record(g, j + 1) : ring_record((g + 1) % n, 0);
                            emit({centre, b, a}, face_of(g));
                        }
                    continue;
                }
            }
        }
        // The patch: a grid per corner of the ring, blended from its sides
        // (Coons) and laid on a sphere when the profiles are round.
        std::vector<Vector3d> mid(n);
        // The middle: from the ring's corners through its segments' middles
        // as far again, which is flat for a flat ring and the point itself
        // for square profiles.
        Vector3d centre;
        for (std::size_t g = 0; g < n; ++g) {
            mid[g] = w.eval(ring.segments[g], 0.5);
            centre += (mid[g] * 2.0 - ring.segments[g].a) * (1.0 / static_cast<double>(n));
        }
        bool sphere = round && s > 1;
        Vector3d middle;
        double radius = 0;
        if (sphere) {
            for (const Segment& seg : ring.segments) {
                if (!seg.curved) sphere = false;
                middle += (seg.a + seg.b - seg.control) * (1.0 / static_cast<double>(n));
            }
            std::size_t m = 0;
            for (const Segment& seg : ring.segments)
                for (std::int32_t q : seg.points) {
                    radius += (w.point_at[static_cast<std::size_t>(q)] - middle).length();
                    ++m;
                }
            radius /= static_cast<double>(m);
            for (const Segment& seg : ring.segments)
                for (std::int32_t q : seg.points)
                    if (std::abs((w.point_at[static_cast<std::size_t>(q)] - middle).length() -
                                 radius) > 0.02 * radius)
                        sphere = false;
        }
        auto place = [&](Vector3d p) {
            if (!sphere) return p;
            Vector3d d = p - middle;
            if (d.length() <= 0) return p;
            d.normalize();
            return middle + d * radius;
        };
        Mix centre_mix;
        for (std::size_t g = 0; g < n; ++g)
            centre_mix = blend(centre_mix, 1.0, segment_mix(g, 0), 1.0 / static_cast<double>(n));
        std::vector<Mix> mid_mix(n);
        for (std::size_t g = 0; g < n; ++g) mid_mix[g] = segment_mix(g, 0.5);
        const bool even = s % 2 == 0;
        std::int32_t centre_point = -1;
        std::vector<std::vector<std::int32_t>> spoke(n);
        if (even) {
            centre_point = w.new_point(place(centre));
            for (std::size_t g = 0; g < n; ++g) {
                spoke[g].push_back(ring.segments[g].points[h]);
                for (std::size_t j = 1; j < h; ++j)
                    spoke[g].push_back(w.new_point(place(
                        lerp(mid[g], centre, static_cast<double>(j) / static_cast<double>(h)))));
                spoke[g].push_back(centre_point);
            }
        }
        // grid[g][x][y]: records of the patch's corner g of the ring
        std::vector<std::vector<std::vector<std::int32_t>>> grid(n);
        for (std::size_t g = 0; g < n; ++g) {
            const std::size_t gp = (g + n - 1) % n;
            const Segment& seg = ring.segments[g];
            const Segment& prev = ring.segments[gp];
            auto& cells = grid[g];
            cells.assign(h + 1, std::vector<std::int32_t>(h + 1, -1));
            for (std::size_t x = 0; x <= h; ++x)
                for (std::size_t y = 0; y <= h; ++y) {
                    const double u = 2.0 * static_cast<double>(x) / static_cast<double>(s);
                    const double t = 2.0 * static_cast<double>(y) / static_cast<double>(s);
                    if (y == 0) {
                        cells[x][y] = ring_record(g, x);
                    } else if (x == 0) {
                        cells[x][y] = ring_record(gp, s - y);
                    } else {
                        const Mix corner_mix = segment_mix(g, 0);
                        const Mix m =
                            blend(blend(corner_mix, (1 - u) * (1 - t), mid_mix[g], u * (1 - t)),
                                  1.0, blend(mid_mix[gp], (1 - u) * t, centre_mix, u * t), 1.0);
                        std::int32_t q;
                        if (even && x == h) {
                            q = spoke[g][y];
                        } else if (even && y == h) {
                            q = spoke[gp][x];
                        } else {
                            const Vector3d coons =
                                w.eval(seg, u / 2) * (1 - t) + lerp(mid[gp], centre, u) * t +
                                w.eval(prev, 1 - t / 2) * (1 - u) + lerp(mid[g], centre, t) * u -
                                (seg.a * ((1 - u) * (1 - t)) + mid[g] * (u * (1 - t)) +
                                 mid[gp] * ((1 - u) * t) + centre * (u * t));
                            q = w.new_point(place(coons));
                        }
                        cells[x][y] = w.record(q, m);
                    }
                }
            // reversed: the patch runs against the faces round it
            for (std::size_t x = 0; x < h; ++x)
                for (std::size_t y = 0; y < h; ++y)
                    emit({cells[x][y], cells[x][y + 1], cells[x + 1][y + 1], cells[x + 1][y]},
                         face_of(g));
        }
        if (!even) {
            for (std::size_t g = 0; g < n; ++g) {
                const auto& here = grid[g];
                const auto& next = grid[(g + 1) % n];
                for (std::size_t y = 0; y < h; ++y)
                    emit({next[y][h], here[h][y], here[h][y + 1], next[y + 1][h]}, face_of(g));
            }
            std::vector<int> middle_face;
            for (std::size_t g = n; g-- > 0;) middle_face.push_back(grid[g][h][h]);
            emit(std::move(middle_face), face_of(0));
        }
    }

    // The strips along the bevelled edges.
    std::vector<int> a(s + 1), b(s + 1);
    if (!vertices) {
        for (std::size_t i = 0; i < chosen_edges.size(); ++i) {
            const StripEnd& p = strip_ends[2 * i];
            const StripEnd& q = strip_ends[2 * i + 1];
            const Segment& sp = rings[static_cast<std::size_t>(p.ring)]
                                    .segments[static_cast<std::size_t>(p.segment)];
            const Segment& sq = rings[static_cast<std::size_t>(q.ring)]
                                    .segments[static_cast<std::size_t>(q.segment)];
            const Mix p_from = right_mix(w, plans[static_cast<std::size_t>(p.from)]);
            const Mix p_to = left_mix(w, plans[static_cast<std::size_t>(p.to)]);
            const Mix q_from = right_mix(w, plans[static_cast<std::size_t>(q.from)]);
            const Mix q_to = left_mix(w, plans[static_cast<std::size_t>(q.to)]);
            for (std::size_t j = 0; j <= s; ++j) {
                const double t = static_cast<double>(j) / static_cast<double>(s);
                a[j] = w.record(sp.points[j], lerp(p_from, p_to, t));
                b[s - j] = w.record(sq.points[j], lerp(q_from, q_to, t));
            }
            for (std::size_t j = 0; j < s; ++j) emit({b[j], a[j], a[j + 1], b[j + 1]}, p.face);
        }
    }

    // The faces round the points, their corners there replaced.  A corner
    // at a bevelled point finds its plan through its point's fan.
    std::vector<std::pair<std::size_t, std::vector<int>>> changed;
    {
        std::vector<std::int32_t> touched;
        std::vector<std::int32_t> fan_of(slot_point.size(), -1), plan_start(fans.size());
        std::int32_t plan_count = 0;
        for (std::size_t i = 0; i < fans.size(); ++i) {
            const Fan& fan = fans[i];
            fan_of[static_cast<std::size_t>(slot_of[static_cast<std::size_t>(fan.point)])] =
                static_cast<std::int32_t>(i);
            plan_start[i] = plan_count;
            plan_count += static_cast<std::int32_t>(fan.corners.size());
            for (std::int64_t c : fan.corners) touched.push_back(se.corner_face[c]);
        }
        std::sort(touched.begin(), touched.end());
        touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
        changed.reserve(touched.size());
        for (const std::int32_t tf : touched) {
            const auto f = static_cast<std::size_t>(tf);
            std::vector<int> corners;
            for (std::int64_t c = se.corner_start[f]; c < se.corner_start[f + 1]; ++c) {
                const std::int32_t r = se.record(mesh, c);
                const std::int32_t sl = slot_of[static_cast<std::size_t>(se.shadow[r])];
                const std::int32_t fi = sl < 0 ? -1 : fan_of[static_cast<std::size_t>(sl)];
                if (fi < 0) {
                    corners.push_back(r);
                    continue;
                }
                const Fan& fan = fans[static_cast<std::size_t>(fi)];
                const auto place = static_cast<std::int32_t>(
                    std::find(fan.corners.begin(), fan.corners.end(), c) - fan.corners.begin());
                const CornerPlan& plan = plans[static_cast<std::size_t>(
                    plan_start[static_cast<std::size_t>(fi)] + place)];
                const Mix left = left_mix(w, plan);
                corners.push_back(w.record(plan.left, left));
                if (plan.segment >= 0) {
                    const Mix right = right_mix(w, plan);
                    const Segment& seg = rings[static_cast<std::size_t>(plan.ring)]
                                             .segments[static_cast<std::size_t>(plan.segment)];
                    for (std::size_t j = 1; j < s; ++j)
                        corners.push_back(w.record(
                            seg.points[j],
                            lerp(left, right, static_cast<double>(j) / static_cast<double>(s))));
                    corners.push_back(w.record(plan.right, right));
                }
            }
            changed.emplace_back(f, std::move(corners));
        }
    }

    // Nothing has changed so far: now the mesh.
    const auto v0 = static_cast<std::int64_t>(nv);
    if (v0 + static_cast<std::int64_t>(w.added.size()) > Mesh::max_count ||
        static_cast<std::int64_t>(nf + new_faces.size()) > Mesh::max_count)
        throw std::length_error("the bevelled mesh would have more than " +
                                std::to_string(Mesh::max_count) + " vertices or faces");
    BevelResult result = std::move(w.result);
    result.from_start.insert(result.from_start.begin(), 0);
    std::vector<std::int32_t> shadow;  // the table's, which may be kept for other calls
    shadow.reserve(nv + w.added.size());
    shadow.assign(se.shadow.begin(), se.shadow.end());
    mesh.vertices.reserve(nv + w.added.size());
    for (std::size_t i = 0; i < w.added.size(); ++i) {
        mesh.append_vertex(w.added[i]);
        shadow.push_back(w.added_point[i]);
    }
    for (auto& [f, corners] : changed) mesh.faces[f].indices.assign(corners.data(), corners.size());
    mesh.faces.reserve(nf + new_faces.size());
    for (auto& corners : new_faces) {
        result.faces.push_back(static_cast<std::int32_t>(mesh.faces.size()));
        mesh.faces.emplace_back().indices.assign(corners.data(), corners.size());
    }
    std::vector<std::int32_t> touched;
    for (const auto& [f, corners] : changed)
        touched.insert(touched.end(), corners.begin(), corners.end());
    for (const auto& corners : new_faces)
        touched.insert(touched.end(), corners.begin(), corners.end());
    if (merge_new_points(mesh, nv, {}, shadow)) {
        recompute_normals_near(mesh, shadow, touched, {});
    } else {
        shadow = shadow_index(mesh);
        recompute_normals(mesh, shadow);
    }
    result.shadow = std::move(shadow);
    return result;
}

}  // namespace Quarvel::Core
