#include "quarvel/core/operations.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "quarvel/core/normals_lag.h"
#include "quarvel/core/side_by_side.h"
#include "quarvel/core/surface.h"
#include "quarvel/core/triangulate.h"
#include "quarvel/core/wide.h"
#include "quarvel/core/winding.h"

namespace Quarvel::Core {

namespace {

using namespace Wide;

// Newell's normal of a polygon, not normalised: twice its area vector.  Taken
// relative to the first corner, so that a face far from the origin keeps its
// precision.
Vector3d newell(const Vertex* vs, const IndexList& corners) {
    Vector3d n;
    const std::size_t size = corners.size();
    if (size < 3) return n;
    const Vector3d origin = widen(vs[corners[0]].position);
    Vector3d a;  // the first corner, relative to itself
    for (std::size_t k = 0; k < size; ++k) {
        const Vector3d b = k + 1 < size ? widen(vs[corners[k + 1]].position) - origin : Vector3d();
        n.x += (a.y - b.y) * (a.z + b.z);
        n.y += (a.z - b.z) * (a.x + b.x);
        n.z += (a.x - b.x) * (a.y + b.y);
        a = b;
    }
    return n;
}

std::string counted(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

void check_positions(const std::int32_t* items, std::size_t count, std::size_t size,
                     const char* one, const char* many) {
    for (std::size_t i = 0; i < count; ++i) {
        if (items[i] < 0 || static_cast<std::size_t>(items[i]) >= size) {
            throw std::out_of_range(std::string(one) + " " + std::to_string(items[i]) +
                                    " does not exist: the mesh has " + counted(size, one, many));
        }
    }
}

void check_count(std::size_t current, std::size_t extra, const char* what) {
    if (static_cast<std::int64_t>(current) + static_cast<std::int64_t>(extra) > Mesh::max_count) {
        throw std::length_error(std::string("the mesh would have ") +
                                std::to_string(current + extra) + " " + what +
                                ", more than the limit of " + std::to_string(Mesh::max_count));
    }
}

// Room for `extra` more records, grown geometrically as the core does, so that
// nothing appended afterwards allocates.
template <typename Sequence>
void reserve_more(Sequence& seq, std::size_t extra) {
    const std::size_t needed = seq.size() + extra;
    if (needed > seq.capacity()) seq.reserve(std::max(needed, seq.capacity() * 2));
}

// The distinct selected faces in order of first appearance, with the place of
// that appearance in the caller's array, after every check.
struct Selection {
    std::vector<std::int32_t> faces;
    std::vector<std::size_t> first;
};

Selection select_faces(const Mesh& mesh, const std::int32_t* faces, std::size_t count) {
    check_positions(faces, count, mesh.faces.size(), "face", "faces");
    Selection sel;
    detail::check_entries(mesh);
    std::vector<std::uint8_t> seen(mesh.faces.size());
    sel.faces.reserve(count);
    sel.first.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (seen[faces[i]]) continue;
        seen[faces[i]] = 1;
        sel.faces.push_back(faces[i]);
        sel.first.push_back(i);
    }
    return sel;
}

// Numbers the distinct values of `keys` in order of first appearance:
// id[i] is the number of keys[i], and first[n] the first place of number n.
void number_distinct(const std::vector<std::uint64_t>& keys, std::vector<std::int32_t>& id,
                     std::vector<std::int32_t>& first) {
    const std::size_t n = keys.size();
    std::vector<std::pair<std::uint64_t, std::uint32_t>> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = {keys[i], static_cast<std::uint32_t>(i)};
    std::sort(order.begin(), order.end());
    std::vector<std::uint32_t> rep(n);
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i;
        for (; j < n && order[j].first == order[i].first; ++j)
            rep[order[j].second] = order[i].second;
        i = j;
    }
    id.resize(n);
    first.clear();
    first.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (rep[i] == i) {
            id[i] = static_cast<std::int32_t>(first.size());
            first.push_back(static_cast<std::int32_t>(i));
        } else {
            id[i] = id[rep[i]];
        }
    }
}

// How the selected faces fit together.  Corners are numbered face after face
// in selection order; a corner stands for the edge to the next corner of its
// face.  A group is one fan of a region's faces around a vertex (the corners
// at the vertex joined through edges that two of the faces share; without
// regions, one corner), and becomes one new vertex where the operation
// copies it.  A region that touches itself at a vertex has two fans there,
// and so two copies, which keeps every new edge between two faces.
struct Layout {
    std::vector<std::size_t> start;      // corners of selected face i: [start[i], start[i + 1])
    std::vector<std::int32_t> vertex;    // per corner: its record
    std::vector<std::int32_t> point;     // per corner: its point (the shadow of its record)
    std::vector<std::int32_t> face;      // per corner: its selected face
    std::vector<std::uint8_t> boundary;  // per corner: no other selected corner has its edge
    std::vector<std::int32_t> region;    // per selected face
    std::int32_t regions = 0;
    std::vector<std::int32_t> group;        // per corner
    std::vector<std::int32_t> group_first;  // per group: its first corner
    // Per group: no boundary edge ends at it and no other group has its
    // vertex, so the region's faces close around the vertex and it can move
    // with them instead of being copied.
    std::vector<std::uint8_t> inside;

    std::size_t next(std::size_t c) const {
        const std::size_t i = static_cast<std::size_t>(face[c]);
        return c + 1 < start[i + 1] ? c + 1 : start[i];
    }
};

inline std::size_t find_root(std::vector<std::int32_t>& parent, std::size_t i) {
    while (static_cast<std::size_t>(parent[i]) != i) {
        parent[i] = parent[parent[i]];
        i = static_cast<std::size_t>(parent[i]);
    }
    return i;
}

// Joins the sets of a and b; the lower root wins, so that a set is named by
// its first member.
inline void join(std::vector<std::int32_t>& parent, std::size_t a, std::size_t b) {
    a = find_root(parent, a);
    b = find_root(parent, b);
    if (a != b) parent[std::max(a, b)] = static_cast<std::int32_t>(std::min(a, b));
}

