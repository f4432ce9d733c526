/*
 * Builds the convex hull of a point cloud, and integrates volume, centre and inertia over a mesh.
 * The hull grows from a tetrahedron: each step takes the point farthest outside one face, removes
 * the faces that point sees and closes the gap with a cone of new ones. Points still outside pass
 * from removed faces to new ones until no live face has any. convex_hull() then rebuilds the
 * result without corners that lie on a flat side or edge; mass_properties() works on its own.
 */
#include "quarvel/core/solids.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace Quarvel::Core {

namespace {

struct V3 {
    double x, y, z;
};
inline V3 sub(const V3& a, const V3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline V3 cross(const V3& a, const V3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double dot(const V3& a, const V3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Faces refer to each other by index in `faces_`, since the vector may move its elements when it
// grows. A removed face keeps its place with `alive` cleared, so these indices stay valid. `next`
// is filled in after make_face(), by link_all() for the first four faces and by add() for the
// rest.
struct HullFace {
    std::int32_t v[3];
    std::int32_t next[3];  // the face across edge (v[i], v[i + 1])
    V3 normal;             // unit, outwards
    double offset;         // normal . p for p on the plane
    // Points more than eps_ beyond this face. A point is in one list at most, even if it lies
    // outside several faces.
    std::vector<std::int32_t> outside;
    bool alive = true;
    std::int32_t seen_by = -1;  // the last eye that saw it
};

class Quickhull {
public:
    Quickhull(const double* points, std::size_t count) : n_(count) {
        p_.resize(count);
        double extent = 0;
        for (std::size_t i = 0; i < count; ++i) {
            p_[i] = {points[3 * i], points[3 * i + 1], points[3 * i + 2]};
            extent = std::max({extent, std::fabs(p_[i].x), std::fabs(p_[i].y), std::fabs(p_[i].z)});
        }
        // rounding of a plane through points of this size
        eps_ = 3 * std::numeric_limits<double>::epsilon() * 3 * extent * 4;
    }

    // Each add() turns one outside point into a corner and removes the face it was given, so at
    // most n_ - 4 calls are made. Call run() once per object, because start() appends to faces_
    // without clearing it.
    std::vector<std::int32_t> run() {
        start();
        for (std::size_t f = 0; f < faces_.size(); ++f) {
            // faces_ grows as faces are added; each alive face with outside
            // points is worked on once it comes up (and again if it stays alive)
            while (faces_[f].alive && !faces_[f].outside.empty()) add(f);
        }
        std::vector<std::int32_t> out;
        for (const HullFace& f : faces_)
            if (f.alive) out.insert(out.end(), f.v, f.v + 3);
        return out;
    }

private:
    std::size_t n_;
    std::vector<V3> p_;
    double eps_;
    std::vector<HullFace> faces_;

    double distance(const HullFace& f, std::int32_t i) const {
        return dot(f.normal, p_[i]) - f.offset;
    }

    std::int32_t make_face(std::int32_t a, std::int32_t b, std::int32_t c) {
        HullFace f;
        f.v[0] = a;
        f.v[1] = b;
        f.v[2] = c;
        V3 nrm = cross(sub(p_[b], p_[a]), sub(p_[c], p_[a]));
        const double len = std::sqrt(dot(nrm, nrm));
        // A triangle without area keeps a zero normal and so a zero offset. distance() is then 0
        // for every point, and the face is neither seen nor given outside points.
        if (len > 0) nrm = {nrm.x / len, nrm.y / len, nrm.z / len};
        f.normal = nrm;
        f.offset = dot(nrm, p_[a]);
        faces_.push_back(std::move(f));
        return static_cast<std::int32_t>(faces_.size() - 1);
    }

    void start() {
        if (n_ < 4) throw FlatHull("a hull needs at least four points that span a volume");
        // the two points farthest apart along an axis, the point farthest
        // from their line, and the point farthest from their plane
        std::int32_t lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
        for (std::size_t i = 0; i < n_; ++i) {
            const double c[3] = {p_[i].x, p_[i].y, p_[i].z};
            for (int a = 0; a < 3; ++a) {
                const double l[3] = {p_[lo[a]].x, p_[lo[a]].y, p_[lo[a]].z};
                const double h[3] = {p_[hi[a]].x, p_[hi[a]].y, p_[hi[a]].z};
                if (c[a] < l[a]) lo[a] = static_cast<std::int32_t>(i);
                if (c[a] > h[a]) hi[a] = static_cast<std::int32_t>(i);
            }
        }
        std::int32_t a = lo[0], b = hi[0];
        double best = -1;
        for (int k = 0; k < 3; ++k) {
            const V3 d = sub(p_[hi[k]], p_[lo[k]]);
            if (dot(d, d) > best) {
                best = dot(d, d);
                a = lo[k];
                b = hi[k];
            }
        }
        const V3 ab = sub(p_[b], p_[a]);
        std::int32_t c = -1;
        best = 0;
        for (std::size_t i = 0; i < n_; ++i) {
            const V3 x = cross(ab, sub(p_[i], p_[a]));
            if (dot(x, x) > best) {
                best = dot(x, x);
                c = static_cast<std::int32_t>(i);
            }
        }
        // The cross product's length is |ab| times the distance from the line, so this compares
        // that distance with eps_. If all points coincide, ab is zero and no c is found.
        if (c < 0 || std::sqrt(best) <= eps_ * std::sqrt(dot(ab, ab)))
            throw FlatHull("the points lie on one line, so their hull has no volume");
        V3 nrm = cross(ab, sub(p_[c], p_[a]));
        const double len = std::sqrt(dot(nrm, nrm));
        nrm = {nrm.x / len, nrm.y / len, nrm.z / len};
        std::int32_t d = -1;
        best = 0;
        for (std::size_t i = 0; i < n_; ++i) {
            const double h = std::fabs(dot(nrm, sub(p_[i], p_[a])));
            if (h > best) {
                best = h;
                d = static_cast<std::int32_t>(i);
            }
        }
        if (d < 0 || best <= eps_)
            throw FlatHull("the points lie in one plane, so their hull has no volume");
        // The normal of abc must point away from d. When d lies on the side it points to, swapping
        // b and c turns the triangle over, and the other three windings follow from that.
        if (dot(nrm, sub(p_[d], p_[a])) > 0) std::swap(b, c);  // d below abc
        // faces abc, adb, bdc, cda, each wound outwards
        make_face(a, b, c);
        make_face(a, d, b);
        make_face(b, d, c);
        make_face(c, d, a);
        link_all();
        std::vector<std::int32_t> all;
        all.reserve(n_);
        for (std::size_t i = 0; i < n_; ++i) {
            const auto ii = static_cast<std::int32_t>(i);
            if (ii != a && ii != b && ii != c && ii != d) all.push_back(ii);
        }
        assign(all, 0, faces_.size());
    }

    // Links the first faces across their shared edges.
    void link_all() {
        for (std::size_t f = 0; f < faces_.size(); ++f)
            for (int i = 0; i < 3; ++i) {
                // Faces wound alike pass a shared edge in opposite directions, so the neighbour
                // across (u, w) holds (w, u). Edge (a, b) of the first face is the last edge, (b,
                // a), of the second.
                const std::int32_t u = faces_[f].v[i], w = faces_[f].v[(i + 1) % 3];
                for (std::size_t g = 0; g < faces_.size(); ++g)
                    for (int j = 0; j < 3; ++j)
                        if (faces_[g].v[j] == w && faces_[g].v[(j + 1) % 3] == u)
                            faces_[f].next[i] = static_cast<std::int32_t>(g);
            }
    }

    // Gives each point to the first face among [from, to) it lies outside of.
    void assign(const std::vector<std::int32_t>& points, std::size_t from, std::size_t to) {
        // A point that is not more than eps_ outside one of these faces joins no list and is not
        // looked at again: it counts as inside.
        for (std::int32_t i : points)
            for (std::size_t f = from; f < to; ++f)
                if (faces_[f].alive && distance(faces_[f], i) > eps_) {
                    faces_[f].outside.push_back(i);
                    break;
                }
    }

    void add(std::size_t start) {
        // the farthest point outside the face
        const HullFace& sf = faces_[start];
        std::int32_t eye = sf.outside[0];
        double far = distance(sf, eye);
        for (std::int32_t i : sf.outside) {
            const double h = distance(sf, i);
            if (h > far) {
                far = h;
                eye = i;
            }
        }
        // the faces it sees, found across edges from the first, and the
        // horizon: edges between a face it sees and one it does not
        std::vector<std::int32_t> seen{static_cast<std::int32_t>(start)}, stack{seen[0]};
        // A point is the eye only once, so its index marks the faces seen in this step and old
        // marks need no clearing.
        faces_[start].seen_by = eye;
        struct Edge {
            std::int32_t a, b, across;
        };
        std::vector<Edge> horizon;
        while (!stack.empty()) {
            const std::int32_t f = stack.back();
            stack.pop_back();
            for (int i = 0; i < 3; ++i) {
                const std::int32_t g = faces_[f].next[i];
                if (faces_[g].seen_by == eye) continue;
                if (distance(faces_[g], eye) > eps_) {
                    faces_[g].seen_by = eye;
                    seen.push_back(g);
                    stack.push_back(g);
                } else {
                    // Kept in the direction of the removed face, so that the new face (a, b, eye)
                    // takes over its winding and still passes the edge opposite to `across`.
                    horizon.push_back({faces_[f].v[i], faces_[f].v[(i + 1) % 3], g});
                }
            }
        }
        // a cone of new faces from the horizon to the eye
        std::vector<std::int32_t> orphans;
        for (std::int32_t f : seen) {
            faces_[f].alive = false;
            orphans.insert(orphans.end(), faces_[f].outside.begin(), faces_[f].outside.end());
            faces_[f].outside = {};
        }
        const std::size_t first = faces_.size();
        std::unordered_map<std::int32_t, std::int32_t> starting, ending;
        for (const Edge& e : horizon) {
            const std::int32_t nf = make_face(e.a, e.b, eye);
            starting[e.a] = nf;
            ending[e.b] = nf;
            // Taken after make_face(), which may have moved the faces. The neighbour's link still
            // names the removed face and is turned to the new one.
            HullFace& g = faces_[e.across];
            for (int j = 0; j < 3; ++j)
                if (g.v[j] == e.b && g.v[(j + 1) % 3] == e.a) g.next[j] = nf;
            faces_[nf].next[0] = e.across;
        }
        // The horizon is a closed ring, so each of its points starts one edge and ends one. For a
        // ring 1, 2, 3 with eye e, face (1, 2, e) meets (2, 3, e) across (2, e) and (3, 1, e)
        // across (e, 1).
        for (std::size_t nf = first; nf < faces_.size(); ++nf) {
            HullFace& f = faces_[nf];
            f.next[1] = starting.at(f.v[1]);  // edge (b, eye)
            f.next[2] = ending.at(f.v[0]);    // edge (eye, a)
        }
        orphans.erase(std::remove(orphans.begin(), orphans.end(), eye), orphans.end());
        assign(orphans, first, faces_.size());
    }
};

}  // namespace

std::vector<std::int32_t> convex_hull(const double* points, std::size_t count) {
    if (count > static_cast<std::size_t>(Mesh::max_count))
        throw std::length_error("too many points for a hull");
    std::vector<std::int32_t> hull = Quickhull(points, count).run();
    // A point on a hull edge or inside a hull face can become a corner of
    // an intermediate hull and stay; the hull of the corners whose faces
    // lie in three planes or more drops it.
    for (int round = 0; round < 8; ++round) {
        const std::size_t t = hull.size() / 3;
        std::vector<V3> normal(t);
        for (std::size_t f = 0; f < t; ++f) {
            const double* a = points + 3 * hull[3 * f];
            const double* b = points + 3 * hull[3 * f + 1];
            const double* c = points + 3 * hull[3 * f + 2];
            V3 nrm = cross({b[0] - a[0], b[1] - a[1], b[2] - a[2]},
                           {c[0] - a[0], c[1] - a[1], c[2] - a[2]});
            const double len = std::sqrt(dot(nrm, nrm));
            normal[f] = len > 0 ? V3{nrm.x / len, nrm.y / len, nrm.z / len} : nrm;
        }
        std::unordered_map<std::int32_t, std::vector<std::int32_t>> around;
        for (std::size_t i = 0; i < hull.size(); ++i)
            around[hull[i]].push_back(static_cast<std::int32_t>(i / 3));
        std::vector<std::int32_t> corners;
        bool dropped = false;
        for (const auto& [v, faces] : around) {
            std::vector<V3> planes;
            for (std::int32_t f : faces) {
                bool known = false;
                // Normals less than about 1.4e-5 radians apart count as one plane, so a flat side
                // split into triangles counts once. A cube's corner touches three planes and
                // stays; a point midway along its edge touches two and goes.
                for (const V3& q : planes) known = known || dot(q, normal[f]) > 1 - 1e-10;
                if (!known) planes.push_back(normal[f]);
            }
            if (planes.size() >= 3)
                corners.push_back(v);
            else
                dropped = true;
        }
        if (!dropped || corners.size() < 4) break;
        // The map's order is unspecified; sorting gives Quickhull the corners in an order that
        // does not depend on it.
        std::sort(corners.begin(), corners.end());
        std::vector<double> subset(3 * corners.size());
        for (std::size_t i = 0; i < corners.size(); ++i)
            std::copy(points + 3 * corners[i], points + 3 * corners[i] + 3, &subset[3 * i]);
        std::vector<std::int32_t> again;
        try {
            again = Quickhull(subset.data(), corners.size()).run();
        } catch (const FlatHull&) {
            break;
        }
        // Indices into `subset` become indices into the caller's points again.
        for (std::int32_t& v : again) v = corners[v];
        hull.swap(again);
    }
    return hull;
}

// Turns volume integrals into sums over the surface, so the mesh must be closed for the results to
// describe a body. Density is one, so the volume also serves as the mass. Faces wound inwards
// negate the volume and the inertia but leave the centre as it is.
MassProperties mass_properties(const Mesh& mesh) {
    // about a point inside the bounds, so that large coordinates cancel less
    const std::size_t n = mesh.vertices.size();
    double ref[3] = {0, 0, 0};
    if (n > 0) {
        const Vector3f& p = mesh.vertices[0].position;
        ref[0] = p.x;
        ref[1] = p.y;
        ref[2] = p.z;
    }
    double in[10] = {};
    // Polynomials of one coordinate at a triangle's three corners, shared by the integrals below.
    // For 1, 2, 3 they give f1 = 6, f2 = 25, f3 = 90 and g = 32, 41, 52.
    auto sub_expressions = [](double w0, double w1, double w2, double& f1, double& f2, double& f3,
                              double& g0, double& g1, double& g2) {
        const double t0 = w0 + w1;
        f1 = t0 + w2;
        const double t1 = w0 * w0;
        const double t2 = t1 + w1 * t0;
        f2 = t2 + w2 * f1;
        f3 = w0 * t1 + w1 * t2 + w2 * f2;
        g0 = f2 + w0 * (f1 + w0);
        g1 = f2 + w1 * (f1 + w1);
        g2 = f2 + w2 * (f1 + w2);
    };
    for (const Face& face : mesh.faces) {
        const std::size_t k = face.indices.size();
        if (k < 3) continue;
        auto at = [&](std::size_t c) {
            const Vector3f& p = mesh.vertices[face.indices[c]].position;
            return V3{p.x - ref[0], p.y - ref[1], p.z - ref[2]};
        };
        const V3 p0 = at(0);
        // A fan from corner 0. In a flat concave face some triangles turn the other way, and their
        // negative share cancels what the others cover too much.
        for (std::size_t c = 1; c + 1 < k; ++c) {
            const V3 p1 = at(c), p2 = at(c + 1);
            const V3 d = cross(sub(p1, p0), sub(p2, p0));
            double f1x, f2x, f3x, g0x, g1x, g2x, f1y, f2y, f3y, g0y, g1y, g2y, f1z, f2z, f3z, g0z,
                g1z, g2z;
            sub_expressions(p0.x, p1.x, p2.x, f1x, f2x, f3x, g0x, g1x, g2x);
            sub_expressions(p0.y, p1.y, p2.y, f1y, f2y, f3y, g0y, g1y, g2y);
            sub_expressions(p0.z, p1.z, p2.z, f1z, f2z, f3z, g0z, g1z, g2z);
            // In order: the volume, the integrals of x, y and z, those of their squares, then
            // those of xy, yz and zx.
            in[0] += d.x * f1x;
            in[1] += d.x * f2x;
            in[2] += d.y * f2y;
            in[3] += d.z * f2z;
            in[4] += d.x * f3x;
            in[5] += d.y * f3y;
            in[6] += d.z * f3z;
            in[7] += d.x * (p0.y * g0x + p1.y * g1x + p2.y * g2x);
            in[8] += d.y * (p0.z * g0y + p1.z * g1y + p2.z * g2y);
            in[9] += d.z * (p0.x * g0z + p1.x * g1z + p2.x * g2z);
        }
    }
    // For an outward tetrahedron with corners at the reference point and one unit along each axis,
    // in[0] and in[1] both sum to 1. They become 1/6 and 1/24, which puts cx at 1/4.
    const double scale[10] = {1.0 / 6,  1.0 / 24, 1.0 / 24,  1.0 / 24,  1.0 / 60,
                              1.0 / 60, 1.0 / 60, 1.0 / 120, 1.0 / 120, 1.0 / 120};
    for (int i = 0; i < 10; ++i) in[i] *= scale[i];
    MassProperties out;
    const double m = in[0];
    out.volume = m;
    // Without volume there is no centre to divide out, so the other members keep their initial
    // values.
    if (m == 0) return out;
    const double cx = in[1] / m, cy = in[2] / m, cz = in[3] / m;
    out.centre[0] = cx + ref[0];
    out.centre[1] = cy + ref[1];
    out.centre[2] = cz + ref[2];
    // The parallel axis rule moves the tensor from the reference point to the centre of mass.
    // `ref` is not added here, since the integrals and cx, cy, cz are all relative to it.
    const double xx = in[5] + in[6] - m * (cy * cy + cz * cz);
    const double yy = in[4] + in[6] - m * (cz * cz + cx * cx);
    const double zz = in[4] + in[5] - m * (cx * cx + cy * cy);
    const double xy = -(in[7] - m * cx * cy);
    const double yz = -(in[8] - m * cy * cz);
    const double xz = -(in[9] - m * cz * cx);
    const double t[9] = {xx, xy, xz, xy, yy, yz, xz, yz, zz};
    std::copy(t, t + 9, out.inertia);
    return out;
}

}  // namespace Quarvel::Core