// Without `regions` every face is a region of its own and every corner a
// group; with them, the selection's edges are sorted to find which are shared,
// which faces join and which corners make one fan.
Layout make_layout(const Mesh& mesh, const std::vector<std::int32_t>& selected, bool regions,
                   const std::vector<std::int32_t>& shadow) {
    Layout lay;
    const std::size_t k = selected.size();
    lay.start.resize(k + 1);
    for (std::size_t i = 0; i < k; ++i)
        lay.start[i + 1] = lay.start[i] + mesh.faces[selected[i]].indices.size();
    const std::size_t corners = lay.start[k];
    lay.vertex.resize(corners);
    lay.face.resize(corners);
    for (std::size_t i = 0; i < k; ++i) {
        const IndexList& list = mesh.faces[selected[i]].indices;
        std::copy(list.begin(), list.end(),
                  lay.vertex.begin() + static_cast<std::ptrdiff_t>(lay.start[i]));
        std::fill_n(lay.face.begin() + static_cast<std::ptrdiff_t>(lay.start[i]), list.size(),
                    static_cast<std::int32_t>(i));
    }
    lay.point.resize(corners);
    for (std::size_t c = 0; c < corners; ++c) lay.point[c] = shadow[lay.vertex[c]];
    lay.region.resize(k);
    if (!regions) {
        lay.boundary.assign(corners, 1);
        std::iota(lay.region.begin(), lay.region.end(), 0);
        lay.regions = static_cast<std::int32_t>(k);
        lay.group.resize(corners);
        std::iota(lay.group.begin(), lay.group.end(), 0);
        lay.group_first = lay.group;
        lay.inside.assign(corners, 0);
        return lay;
    }

    // Corners sorted by edge: a run of one is a boundary edge; a longer run
    // joins its faces into one region, and at each end of the edge, the
    // faces' corners into one fan.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> edges(corners);
    for (std::size_t c = 0; c < corners; ++c) {
        const auto a = static_cast<std::uint32_t>(lay.point[c]);
        const auto b = static_cast<std::uint32_t>(lay.point[lay.next(c)]);
        edges[c] = {(std::uint64_t(std::min(a, b)) << 32) | std::max(a, b),
                    static_cast<std::uint32_t>(c)};
    }
    std::sort(edges.begin(), edges.end());
    std::vector<std::int32_t> face_parent(k), corner_parent(corners);
    std::iota(face_parent.begin(), face_parent.end(), 0);
    std::iota(corner_parent.begin(), corner_parent.end(), 0);
    lay.boundary.assign(corners, 0);
    for (std::size_t i = 0; i < corners;) {
        const std::size_t x = edges[i].second;
        const int a = lay.point[x];
        std::size_t j = i + 1;
        for (; j < corners && edges[j].first == edges[i].first; ++j) {
            const std::size_t y = edges[j].second;
            join(face_parent, static_cast<std::size_t>(lay.face[x]),
                 static_cast<std::size_t>(lay.face[y]));
            if (a == lay.point[lay.next(x)]) continue;  // an edge from a point to itself
            const bool along = lay.point[y] == a;       // y runs the same way as x
            join(corner_parent, x, along ? y : lay.next(y));
            join(corner_parent, lay.next(x), along ? lay.next(y) : y);
        }
        if (j == i + 1) lay.boundary[x] = 1;
        i = j;
    }
    std::vector<std::int32_t> number(k, -1);
    for (std::size_t i = 0; i < k; ++i) {
        const std::size_t root = find_root(face_parent, i);
        if (number[root] < 0) number[root] = lay.regions++;
        lay.region[i] = number[root];
    }
    // A fan's root is its first corner.
    lay.group.resize(corners);
    for (std::size_t c = 0; c < corners; ++c) {
        const std::size_t root = find_root(corner_parent, c);
        if (root == c) {
            lay.group[c] = static_cast<std::int32_t>(lay.group_first.size());
            lay.group_first.push_back(static_cast<std::int32_t>(c));
        } else {
            lay.group[c] = lay.group[root];
        }
    }

    const std::size_t groups = lay.group_first.size();
    lay.inside.assign(groups, 1);
    for (std::size_t c = 0; c < corners; ++c) {
        if (lay.boundary[c]) lay.inside[lay.group[c]] = lay.inside[lay.group[lay.next(c)]] = 0;
    }
    std::vector<std::pair<std::int32_t, std::int32_t>> by_vertex(groups);
    for (std::size_t g = 0; g < groups; ++g) {
        by_vertex[g] = {lay.point[lay.group_first[g]], static_cast<std::int32_t>(g)};
    }
    std::sort(by_vertex.begin(), by_vertex.end());
    for (std::size_t g = 1; g < groups; ++g) {
        if (by_vertex[g].first == by_vertex[g - 1].first) {
            lay.inside[by_vertex[g].second] = lay.inside[by_vertex[g - 1].second] = 0;
        }
    }
    return lay;
}

// The end of an extrusion or inset.  Each group's point goes to place[g]:
// as new records, one for each record of the point that the group's corners
// name (one per side of a seam, with that side's attributes), or in place,
// with every record at the point, where the region closes around it.  A quad
// [a, b, b', a'] joins every boundary edge a -> b to its copies, the selected
// faces are re-pointed to the copies, and the normals are recomputed.  The
// quads' positions go to `quads`.  Everything that can fail comes first.
void finish(Mesh& mesh, const Selection& sel, const Layout& lay, const std::vector<Vector3f>& place,
            std::vector<std::int32_t>& quads, std::vector<std::int32_t>& quads_from,
            std::vector<std::int32_t>& vertices_from, std::vector<std::int32_t>& shadow,
            SurfaceCache* cache, bool warm) {
    const std::size_t corners = lay.vertex.size();
    std::vector<std::uint64_t> keys(corners);
    for (std::size_t c = 0; c < corners; ++c)
        keys[c] = (std::uint64_t(static_cast<std::uint32_t>(lay.group[c])) << 32) |
                  static_cast<std::uint32_t>(lay.vertex[c]);
    std::vector<std::int32_t> pair, first;  // per corner its (group, record), and its first corner
    number_distinct(keys, pair, first);
    std::vector<std::int32_t> copy(first.size());
    std::int32_t fresh = 0;
    bool any_inside = false;
    for (std::size_t n = 0; n < first.size(); ++n) {
        const bool inside = lay.inside[lay.group[first[n]]];
        copy[n] = inside ? -1 : fresh++;
        any_inside |= inside;
    }
    const auto added =
        static_cast<std::size_t>(std::count(lay.boundary.begin(), lay.boundary.end(), 1));
    check_count(mesh.vertices.size(), static_cast<std::size_t>(fresh), "vertices");
    check_count(mesh.faces.size(), added, "faces");
    quads.reserve(added);
    quads_from.reserve(added);
    std::vector<std::int32_t> inside_group;
    if (any_inside) inside_group.assign(mesh.vertices.size(), -1);
    std::vector<std::int32_t> group_copy(place.size(), -1);  // the first new record of each group
    shadow.reserve(mesh.vertices.size() + static_cast<std::size_t>(fresh));
    reserve_more(mesh.vertices, static_cast<std::size_t>(fresh));
    reserve_more(mesh.faces, added);
    vertices_from.reserve(static_cast<std::size_t>(fresh));

    // Nothing below allocates until the records are done; the checksum
    // follows every position written.
    const auto v0 = static_cast<int>(mesh.vertices.size());
    std::uint64_t checksum = warm ? cache->checksum - static_cast<std::uint64_t>(v0) : 0;
    for (std::size_t n = 0; n < first.size(); ++n) {
        const std::size_t c = static_cast<std::size_t>(first[n]);
        const std::int32_t g = lay.group[c];
        if (copy[n] < 0) {
            inside_group[lay.point[c]] = g;
            continue;
        }
        Vertex v = mesh.vertices[lay.vertex[c]];
        v.position = place[g];
        v.index = v0 + copy[n];
        mesh.vertices.push_back(v);
        vertices_from.push_back(lay.vertex[c]);
        if (group_copy[g] < 0) group_copy[g] = v.index;
        shadow.push_back(group_copy[g]);
        checksum += position_term(static_cast<std::size_t>(v.index), v.position);
    }
    if (any_inside) {
        for (std::size_t r = 0; r < static_cast<std::size_t>(v0); ++r) {
            const std::int32_t g = inside_group[shadow[r]];
            if (g < 0) continue;
            checksum -= position_term(r, mesh.vertices[r].position);
            mesh.vertices[r].position = place[g];
            checksum += position_term(r, place[g]);
        }
    }
    for (std::size_t c = 0; c < corners; ++c) {
        if (!lay.boundary[c]) continue;
        const std::size_t d = lay.next(c);
        const int quad[4] = {lay.vertex[c], lay.vertex[d], v0 + copy[pair[d]], v0 + copy[pair[c]]};
        quads.push_back(static_cast<std::int32_t>(mesh.faces.size()));
        quads_from.push_back(sel.faces[lay.face[c]]);
        mesh.faces.emplace_back().indices.assign(quad, 4);
    }
    for (std::size_t i = 0; i < sel.faces.size(); ++i) {
        IndexList& list = mesh.faces[sel.faces[i]].indices;
        for (std::size_t j = 0; j < list.size(); ++j) {
            const std::int32_t n = copy[pair[lay.start[i] + j]];
            if (n >= 0) list[j] = v0 + n;
        }
    }
    // A copy may land where a point already is (a copy that did not move, a
    // wall grown onto another face): it is that point.  A point that moved
    // in place may have landed on another too: the index is then made again.
    std::vector<std::int32_t> moved;
    for (std::size_t g = 0; g < place.size(); ++g)
        if (lay.inside[g]) moved.push_back(lay.point[lay.group_first[g]]);
    if (merge_new_points(mesh, static_cast<std::size_t>(v0), moved, shadow)) {
        // Normals change only around what moved: the selected faces' old and
        // new corners, and the faces around the points moved in place.
        std::vector<std::int32_t> touched(lay.vertex);
        for (auto r = v0; r < static_cast<int>(mesh.vertices.size()); ++r) touched.push_back(r);
        recompute_normals_near(mesh, shadow, touched, moved);
    } else {
        shadow = shadow_index(mesh);
        recompute_normals(mesh, shadow);
    }
    if (cache) {
        cache->checksum = warm ? checksum + mesh.vertices.size() : position_checksum(mesh);
        cache->shadow = std::move(shadow);
        cache->valid = true;
    }
}

// The affine map of a row-major 4 x 4 matrix, in double precision.
struct Affine {
    double m[12];

    explicit Affine(const double* matrix) { std::copy(matrix, matrix + 12, m); }

    Vector3d apply(const Vector3d& p) const {
        return {m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3],
                m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
                m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]};
    }

    // About `pivot`: the linear part acts on the offset from it.
    Vector3f apply(const Vector3f& p, const Vector3d& pivot) const {
        return narrow(apply(widen(p) - pivot) + pivot);
    }

    double determinant() const {
        return m[0] * (m[5] * m[10] - m[6] * m[9]) - m[1] * (m[4] * m[10] - m[6] * m[8]) +
               m[2] * (m[4] * m[9] - m[5] * m[8]);
    }
};

}  // namespace

ExtrudeResult extrude_faces(Mesh& mesh, const std::int32_t* faces, std::size_t count,
                            const float* distances, bool per_face_distance, bool region,
                            SurfaceCache* cache) {
    ExtrudeResult result;
    if (count == 0) return result;
    if (distances == nullptr) throw std::invalid_argument("extrude_faces: distances is null");
    const Selection sel = select_faces(mesh, faces, count);
    const bool warm = cache && cache->valid;
    std::vector<std::int32_t> shadow = shadow_from(mesh, cache);
    const Layout lay = make_layout(mesh, sel.faces, region, shadow);
    const std::size_t k = sel.faces.size();
    const auto regions = static_cast<std::size_t>(lay.regions);

    // A closed region's area vectors cancel: only what is left above rounding
    // gives it a direction.
    std::vector<Vector3d> sum(regions);
    std::vector<double> magnitude(regions), distance(regions);
    std::vector<std::int32_t> members(regions);
    for (std::size_t i = 0; i < k; ++i) {
        const auto r = static_cast<std::size_t>(lay.region[i]);
        const Vector3d area = newell(mesh.vertices.data(), mesh.faces[sel.faces[i]].indices);
        sum[r] += area;
        magnitude[r] += area.length();
        distance[r] += per_face_distance ? distances[sel.first[i]] : distances[0];
        ++members[r];
    }
    std::vector<Vector3f> move(regions);
    for (std::size_t r = 0; r < regions; ++r) {
        if (sum[r].length() > 1e-9 * magnitude[r]) {
            move[r] = narrow(unit(sum[r])) * static_cast<float>(distance[r] / members[r]);
        }
    }

    std::vector<Vector3f> place(lay.group_first.size());
    for (std::size_t g = 0; g < place.size(); ++g) {
        const auto c = static_cast<std::size_t>(lay.group_first[g]);
        place[g] = mesh.vertices[lay.vertex[c]].position + move[lay.region[lay.face[c]]];
    }
    result.caps = sel.faces;
    finish(mesh, sel, lay, place, result.sides, result.sides_from, result.vertices_from, shadow,
           cache, warm);
    return result;
}

InsetResult inset_faces(Mesh& mesh, const std::int32_t* faces, std::size_t count, float thickness,
                        float depth, bool region, SurfaceCache* cache) {
    InsetResult result;
    if (count == 0) return result;
    const Selection sel = select_faces(mesh, faces, count);
    const bool warm = cache && cache->valid;
    std::vector<std::int32_t> shadow = shadow_from(mesh, cache);
    const Layout lay = make_layout(mesh, sel.faces, region, shadow);
    const std::size_t k = sel.faces.size();
    const std::size_t corners = lay.vertex.size();
    const std::size_t groups = lay.group_first.size();
    const Vertex* vs = mesh.vertices.data();

    // What meets at each group: the normals of its faces, and the inward
    // directions (in the plane of their own faces) of the boundary edges
    // that end and start there.
    struct Meeting {
        Vector3d normal, incoming, outgoing, inward;
        std::int32_t ins = 0, outs = 0;
    };
    std::vector<Meeting> at(groups);
    std::vector<Vector3d> face_normal(k);
    for (std::size_t i = 0; i < k; ++i)
        face_normal[i] = unit(newell(vs, mesh.faces[sel.faces[i]].indices));
    for (std::size_t c = 0; c < corners; ++c) {
        const Vector3d& n = face_normal[lay.face[c]];
        at[lay.group[c]].normal += n;
        if (!lay.boundary[c]) continue;
        const std::size_t d = lay.next(c);
        const Vector3d edge = widen(vs[lay.vertex[d]].position) - widen(vs[lay.vertex[c]].position);
        const Vector3d in = unit(cross(n, edge));
        Meeting& from = at[lay.group[c]];
        Meeting& to = at[lay.group[d]];
        from.outgoing = in;
        ++from.outs;
        from.inward += in;
        to.incoming = in;
        ++to.ins;
        to.inward += in;
    }

    // New places, all from the old positions, before anything moves.
    const double t = thickness;
    std::vector<Vector3f> place(groups);
    for (std::size_t g = 0; g < groups; ++g) {
        const Meeting& m = at[g];
        Vector3d p =
            widen(vs[lay.vertex[lay.group_first[g]]].position) + unit(m.normal) * double(depth);
        if (m.ins == 1 && m.outs == 1) {
            // The point at distance t from both edges' lines: its offset has
            // length t / cos(half the turn) = t / sin(half the corner).
            const double c = dot(m.incoming, m.outgoing);
            p += (m.incoming + m.outgoing) * (t / std::max(1.0 + c, 1e-3));
        } else if (m.ins + m.outs > 0) {
            p += unit(m.inward) * t;
        }
        place[g] = narrow(p);
    }

    result.inner = sel.faces;
    finish(mesh, sel, lay, place, result.border, result.border_from, result.vertices_from, shadow,
           cache, warm);
    return result;
}

namespace {

// Removes the faces and vertices that the maps mark with -1 and numbers the
// rest in order; `vertices_go` says whether any vertex goes.
void compact(Mesh& mesh, DeleteResult& maps, bool vertices_go) {
    std::int32_t kept = 0;
    for (std::int32_t& m : maps.face_map) m = m < 0 ? -1 : kept++;
    for (std::size_t f = 0; f < maps.face_map.size(); ++f) {
        const std::int32_t to = maps.face_map[f];
        if (to >= 0 && static_cast<std::size_t>(to) != f) mesh.faces[to] = std::move(mesh.faces[f]);
    }
    mesh.faces.erase(mesh.faces.begin() + kept, mesh.faces.end());
    if (vertices_go) {
        std::int32_t next = 0;
        for (std::int32_t& m : maps.vertex_map) m = m < 0 ? -1 : next++;
        for (std::size_t v = 0; v < maps.vertex_map.size(); ++v) {
            const std::int32_t to = maps.vertex_map[v];
            if (to < 0) continue;
            mesh.vertices[to] = mesh.vertices[v];
            mesh.vertices[to].index = to;
        }
        mesh.vertices.erase(mesh.vertices.begin() + next, mesh.vertices.end());
        for (Face& face : mesh.faces)
            for (int& e : face.indices) e = maps.vertex_map[e];
    }
    recompute_normals(mesh);
}

}  // namespace

DeleteResult delete_faces(Mesh& mesh, const std::int32_t* faces, std::size_t count,
                          bool unused_vertices) {
    DeleteResult maps;
    if (count == 0) return maps;
    check_positions(faces, count, mesh.faces.size(), "face", "faces");
    detail::check_entries(mesh);
    const std::size_t nv = mesh.vertices.size();
    maps.face_map.assign(mesh.faces.size(), 0);
    maps.vertex_map.resize(nv);
    for (std::size_t i = 0; i < count; ++i) maps.face_map[faces[i]] = -1;
    bool vertices_go = false;
    if (unused_vertices) {
        std::fill(maps.vertex_map.begin(), maps.vertex_map.end(), -1);
        for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
            if (maps.face_map[f] < 0) continue;
            for (int e : mesh.faces[f].indices) maps.vertex_map[e] = 0;
        }
        vertices_go =
            std::find(maps.vertex_map.begin(), maps.vertex_map.end(), -1) != maps.vertex_map.end();
    }
    compact(mesh, maps, vertices_go);
    if (!vertices_go) std::iota(maps.vertex_map.begin(), maps.vertex_map.end(), 0);
    return maps;
}

DeleteResult delete_vertices(Mesh& mesh, const std::int32_t* vertices, std::size_t count) {
    DeleteResult maps;
    if (count == 0) return maps;
    check_positions(vertices, count, mesh.vertices.size(), "vertex", "vertices");
    detail::check_entries(mesh);
    maps.vertex_map.assign(mesh.vertices.size(), 0);
    maps.face_map.assign(mesh.faces.size(), 0);
    for (std::size_t i = 0; i < count; ++i) maps.vertex_map[vertices[i]] = -1;
    for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
        for (int e : mesh.faces[f].indices) {
            if (maps.vertex_map[e] < 0) {
                maps.face_map[f] = -1;
                break;
            }
        }
    }
    compact(mesh, maps, true);
    return maps;
}

namespace {

// Scratch arrays of a subdivision are as large as the mesh: they are
// Buffers, whose allocator gives big ones huge pages and so spares most of
// their first-touch page faults.

// The faces' corners and edges.  Faces of fewer than three corners are not
// subdivided and have no corners here.
struct Topology {
    Buffer<std::int32_t> corner_start;  // per face, and one past the last
    Buffer<std::int32_t> corner_edge;   // per corner: the edge to the next corner
    Buffer<std::int32_t> edge_ends;     // two per edge
    std::int64_t split_faces = 0;       // faces of three corners or more
    std::int64_t kept_faces = 0;        // faces of fewer
    std::int64_t corners = 0;
    // Where records share points: each record's point, and each edge's edge
    // of the surface (a pair of points), named by its first edge.  Empty
    // where every record is a point of its own.
    std::vector<std::int32_t> point;
    std::vector<std::int32_t> surface_edge;

    std::size_t edges() const { return edge_ends.size() / 2; }
};

// Counts alone, before anything is allocated.
void count_corners(const Mesh::FaceSequence& faces, Topology& topo) {
    for (const Face& f : faces) {
        const std::size_t n = f.indices.size();
        if (n >= 3) {
            ++topo.split_faces;
            topo.corners += static_cast<std::int64_t>(n);
        } else {
            ++topo.kept_faces;
        }
    }
}

void refuse(const char* what, std::int64_t total, int level) {
    throw std::length_error("subdivide: level " + std::to_string(level) + " would give " +
                            std::to_string(total) + " " + what + ", more than the limit of " +
                            std::to_string(Mesh::max_count));
}

// Edges as pairs of vertex positions, numbered through a bucket per lower
// end (a CSR of the corners); buckets are a few entries long except at
// vertices of high valence, which are sorted instead of searched.
void find_edges(const Mesh::FaceSequence& faces, std::size_t nv, Topology& topo) {
    const std::size_t nf = faces.size();
    const auto corners = static_cast<std::size_t>(topo.corners);
    topo.corner_start.resize(nf + 1);
    Buffer<std::int32_t> pos(nv + 1, 0);
    std::int32_t c = 0;
    for (std::size_t f = 0; f < nf; ++f) {
        topo.corner_start[f] = c;
        const IndexList& list = faces[f].indices;
        const std::size_t n = list.size();
        if (n < 3) continue;
        const int* e = list.data();
        for (std::size_t k = 0; k < n; ++k) ++pos[std::min(e[k], e[k + 1 < n ? k + 1 : 0]) + 1];
        c += static_cast<std::int32_t>(n);
    }
    topo.corner_start[nf] = c;
    for (std::size_t v = 0; v < nv; ++v) pos[v + 1] += pos[v];

    Buffer<std::uint64_t> bucket(corners);  // upper end, then corner
    c = 0;
    for (std::size_t f = 0; f < nf; ++f) {
        const IndexList& list = faces[f].indices;
        const std::size_t n = list.size();
        if (n < 3) continue;
        const int* e = list.data();
        for (std::size_t k = 0; k < n; ++k, ++c) {
            const int a = e[k], b = e[k + 1 < n ? k + 1 : 0];
            bucket[pos[std::min(a, b)]++] =
                (std::uint64_t(std::max(a, b)) << 32) | std::uint32_t(c);
        }
    }
    // Each pos[v] is now the end of v's bucket.
    topo.corner_edge.resize(corners);
    topo.edge_ends.clear();
    topo.edge_ends.reserve(2 * corners);
    std::int32_t edges = 0;
    for (std::size_t v = 0; v < nv; ++v) {
        const std::size_t b0 = v ? pos[v - 1] : 0, b1 = pos[v];
        if (b1 - b0 > 16) std::sort(bucket.begin() + b0, bucket.begin() + b1);
        for (std::size_t j = b0; j < b1; ++j) {
            const std::uint32_t hi = bucket[j] >> 32;
            const auto corner = static_cast<std::uint32_t>(bucket[j]);
            std::int32_t id = -1;
            if (b1 - b0 > 16) {
                if (j > b0 && (bucket[j - 1] >> 32) == hi)
                    id = topo.corner_edge[std::uint32_t(bucket[j - 1])];
            } else {
                for (std::size_t i = b0; i < j; ++i) {
                    if ((bucket[i] >> 32) == hi) {
                        id = topo.corner_edge[std::uint32_t(bucket[i])];
                        break;
                    }
                }
            }
            if (id < 0) {
                id = edges++;
                topo.edge_ends.push_back(static_cast<std::int32_t>(v));
                topo.edge_ends.push_back(static_cast<std::int32_t>(hi));
            }
            topo.corner_edge[corner] = id;
        }
    }
}

// The surface's edges, where records share points: the edges between
// copies of the same two points are one edge of the surface, named by the
// first of them.  Only edges at a point of several records can have copies;
// where those are few (a seam, a pole) they are looked up in a hash map,
// and where they are many (a mesh split at every corner), all edges are
// numbered by their points.
void find_surface_edges(Topology& topo) {
    if (topo.point.empty()) return;
    const std::size_t ne = topo.edges(), nv = topo.point.size();
    std::vector<std::uint8_t> copied(nv, 0);
    for (std::size_t v = 0; v < nv; ++v)
        if (topo.point[v] != static_cast<std::int32_t>(v)) copied[topo.point[v]] = 1;
    auto ends = [&](std::size_t e) {
        return std::pair(topo.point[topo.edge_ends[2 * e]], topo.point[topo.edge_ends[2 * e + 1]]);
    };
    std::size_t at_copies = 0;
    for (std::size_t e = 0; e < ne; ++e) {
        const auto [a, b] = ends(e);
        at_copies += copied[a] | copied[b];
    }
    topo.surface_edge.resize(ne);
    if (at_copies > ne / 8) {
        std::vector<std::int32_t> a(ne), b(ne);
        for (std::size_t e = 0; e < ne; ++e) std::tie(a[e], b[e]) = ends(e);
        std::int32_t count = 0;
        const std::vector<std::int32_t> id = number_pairs(a.data(), b.data(), ne, nv, &count);
        std::vector<std::int32_t> first(static_cast<std::size_t>(count), -1);
        for (std::size_t e = 0; e < ne; ++e) {
            if (first[id[e]] < 0) first[id[e]] = static_cast<std::int32_t>(e);
            topo.surface_edge[e] = first[id[e]];
        }
        return;
    }
    std::unordered_map<std::uint64_t, std::int32_t> first;
    first.reserve(at_copies);
    for (std::size_t e = 0; e < ne; ++e) {
        const auto [a, b] = ends(e);
        topo.surface_edge[e] = static_cast<std::int32_t>(e);
        if (!(copied[a] | copied[b])) continue;
        const std::uint64_t key =
            (std::uint64_t(std::uint32_t(std::min(a, b))) << 32) | std::uint32_t(std::max(a, b));
        topo.surface_edge[e] = first.emplace(key, static_cast<std::int32_t>(e)).first->second;
    }
}

// The vertices of one level, from `vin`/`fin` (whose topology is `topo`):
// the old ones (moved, for Catmull-Clark), then a face point per split face,
// then an edge point per edge.  The points are worked out in place in
// `vout`, which saves as many scratch arrays and a copy.
void subdivide_vertices(const Mesh::VertexSequence& vin, const Mesh::FaceSequence& fin,
                        const Topology& topo, bool catmull_clark, Mesh::VertexSequence& vout) {
    const std::size_t nv = vin.size(), nf = fin.size();
    const std::size_t ne = topo.edges();
    const auto split = static_cast<std::size_t>(topo.split_faces);
    const Vertex* vs = vin.data();
    const bool shared = !topo.point.empty();
    auto point = [&](std::size_t v) {
        return shared ? static_cast<std::size_t>(topo.point[v]) : v;
    };

    vout.clear();
    vout.resize(nv + split + ne);  // zero normals, uvs and sums to start from
    Vertex* face_point = vout.data() + nv;
    Vertex* edge_point = face_point + split;
    {
        std::size_t r = 0;
        for (std::size_t f = 0; f < nf; ++f) {
            const IndexList& list = fin[f].indices;
            if (list.size() < 3) continue;
            Vector3f p, uv, normal;
            for (int e : list) {
                p += vs[e].position;
                uv += vs[e].uv;
                normal += vs[e].normal;
            }
            const float inv = 1.0f / static_cast<float>(list.size());
            face_point[r].position = p * inv;
            face_point[r].uv = uv * inv;
            face_point[r].normal = normal;  // the way it points tells hard edges apart
            face_point[r].index = static_cast<int>(nv + r);
            ++r;
        }
    }
    for (std::size_t e = 0; e < ne; ++e) {
        const Vertex& a = vs[topo.edge_ends[2 * e]];
        const Vertex& b = vs[topo.edge_ends[2 * e + 1]];
        edge_point[e].uv = (a.uv + b.uv) * 0.5f;
        edge_point[e].normal = a.normal + b.normal;
        edge_point[e].index = static_cast<int>(nv + split + e);
    }

    if (!catmull_clark) {
        for (std::size_t e = 0; e < ne; ++e) {
            edge_point[e].position =
                (vs[topo.edge_ends[2 * e]].position + vs[topo.edge_ends[2 * e + 1]].position) *
                0.5f;
        }
        for (std::size_t v = 0; v < nv; ++v) {
            vout[v].position = vs[v].position;
            vout[v].normal = vs[v].normal;
            vout[v].uv = vs[v].uv;
            vout[v].index = static_cast<int>(v);
        }
    } else {
        struct Sums {
            Vector3f faces, neighbours, creases;
            std::int32_t face_count = 0, edge_count = 0, crease_count = 0;
        };
        // Sums by point, and smoothness by edge of the surface (gathered in
        // its first edge's point), so that the copies of a point, and of an
        // edge, move alike.
        Buffer<Sums> at(nv);
        auto surface = [&](std::size_t e) {
            return shared ? static_cast<std::size_t>(topo.surface_edge[e]) : e;
        };
        Buffer<std::int32_t> edge_faces(ne, 0);
        std::size_t r = 0;
        for (std::size_t f = 0; f < nf; ++f) {
            const IndexList& list = fin[f].indices;
            const std::size_t n = list.size();
            if (n < 3) continue;
            const Vector3f fp = face_point[r++].position;
            const std::int32_t c0 = topo.corner_start[f];
            for (std::size_t k = 0; k < n; ++k) {
                const std::size_t e = surface(static_cast<std::size_t>(topo.corner_edge[c0 + k]));
                edge_point[e].position += fp;
                ++edge_faces[e];
                Sums& s = at[point(static_cast<std::size_t>(list[k]))];
                s.faces += fp;
                ++s.face_count;
            }
        }
        for (std::size_t e = 0; e < ne; ++e) {
            if (surface(e) != e) continue;
            const std::int32_t a = static_cast<std::int32_t>(point(topo.edge_ends[2 * e]));
            const std::int32_t b = static_cast<std::int32_t>(point(topo.edge_ends[2 * e + 1]));
            const Vector3f& pa = vs[a].position;
            const Vector3f& pb = vs[b].position;
            const bool smooth = edge_faces[e] == 2;
            Vector3f& ep = edge_point[e].position;
            ep = smooth ? (pa + pb + ep) * 0.25f : (pa + pb) * 0.5f;
            if (a == b) continue;
            at[a].neighbours += pb;
            at[b].neighbours += pa;
            ++at[a].edge_count;
            ++at[b].edge_count;
            if (!smooth) {
                at[a].creases += pb;
                at[b].creases += pa;
                ++at[a].crease_count;
                ++at[b].crease_count;
            }
        }
        if (shared) {
            for (std::size_t e = 0; e < ne; ++e)
                if (surface(e) != e) edge_point[e].position = edge_point[surface(e)].position;
        }
        for (std::size_t v = 0; v < nv; ++v) {
            const Sums& s = at[point(v)];
            const Vector3f& p = vs[v].position;
            Vector3f& moved = vout[v].position;
            if (s.crease_count == 2) {
                moved = s.creases * 0.125f + p * 0.75f;
            } else if (s.crease_count > 0 || s.edge_count == 0 || s.face_count == 0) {
                moved = p;  // a corner of creases, or on no face
            } else {
                // (Q + 2R + (n - 3) P) / n with R the mean of the edge
                // midpoints, (P + the mean of the neighbours) / 2
                const auto n = static_cast<float>(s.edge_count);
                const Vector3f q = s.faces * (1.0f / static_cast<float>(s.face_count));
                moved = (q + s.neighbours * (1.0f / n) + p * (n - 2.0f)) * (1.0f / n);
            }
            vout[v].normal = vs[v].normal;
            vout[v].uv = vs[v].uv;
            vout[v].index = static_cast<int>(v);
        }
    }
}

// The faces of one level: a quad per corner of each split face, through the
// face point and the edge points on either side; faces of fewer than three
// corners stay as they are.
void subdivide_faces(std::size_t nv, const Mesh::FaceSequence& fin, const Topology& topo,
                     Mesh::FaceSequence& fout, std::vector<std::int32_t>& source) {
    const std::size_t nf = fin.size();
    fout.clear();
    fout.reserve(static_cast<std::size_t>(topo.corners + topo.kept_faces));
    std::vector<std::int32_t> from;
    from.reserve(fout.capacity());
    const auto first_edge_point = static_cast<int>(nv + static_cast<std::size_t>(topo.split_faces));
    int face_point_index = static_cast<int>(nv);
    for (std::size_t f = 0; f < nf; ++f) {
        const IndexList& list = fin[f].indices;
        const std::size_t n = list.size();
        const std::int32_t origin = source.empty() ? static_cast<std::int32_t>(f) : source[f];
        if (n < 3) {
            fout.emplace_back().indices = list;
            from.push_back(origin);
            continue;
        }
        from.insert(from.end(), n, origin);
        const std::int32_t c0 = topo.corner_start[f];
        int before = first_edge_point + topo.corner_edge[c0 + n - 1];
        for (std::size_t k = 0; k < n; ++k) {
            const int after = first_edge_point + topo.corner_edge[c0 + k];
            const int quad[4] = {list[k], after, face_point_index, before};
            fout.emplace_back().indices.assign(quad, 4);
            before = after;
        }
        ++face_point_index;
    }
    source.swap(from);
}

// One level, from `vin`/`fin` (whose topology is `topo`) into `vout`/`fout`.
// The vertices and the faces are independent of each other; for a large
// mesh, each is made on a core of its own, which also takes the first
// touches of their fresh storage two at a time.
void subdivide_once(const Mesh::VertexSequence& vin, const Mesh::FaceSequence& fin,
                    const Topology& topo, bool catmull_clark, Mesh::VertexSequence& vout,
                    Mesh::FaceSequence& fout, std::vector<std::int32_t>& source) {
    side_by_side([&] { subdivide_vertices(vin, fin, topo, catmull_clark, vout); },
                 [&] { subdivide_faces(vin.size(), fin, topo, fout, source); },
                 topo.corners >= parallel_threshold);
}

// The points of the next level's records: old records keep theirs, every
// face point is its own, and the copies of an edge's point are one.
std::vector<std::int32_t> next_points(const Topology& topo, std::size_t nv) {
    if (topo.point.empty()) return {};
    const auto split = static_cast<std::size_t>(topo.split_faces);
    const std::size_t ne = topo.edges();
    std::vector<std::int32_t> out(nv + split + ne);
    std::copy(topo.point.begin(), topo.point.end(), out.begin());
    std::iota(out.begin() + static_cast<std::ptrdiff_t>(nv),
              out.begin() + static_cast<std::ptrdiff_t>(nv + split), static_cast<std::int32_t>(nv));
    const auto base = static_cast<std::int32_t>(nv + split);
    for (std::size_t e = 0; e < ne; ++e) out[nv + split + e] = base + topo.surface_edge[e];
    return out;
}

// An attribute of `width` floats per record through one level, as the uvs
// go: old records keep theirs, a face point takes the mean of its face's
// corners, an edge point the mean of its ends.
void subdivide_carried(const Mesh::FaceSequence& fin, const Topology& topo, std::size_t width,
                       std::vector<float>& values) {
    const std::size_t nv = values.size() / width;
    const auto split = static_cast<std::size_t>(topo.split_faces);
    const std::size_t ne = topo.edges();
    values.resize((nv + split + ne) * width);
    float* face_point = values.data() + nv * width;
    float* edge_point = face_point + split * width;
    std::size_t r = 0;
    for (const Face& f : fin) {
        const std::size_t n = f.indices.size();
        if (n < 3) continue;
        float* out = face_point + r++ * width;
        for (int e : f.indices)
            for (std::size_t k = 0; k < width; ++k)
                out[k] += values[static_cast<std::size_t>(e) * width + k];
        const float inv = 1.0f / static_cast<float>(n);
        for (std::size_t k = 0; k < width; ++k) out[k] *= inv;
    }
    for (std::size_t e = 0; e < ne; ++e) {
        const auto a = static_cast<std::size_t>(topo.edge_ends[2 * e]) * width;
        const auto b = static_cast<std::size_t>(topo.edge_ends[2 * e + 1]) * width;
        for (std::size_t k = 0; k < width; ++k)
            edge_point[e * width + k] = (values[a + k] + values[b + k]) * 0.5f;
    }
}

}  // namespace

std::vector<std::int32_t> subdivide(Mesh& mesh, int levels, bool catmull_clark,
                                    std::vector<float>* carried, std::size_t width) {
    if (levels <= 0) return {};
    detail::check_entries(mesh);
    Topology topo;
    count_corners(mesh.faces, topo);

    // Every level's counts before anything is allocated, faces first: after
    // the first level every split face is a quad, and each level turns a
    // corner into a quad.  Vertices need the edges, found next: each edge
    // becomes two and each corner adds one (a bound: a face that runs along
    // one edge twice adds fewer); each later level checks its own exactly.
    for (std::int64_t level = 1, corners = topo.corners; level <= levels && topo.split_faces > 0;
         ++level, corners *= 4) {
        if (corners + topo.kept_faces > Mesh::max_count)
            refuse("faces", corners + topo.kept_faces, static_cast<int>(level));
    }
    find_edges(mesh.faces, mesh.vertices.size(), topo);
    {
        std::vector<std::int32_t> shadow = shadow_index(mesh);
        if (has_copies(shadow)) topo.point.swap(shadow);
    }
    find_surface_edges(topo);
    std::int64_t v = static_cast<std::int64_t>(mesh.vertices.size()), split = topo.split_faces;
    for (std::int64_t level = 1, corners = topo.corners, edges = topo.edges();
         level <= levels && split > 0; ++level) {
        v += split + edges;
        if (v > Mesh::max_count) refuse("vertices", v, static_cast<int>(level));
        edges = 2 * edges + corners;
        split = corners;
        corners *= 4;
    }

    // The result is allocated before the mesh changes, like everything else.
    std::vector<std::int32_t> source, points;
    if (topo.split_faces > 0) {
        Mesh::VertexSequence vout;
        Mesh::FaceSequence fout;
        subdivide_once(mesh.vertices, mesh.faces, topo, catmull_clark, vout, fout, source);
        if (carried) subdivide_carried(mesh.faces, topo, width, *carried);
        points = next_points(topo, mesh.vertices.size());
        topo = Topology();
        for (int level = 2; level <= levels; ++level) {
            Topology next;
            count_corners(fout, next);
            find_edges(fout, vout.size(), next);
            next.point.swap(points);
            find_surface_edges(next);
            const std::int64_t total = static_cast<std::int64_t>(vout.size()) + next.split_faces +
                                       static_cast<std::int64_t>(next.edges());
            if (total > Mesh::max_count) refuse("vertices", total, level);
            Mesh::VertexSequence v2;
            Mesh::FaceSequence f2;
            subdivide_once(vout, fout, next, catmull_clark, v2, f2, source);
            if (carried) subdivide_carried(fout, next, width, *carried);
            points = next_points(next, vout.size());
            vout.swap(v2);
            fout.swap(f2);
        }
        mesh.vertices.swap(vout);
        mesh.faces.swap(fout);
    } else {
        source.resize(mesh.faces.size());
        std::iota(source.begin(), source.end(), 0);
        points = shadow_index(mesh);
    }
    if (points.empty() || !has_copies(points))
        detail::calculate_normals_unchecked(mesh);
    else
        calculate_normals_by_class(mesh, normal_classes(mesh, points));
    return source;
}

Mesh triangulated(const Mesh& mesh, std::size_t* fanned_faces) {
    detail::check_entries(mesh);
    std::int64_t total = 0;
    std::size_t largest = 0;
    for (const Face& f : mesh.faces) {
        const std::size_t k = f.indices.size();
        if (k >= 3) total += static_cast<std::int64_t>(k - 2);
        largest = std::max(largest, k);
    }
    if (total > Mesh::max_count)
        throw std::length_error("triangulate: " + std::to_string(total) +
                                " triangles are more than the limit of " +
                                std::to_string(Mesh::max_count));

    // The vertices are copied while the faces are split, on two threads for
    // a large mesh: the two share nothing but the input.
    Mesh out(mesh.name);
    std::size_t fanned = 0;
    auto split_faces = [&] {
        const Vertex* vs = mesh.vertices.data();
        static_assert(offsetof(Vertex, position) == 0 && sizeof(Vertex) % sizeof(float) == 0);
        // Not &vs->position: with no vertices, vs is null.
        const PositionTable positions{reinterpret_cast<const float*>(vs),
                                      sizeof(Vertex) / sizeof(float)};
        Triangulator split;
        std::vector<std::int32_t> corners(3 * (largest > 2 ? largest - 2 : 1));
        out.faces.reserve(static_cast<std::size_t>(total));
        for (const Face& f : mesh.faces) {
            const std::size_t k = f.indices.size();
            if (k < 3) continue;
            if (!split.split(positions, f.indices.data(), k, corners.data())) ++fanned;
            for (std::size_t t = 0; t < k - 2; ++t) {
                const std::int32_t* c = corners.data() + 3 * t;
                Face& face = out.faces.emplace_back();
                face.indices.assign(c, 3);
                // In double, the products of differences of float corners
                // of similar magnitude are exact, so a triangle with two
                // equal edges gets a zero normal even where a multiply-add
                // is fused.
                const Vector3d a = widen(vs[c[0]].position);
                face.normal =
                    narrow(unit(cross(widen(vs[c[1]].position) - a, widen(vs[c[2]].position) - a)));
            }
        }
    };
    side_by_side([&] { out.vertices = mesh.vertices; }, split_faces, total >= parallel_threshold);
    if (fanned_faces) *fanned_faces = fanned;
    return out;
}

std::vector<std::int32_t> transform_faces(Mesh& mesh, const std::int32_t* faces, std::size_t count,
                                          const double* matrix, const float* pivot) {
    if (count == 0) return {};
    if (matrix == nullptr) throw std::invalid_argument("transform_faces: matrix is null");
    const Affine map(matrix);
    Selection sel = select_faces(mesh, faces, count);
    const std::vector<std::int32_t> shadow = shadow_index(mesh);
    const Layout lay = make_layout(mesh, sel.faces, pivot == nullptr, shadow);

    std::vector<Vector3d> centre(static_cast<std::size_t>(lay.regions));
    std::vector<std::int32_t> id, first;
    std::vector<std::uint64_t> keys(lay.vertex.size());
    if (pivot != nullptr) {
        std::fill(centre.begin(), centre.end(), Vector3d(pivot[0], pivot[1], pivot[2]));
    } else {
        // The distinct points of each region.
        for (std::size_t c = 0; c < keys.size(); ++c) {
            keys[c] = (std::uint64_t(static_cast<std::uint32_t>(lay.region[lay.face[c]])) << 32) |
                      static_cast<std::uint32_t>(lay.point[c]);
        }
        number_distinct(keys, id, first);
        std::vector<std::int32_t> members(centre.size());
        for (const std::int32_t c : first) {
            const std::int32_t r = lay.region[lay.face[c]];
            centre[r] += widen(mesh.vertices[lay.vertex[c]].position);
            ++members[r];
        }
        for (std::size_t r = 0; r < centre.size(); ++r) centre[r] = centre[r] * (1.0 / members[r]);
    }

    // Each point once, with the region of its first corner, and with it
    // every record at the point, so that seams stay closed.
    std::copy(lay.point.begin(), lay.point.end(), keys.begin());
    number_distinct(keys, id, first);
    std::vector<Vector3f> place(first.size());
    std::vector<std::int32_t> slot(mesh.vertices.size(), -1);
    for (std::size_t n = 0; n < first.size(); ++n) {
        const std::int32_t c = first[n];
        place[n] =
            map.apply(mesh.vertices[lay.vertex[c]].position, centre[lay.region[lay.face[c]]]);
        slot[lay.point[c]] = static_cast<std::int32_t>(n);
    }
    std::vector<std::int32_t> classes = normal_classes(mesh, shadow);
    for (std::size_t r = 0; r < mesh.vertices.size(); ++r) {
        const std::int32_t n = slot[shadow[r]];
        if (n >= 0) mesh.vertices[r].position = place[n];
    }
    calculate_normals_by_class(mesh, classes);
    return std::move(sel.faces);
}

void transform(Mesh& mesh, const double* matrix) {
    if (matrix == nullptr) throw std::invalid_argument("transform: matrix is null");
    const Affine map(matrix);
    detail::check_entries(mesh);
    const std::vector<std::int32_t> shadow = shadow_index(mesh);
    const std::vector<std::int32_t> classes = normal_classes(mesh, shadow);
    for (Vertex& v : mesh.vertices) v.position = narrow(map.apply(widen(v.position)));
    if (map.determinant() < 0) {
        for (Face& f : mesh.faces) turn_over(f.indices, mesh.vertices.data());
    }
    calculate_normals_by_class(mesh, classes);
}

namespace {

// Multiplies by the 3 x 3 row-major `m` in double and renormalises; zero
// and NaN stay as they are.
inline Vector3f carried(const double* m, const Vector3f& v) {
    const double x = v.x, y = v.y, z = v.z;
    const double nx = m[0] * x + m[1] * y + m[2] * z;
    const double ny = m[3] * x + m[4] * y + m[5] * z;
    const double nz = m[6] * x + m[7] * y + m[8] * z;
    const double sq = nx * nx + ny * ny + nz * nz;
    if (!(sq > 0.0)) return Vector3f(float(nx), float(ny), float(nz));
    const double inv = 1.0 / std::sqrt(sq);
    return Vector3f(float(nx * inv), float(ny * inv), float(nz * inv));
}

// Calls on_vertex(v) for every vertex record and on_face(f) for every face
// of three or more entries, the two halves of each on two threads for a
// large mesh.
template <typename OnVertex, typename OnFace>
void each_record(Mesh& mesh, OnVertex&& on_vertex, OnFace&& on_face) {
    Vertex* vs = mesh.vertices.data();
    Face* fs = mesh.faces.data();
    const std::size_t nv = mesh.vertices.size(), nf = mesh.faces.size();
    auto part = [&](std::size_t v0, std::size_t v1, std::size_t f0, std::size_t f1) {
        for (std::size_t i = v0; i < v1; ++i) on_vertex(vs[i]);
        for (std::size_t f = f0; f < f1; ++f)
            if (fs[f].indices.size() >= 3) on_face(fs[f]);
    };
    side_by_side([&] { part(0, nv / 2, 0, nf / 2); }, [&] { part(nv / 2, nv, nf / 2, nf); },
                 static_cast<std::int64_t>(nv + nf) >= parallel_threshold);
}

// The inverse transpose of the 3 x 3 row-major `a` up to a positive factor:
// its cofactor matrix, negated when the determinant is negative.  Defined
// for a singular matrix too (a flattening scale gives the normals of the
// flattened faces).
void normal_matrix(const double* a, double* out) {
    out[0] = a[4] * a[8] - a[5] * a[7];
    out[1] = a[5] * a[6] - a[3] * a[8];
    out[2] = a[3] * a[7] - a[4] * a[6];
    out[3] = a[2] * a[7] - a[1] * a[8];
    out[4] = a[0] * a[8] - a[2] * a[6];
    out[5] = a[1] * a[6] - a[0] * a[7];
    out[6] = a[1] * a[5] - a[2] * a[4];
    out[7] = a[2] * a[3] - a[0] * a[5];
    out[8] = a[0] * a[4] - a[1] * a[3];
    const double det = a[0] * out[0] + a[1] * out[1] + a[2] * out[2];
    if (det < 0)
        for (int k = 0; k < 9; ++k) out[k] = -out[k];
}

void turn_all_over(Mesh& mesh) {
    for (Face& f : mesh.faces) turn_over(f.indices, mesh.vertices.data());
}

}  // namespace

namespace {

// The rotation of the records in SSE registers.  A position is one register
// (x, y, z, and a fourth lane that is the record's next field, put back as
// it was), turned by v a + v' b with v' the vector with the two turning lanes
// swapped.  Normals go four at a time: transposed into one register of x,
// one of y and one of z (the fourth fields ride in a fourth register that
// nothing changes), turned and scaled to unit length lane by lane, with one
// square root and one division for the four, and transposed back.  No
// horizontal sums: the pass costs little more than reading and writing the
// records.  Each record's arithmetic is its own, whatever group it is in.
static_assert(offsetof(Vertex, position) + 12 == offsetof(Vertex, normal));
static_assert(offsetof(Vertex, normal) + 12 == offsetof(Vertex, uv));
static_assert(offsetof(Face, normal) + 16 <= sizeof(Face));

template <int Axis>
struct Turn {
    __m128 a, b;  // a position's factors
    __m128 c, s;  // the cosine and sine in every lane, for the normals

    explicit Turn(float angle) {
        float sine, cosine;
        sincosf(angle, &sine, &cosine);
        c = _mm_set1_ps(cosine);
        s = _mm_set1_ps(sine);
        // the core's arithmetic: x c + z s, -x s + z c about y, and so on
        if constexpr (Axis == 0) {
            a = _mm_setr_ps(1, cosine, cosine, 1);
            b = _mm_setr_ps(0, -sine, sine, 0);
        } else if constexpr (Axis == 1) {
            a = _mm_setr_ps(cosine, 1, cosine, 1);
            b = _mm_setr_ps(sine, 0, -sine, 0);
        } else {
            a = _mm_setr_ps(cosine, cosine, 1, 1);
            b = _mm_setr_ps(-sine, sine, 0, 0);
        }
    }

    // Lanes 0 to 2 turned; lane 3 is not to be stored.
    __m128 operator()(__m128 v) const {
        __m128 swapped;
        if constexpr (Axis == 0)
            swapped = _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 1, 2, 0));
        else if constexpr (Axis == 1)
            swapped = _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 0, 1, 2));
        else
            swapped = _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 2, 0, 1));
        return _mm_add_ps(_mm_mul_ps(v, a), _mm_mul_ps(swapped, b));
    }

    // Four normals, as registers of their x, y and z: turned, then scaled
    // to unit length where their squared length is greater than zero (zero
    // and NaN stay as they are).
    void operator()(__m128& x, __m128& y, __m128& z) const {
        if constexpr (Axis == 0) {
            const __m128 y2 = _mm_sub_ps(_mm_mul_ps(y, c), _mm_mul_ps(z, s));
            z = _mm_add_ps(_mm_mul_ps(y, s), _mm_mul_ps(z, c));
            y = y2;
        } else if constexpr (Axis == 1) {
            const __m128 x2 = _mm_add_ps(_mm_mul_ps(x, c), _mm_mul_ps(z, s));
            z = _mm_sub_ps(_mm_mul_ps(z, c), _mm_mul_ps(x, s));
            x = x2;
        } else {
            const __m128 x2 = _mm_sub_ps(_mm_mul_ps(x, c), _mm_mul_ps(y, s));
            y = _mm_add_ps(_mm_mul_ps(x, s), _mm_mul_ps(y, c));
            x = x2;
        }
        const __m128 sums =
            _mm_add_ps(_mm_add_ps(_mm_mul_ps(x, x), _mm_mul_ps(y, y)), _mm_mul_ps(z, z));
        const __m128 one = _mm_set1_ps(1.0f);
        const __m128 factors = _mm_blendv_ps(one, _mm_div_ps(one, _mm_sqrt_ps(sums)),
                                             _mm_cmpgt_ps(sums, _mm_setzero_ps()));
        x = _mm_mul_ps(x, factors);
        y = _mm_mul_ps(y, factors);
        z = _mm_mul_ps(z, factors);
    }

    // The four vectors (and what follows each: lane 3, kept) turned as normals.
    void normals(__m128* v) const {
        _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
        (*this)(v[0], v[1], v[2]);
        _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
    }
};

inline __m128 load_wide(const Vector3f& v) { return _mm_loadu_ps(&v.x); }

// Writes x, y, z and puts back lane 3 as it was read in `old`.
inline void store_keep(Vector3f& v, __m128 value, __m128 old) {
    _mm_storeu_ps(&v.x, _mm_blend_ps(value, old, 0b1000));
}

// Turns records [first, last): positions, and normals renormalised.  A
// group of fewer than four is filled out with zeros.
template <int Axis>
void turn_vertices(Vertex* vs, std::size_t first, std::size_t last, const Turn<Axis>& turn) {
    for (std::size_t i0 = first; i0 < last; i0 += 4) {
        const std::size_t count = std::min<std::size_t>(4, last - i0);
        __m128 normal[4];
        for (std::size_t l = 0; l < 4; ++l)
            normal[l] = l < count ? load_wide(vs[i0 + l].normal) : _mm_setzero_ps();
        turn.normals(normal);
        for (std::size_t l = 0; l < count; ++l) {
            Vertex& v = vs[i0 + l];
            const __m128 p = load_wide(v.position);
            store_keep(v.position, turn(p), p);     // lane 3 is the normal's x, stored next
            _mm_storeu_ps(&v.normal.x, normal[l]);  // lane 3, the uv's x, as it was
        }
    }
}

// Turns the normals of the faces [first, last) of three or more entries.
template <int Axis>
void turn_faces(Face* fs, std::size_t first, std::size_t last, const Turn<Axis>& turn) {
    for (std::size_t f0 = first; f0 < last; f0 += 4) {
        const std::size_t count = std::min<std::size_t>(4, last - f0);
        __m128 normal[4];
        for (std::size_t l = 0; l < 4; ++l)
            normal[l] = l < count ? load_wide(fs[f0 + l].normal) : _mm_setzero_ps();
        turn.normals(normal);
        for (std::size_t l = 0; l < count; ++l) {
            if (fs[f0 + l].indices.size() >= 3) _mm_storeu_ps(&fs[f0 + l].normal.x, normal[l]);
        }
    }
}

template <int Axis>
void rotate_records(Mesh& mesh, float angle) {
    const Turn<Axis> turn(angle);
    Vertex* vs = mesh.vertices.data();
    Face* fs = mesh.faces.data();
    const std::size_t nv = mesh.vertices.size(), nf = mesh.faces.size();
    // Halves of the records on two threads for a large mesh.
    const std::size_t hv = nv / 8 * 4, hf = nf / 8 * 4;
    side_by_side(
        [&] {
            turn_vertices(vs, 0, hv, turn);
            turn_faces(fs, 0, hf, turn);
        },
        [&] {
            turn_vertices(vs, hv, nv, turn);
            turn_faces(fs, hf, nf, turn);
        },
        static_cast<std::int64_t>(nv + nf) >= parallel_threshold);
}

}  // namespace

void rotate_carrying_normals(Mesh& mesh, float angle, int axis) {
    if (axis == 0)
        rotate_records<0>(mesh, angle);
    else if (axis == 1)
        rotate_records<1>(mesh, angle);
    else if (axis == 2)
        rotate_records<2>(mesh, angle);
    else
        throw std::invalid_argument("rotate: axis must be 0, 1 or 2");
}

void transform_carrying_normals(Mesh& mesh, const double* matrix) {
    if (matrix == nullptr) throw std::invalid_argument("transform: matrix is null");
    const Affine map(matrix);
    const double linear[9] = {matrix[0], matrix[1], matrix[2], matrix[4], matrix[5],
                              matrix[6], matrix[8], matrix[9], matrix[10]};
    double normals[9];
    normal_matrix(linear, normals);
    each_record(
        mesh,
        [&](Vertex& v) {
            v.position = narrow(map.apply(widen(v.position)));
            v.normal = carried(normals, v.normal);
        },
        [&](Face& f) { f.normal = carried(normals, f.normal); });
    if (map.determinant() < 0) turn_all_over(mesh);
}

void scale_carrying_normals(Mesh& mesh, const Vector3f& factors) {
    const Vector3f k = factors;  // may be a record of this mesh
    const double linear[9] = {k.x, 0, 0, 0, k.y, 0, 0, 0, k.z};
    double normals[9];
    normal_matrix(linear, normals);
    each_record(
        mesh,
        [&](Vertex& v) {
            // the same arithmetic as the core's scale
            v.position.x *= k.x;
            v.position.y *= k.y;
            v.position.z *= k.z;
            v.normal = carried(normals, v.normal);
        },
        [&](Face& f) { f.normal = carried(normals, f.normal); });
    if (double(k.x) * k.y * k.z < 0) turn_all_over(mesh);
}

void append_mesh(Mesh& mesh, const Mesh& other, const Vector3f& offset) {
    const Vector3f d = offset;  // may live in either mesh's storage
    const std::size_t nv = other.vertices.size(), nf = other.faces.size();
    const std::size_t base_v = mesh.vertices.size(), base_f = mesh.faces.size();
    if (static_cast<std::int64_t>(base_v + nv) > Mesh::max_count ||
        static_cast<std::int64_t>(base_f + nf) > Mesh::max_count)
        throw std::length_error("join: the mesh would have more than " +
                                std::to_string(Mesh::max_count) + " vertices or faces");
    // One reservation of each sequence, growing geometrically so that many
    // small joins stay linear; after it nothing reallocates, so a self-join
    // reads storage that stays in place, up to the counts taken above.
    auto reserve = [](auto& seq, std::size_t needed) {
        if (needed > seq.capacity()) seq.reserve(std::max(needed, seq.capacity() * 2));
    };
    reserve(mesh.vertices, base_v + nv);
    reserve(mesh.faces, base_f + nf);
    const auto shift = static_cast<int>(base_v);
    try {
        // The vertices and the faces on two threads for a large mesh: they
        // are apart in memory, and each thread writes only its own sequence.
        side_by_side(
            [&] {
                for (std::size_t k = 0; k < nv; ++k) {
                    Vertex v = other.vertices[k];
                    v.position = v.position + d;
                    mesh.append_vertex(v);
                }
            },
            [&] {
                for (std::size_t k = 0; k < nf; ++k) {
                    // copied in place (an index list over four entries
                    // allocates), then renumbered there
                    mesh.faces.push_back(other.faces[k]);
                    for (int& e : mesh.faces.back().indices) e += shift;
                }
            },
            static_cast<std::int64_t>(nv + nf) >= parallel_threshold);
    } catch (...) {
        mesh.faces.erase(mesh.faces.begin() + static_cast<std::ptrdiff_t>(base_f),
                         mesh.faces.end());
        mesh.vertices.erase(mesh.vertices.begin() + static_cast<std::ptrdiff_t>(base_v),
                            mesh.vertices.end());
        throw;
    }
}

}  // namespace Quarvel::Core
