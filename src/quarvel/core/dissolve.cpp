#include "quarvel/core/dissolve.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "quarvel/core/surface.h"

namespace Quarvel::Core {

namespace {

// Faces joined into regions, each named by its lowest face.
struct Regions {
    std::vector<std::int32_t> parent;

    explicit Regions(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
    std::int32_t find(std::int32_t i) {
        while (parent[i] != i) {
            parent[i] = parent[parent[i]];
            i = parent[i];
        }
        return i;
    }
    void join(std::int32_t a, std::int32_t b) {
        a = find(a);
        b = find(b);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
};

// The two faces of an edge of two uses.
inline std::pair<std::int32_t, std::int32_t> faces_of(const SurfaceEdges& se, std::int32_t e) {
    const std::int64_t s = se.edge_start[e];
    return {se.corner_face[se.edge_corners[s]], se.corner_face[se.edge_corners[s + 1]]};
}

std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

void check_edge(const SurfaceEdges& se, std::int32_t e) {
    const std::size_t n = se.edge_count();
    if (e < 0 || static_cast<std::size_t>(e) >= n)
        throw std::out_of_range("edge " + std::to_string(e) + " does not exist: the mesh has " +
                                plural(n, "edge", "edges"));
}

// What a merge is to do, and how it names a failure.
struct MergePlan {
    std::vector<std::uint8_t> drop;  // per point: leaves every face (empty: none does)
    bool strict_drop = true;         // false: a point that would leave a face of fewer
                                     // than three corners stays instead of failing
    // The message for a region (by its lowest face) whose outline is not one loop.
    std::function<std::string(std::int32_t)> no_loop;
    // The message for a point whose going would leave face f too few corners.
    std::function<std::string(std::int32_t, std::int32_t)> too_few;
};

// With `marks_only`, the records stay where they are: vertex_map marks the
// records that go with -1 and is the identity elsewhere, and neither the
// shadow index nor any normal is touched (the caller finishes the edit).
MergeResult merge(Mesh& mesh, SurfaceEdges& se, Regions& regions, MergePlan& plan,
                  bool marks_only = false) {
    const std::size_t nf = mesh.faces.size();
    // the point at every corner, read once
    std::vector<std::int32_t> corner_point(se.corner_face.size());
    for (std::size_t f = 0; f < nf; ++f) {
        std::int32_t* to = corner_point.data() + se.corner_start[f];
        for (int r : mesh.faces[f].indices) *to++ = se.shadow[r];
    }
    auto point_of = [&](std::int64_t c) { return corner_point[static_cast<std::size_t>(c)]; };
    std::vector<std::int32_t> root(nf), members(nf, 0);
    for (std::size_t f = 0; f < nf; ++f) {
        root[f] = regions.find(static_cast<std::int32_t>(f));
        ++members[root[f]];
    }
    auto inside = [&](std::int32_t e) {
        if (e < 0 || se.uses(static_cast<std::size_t>(e)) != 2) return false;
        const auto [f, g] = faces_of(se, e);
        return f != g && root[f] == root[g];
    };
    // Each region's outline: its corners on edges that stay.
    std::vector<std::int32_t> heads;  // regions of two faces or more
    std::vector<std::int32_t> slot(nf, -1);
    for (std::size_t f = 0; f < nf; ++f)
        if (root[f] == static_cast<std::int32_t>(f) && members[f] > 1) {
            slot[f] = static_cast<std::int32_t>(heads.size());
            heads.push_back(static_cast<std::int32_t>(f));
        }
    std::vector<std::int64_t> start(heads.size() + 1, 0);
    for (std::size_t f = 0; f < nf; ++f)
        if (slot[root[f]] >= 0)
            for (std::int64_t c = se.corner_start[f]; c < se.corner_start[f + 1]; ++c)
                if (se.corner_edge[c] >= 0 && !inside(se.corner_edge[c]))
                    ++start[slot[root[f]] + 1];
    for (std::size_t h = 0; h < heads.size(); ++h) start[h + 1] += start[h];
    std::vector<std::int64_t> outline(static_cast<std::size_t>(start.back()));
    {
        std::vector<std::int64_t> at(start.begin(), start.end() - 1);
        for (std::size_t f = 0; f < nf; ++f)
            if (slot[root[f]] >= 0)
                for (std::int64_t c = se.corner_start[f]; c < se.corner_start[f + 1]; ++c)
                    if (se.corner_edge[c] >= 0 && !inside(se.corner_edge[c]))
                        outline[at[slot[root[f]]]++] = c;
    }
    // Each outline walked from point to point: it must come round through
    // every one of its corners, each starting at a point of its own.
    std::vector<std::vector<std::int64_t>> loops(heads.size());
    for (std::size_t h = 0; h < heads.size(); ++h) {
        const auto b = outline.begin() + start[h], end = outline.begin() + start[h + 1];
        const auto size = static_cast<std::size_t>(end - b);
        std::sort(b, end,
                  [&](std::int64_t x, std::int64_t y) { return point_of(x) < point_of(y); });
        bool ok = size >= 3;
        for (auto it = b; ok && it + 1 < end; ++it) ok = point_of(*it) != point_of(*(it + 1));
        std::vector<std::int64_t>& loop = loops[h];
        if (ok) {
            std::int64_t c = *b;
            do {
                loop.push_back(c);
                const std::int32_t v = point_of(se.next(c));
                const auto it = std::lower_bound(
                    b, end, v, [&](std::int64_t x, std::int32_t p) { return point_of(x) < p; });
                if (it == end || point_of(*it) != v) {
                    ok = false;
                    break;
                }
                c = *it;
            } while (c != *b && loop.size() <= size);
            ok = ok && c == *b && loop.size() == size;
        }
        if (!ok) throw std::invalid_argument(plan.no_loop(heads[h]));
    }

    // The points that go, and the faces that lose them.  Without strict
    // dropping, a point that would leave a face too few corners stays, and
    // the faces are looked at again.
    const bool dropping = !plan.drop.empty();
    auto kept_corners = [&](std::size_t f, std::int32_t* first_dropped) {
        std::size_t k = 0;
        if (slot[f] >= 0) {
            for (std::int64_t c : loops[slot[f]]) {
                const std::int32_t p = point_of(c);
                if (plan.drop[p]) {
                    if (*first_dropped < 0) *first_dropped = p;
                } else {
                    ++k;
                }
            }
        } else {
            for (std::int64_t c = se.corner_start[f]; c < se.corner_start[f + 1]; ++c) {
                const std::int32_t p = point_of(c);
                if (plan.drop[p]) {
                    if (*first_dropped < 0) *first_dropped = p;
                } else {
                    ++k;
                }
            }
        }
        return k;
    };
    for (bool again = dropping; again;) {
        again = false;
        for (std::size_t f = 0; f < nf; ++f) {
            if (root[f] != static_cast<std::int32_t>(f)) continue;  // merged away
            std::int32_t first = -1;
            const std::size_t k = kept_corners(f, &first);
            if (first < 0 || k >= 3) continue;
            if (plan.strict_drop)
                throw std::invalid_argument(plan.too_few(first, static_cast<std::int32_t>(f)));
            // these points stay
            auto keep = [&](std::int64_t c) {
                const std::int32_t p = point_of(c);
                if (plan.drop[p]) {
                    plan.drop[p] = 0;
                    again = true;
                }
            };
            if (slot[f] >= 0) {
                for (std::int64_t c : loops[slot[f]]) keep(c);
            } else {
                for (std::int64_t c = se.corner_start[f]; c < se.corner_start[f + 1]; ++c) keep(c);
            }
        }
    }

    // Nothing was refused: the faces change.
    const std::size_t nv = se.shadow.size();  // one entry per record
    std::vector<std::uint8_t> named(nv, 0), changed(nf, 0);
    for (const Face& face : mesh.faces)
        for (int r : face.indices) named[r] = 1;
    std::vector<int> corners;
    std::vector<std::int32_t> touched;  // records of faces that change or go
    for (std::size_t f = 0; f < nf; ++f) {
        const bool in_region = slot[root[f]] >= 0;
        bool loses = false;
        if (dropping && !in_region)
            for (int r : mesh.faces[f].indices) loses = loses || plan.drop[se.shadow[r]];
        if (!in_region && !loses) continue;
        for (int r : mesh.faces[f].indices) touched.push_back(r);
        if (root[f] != static_cast<std::int32_t>(f)) continue;
        corners.clear();
        if (in_region) {
            for (std::int64_t c : loops[slot[f]]) {
                const int r = se.record(mesh, c);
                if (!dropping || !plan.drop[se.shadow[r]]) corners.push_back(r);
            }
        } else {
            for (int r : mesh.faces[f].indices)
                if (!plan.drop[se.shadow[r]]) corners.push_back(r);
        }
        changed[f] = 1;
        // (each loop reads only its own region's faces, and the region's
        // first face comes first)
        mesh.faces[f].indices.assign(corners.data(), corners.size());
    }

    MergeResult result;
    result.face_map.assign(nf, -1);
    std::int32_t kept_faces = 0;
    for (std::size_t f = 0; f < nf; ++f) {
        if (root[f] != static_cast<std::int32_t>(f)) continue;
        result.face_map[f] = kept_faces;
        if (static_cast<std::size_t>(kept_faces) != f)
            mesh.faces[kept_faces] = std::move(mesh.faces[f]);
        ++kept_faces;
    }
    mesh.faces.erase(mesh.faces.begin() + kept_faces, mesh.faces.end());
    result.source.resize(static_cast<std::size_t>(kept_faces));
    for (std::size_t f = 0; f < nf; ++f) {
        if (result.face_map[f] < 0) continue;
        result.source[result.face_map[f]] = static_cast<std::int32_t>(f);
        if (changed[f]) result.faces.push_back(result.face_map[f]);
    }

    // Records that a face named before and none names now go.
    std::vector<std::uint8_t> still(nv, 0);
    for (const Face& face : mesh.faces)
        for (int r : face.indices) still[r] = 1;
    result.vertex_map.resize(nv);
    if (marks_only) {
        for (std::size_t r = 0; r < nv; ++r)
            result.vertex_map[r] = named[r] && !still[r] ? -1 : static_cast<std::int32_t>(r);
        return result;
    }
    std::int32_t next = 0;
    for (std::size_t r = 0; r < nv; ++r) result.vertex_map[r] = named[r] && !still[r] ? -1 : next++;
    std::vector<std::int32_t>& shadow = se.shadow;
    if (static_cast<std::size_t>(next) != nv) {
        // each point's first record that stays
        std::vector<std::int32_t> first(nv, -1);
        for (std::size_t r = 0; r < nv; ++r) {
            const std::int32_t to = result.vertex_map[r];
            if (to < 0) continue;
            if (first[shadow[r]] < 0) first[shadow[r]] = to;
            shadow[to] = first[shadow[r]];
            mesh.vertices[to] = mesh.vertices[r];
            mesh.vertices[to].index = to;
        }
        mesh.vertices.erase(mesh.vertices.begin() + next, mesh.vertices.end());
        shadow.resize(static_cast<std::size_t>(next));
        for (Face& face : mesh.faces)
            for (int& r : face.indices) r = result.vertex_map[r];
        std::size_t k = 0;
        for (std::int32_t r : touched)
            if (result.vertex_map[r] >= 0) touched[k++] = result.vertex_map[r];
        touched.resize(k);
    }
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    recompute_normals_near(mesh, shadow, touched, {});
    result.shadow = std::move(shadow);
    return result;
}

}  // namespace

namespace {

// Merges the two faces beside each of `count` edges (`sides`: two faces per
// edge; `ends`: its two points; `labels`: how a message names it).
MergeResult merge_across(Mesh& mesh, SurfaceEdges& se, const std::int32_t* sides,
                         const std::int32_t* ends, const std::int32_t* labels, std::size_t count,
                         bool dissolve_points, bool marks_only) {
    Regions regions(mesh.faces.size());
    for (std::size_t i = 0; i < count; ++i) regions.join(sides[2 * i], sides[2 * i + 1]);
    MergePlan plan;
    plan.strict_drop = false;
    plan.no_loop = [&](std::int32_t head) {
        std::int32_t e = -1;
        for (std::size_t i = 0; i < count && e < 0; ++i)
            if (regions.find(sides[2 * i]) == head) e = labels[i];
        return "edge " + std::to_string(e) +
               ": the faces it joins would not make one face (their outline is not one loop)";
    };
    plan.too_few = [](std::int32_t, std::int32_t) { return std::string(); };
    if (dissolve_points && count > 0) {
        // The ends of the chosen edges left on exactly two edges.
        std::vector<std::uint8_t> end(se.shadow.size(), 0);
        for (std::size_t i = 0; i < 2 * count; ++i) end[ends[i]] = 1;
        std::vector<std::int32_t> degree(se.shadow.size(), 0);
        for (std::size_t e = 0; e < se.edge_count(); ++e) {
            const std::int32_t a = se.ends[2 * e], b = se.ends[2 * e + 1];
            if (!end[a] && !end[b]) continue;
            if (se.uses(e) == 2) {
                const auto [f, g] = faces_of(se, static_cast<std::int32_t>(e));
                if (f != g && regions.find(f) == regions.find(g)) continue;  // goes
            }
            if (end[a]) ++degree[a];
            if (end[b]) ++degree[b];
        }
        plan.drop.assign(se.shadow.size(), 0);
        for (std::size_t p = 0; p < end.size(); ++p) plan.drop[p] = end[p] && degree[p] == 2;
    }
    return merge(mesh, se, regions, plan, marks_only);
}

void check_edges(const SurfaceEdges& se, const std::int32_t* edges, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t e = edges[i];
        check_edge(se, e);
        const std::size_t uses = se.uses(static_cast<std::size_t>(e));
        if (uses == 1)
            throw std::invalid_argument("edge " + std::to_string(e) +
                                        " is on the boundary: it has one face");
        if (uses != 2)
            throw std::invalid_argument("edge " + std::to_string(e) + " is not manifold: it has " +
                                        plural(uses, "face", "faces"));
        const auto [f, g] = faces_of(se, e);
        if (f == g)
            throw std::invalid_argument("edge " + std::to_string(e) + " has face " +
                                        std::to_string(f) + " on both sides");
    }
}

}  // namespace

MergeResult dissolve_edges(Mesh& mesh, SurfaceEdges&& se, const std::int32_t* edges,
                           std::size_t count, bool dissolve_points) {
    check_edges(se, edges, count);
    std::vector<std::int32_t> sides(2 * count), ends(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto [f, g] = faces_of(se, edges[i]);
        sides[2 * i] = f;
        sides[2 * i + 1] = g;
        ends[2 * i] = se.ends[2 * edges[i]];
        ends[2 * i + 1] = se.ends[2 * edges[i] + 1];
    }
    return merge_across(mesh, se, sides.data(), ends.data(), edges, count, dissolve_points, false);
}

namespace {

MergeResult merge_at_points(Mesh& mesh, SurfaceEdges& se, const std::int32_t* records,
                            std::size_t count, bool marks_only) {
    const std::size_t nv = se.shadow.size();   // one entry per record
    std::vector<std::int32_t> chosen(nv, -1);  // per point, the first record naming it
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t r = records[i];
        if (r < 0 || static_cast<std::size_t>(r) >= nv)
            throw std::out_of_range("vertex " + std::to_string(r) +
                                    " does not exist: the mesh has " +
                                    plural(nv, "vertex", "vertices"));
        if (chosen[se.shadow[r]] < 0) chosen[se.shadow[r]] = r;
    }
    // The edges at each chosen point, and its faces.
    std::vector<std::int32_t> valence(nv, 0), faces_at(nv, 0);
    for (std::size_t e = 0; e < se.edge_count(); ++e) {
        for (int side = 0; side < 2; ++side) {
            const std::int32_t p = se.ends[2 * e + side];
            if (chosen[p] < 0) continue;
            ++valence[p];
            const std::size_t uses = se.uses(e);
            if (uses > 2)
                throw std::invalid_argument("vertex " + std::to_string(chosen[p]) + " is on edge " +
                                            std::to_string(e) + ", which is not manifold: it has " +
                                            plural(uses, "face", "faces"));
        }
    }
    Regions regions(mesh.faces.size());
    std::vector<std::int32_t> first_face(nv, -1);
    for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
        for (int r : mesh.faces[f].indices) {
            const std::int32_t p = se.shadow[r];
            if (chosen[p] < 0) continue;
            ++faces_at[p];
            if (valence[p] <= 2) continue;  // a point of two edges only leaves its faces
            if (first_face[p] < 0)
                first_face[p] = static_cast<std::int32_t>(f);
            else
                regions.join(first_face[p], static_cast<std::int32_t>(f));
        }
    }
    MergePlan plan;
    plan.drop.assign(nv, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t p = se.shadow[records[i]];
        if (faces_at[p] == 0)
            throw std::invalid_argument("vertex " + std::to_string(records[i]) + " is on no face");
        plan.drop[p] = 1;
    }
    plan.no_loop = [&](std::int32_t head) {
        std::int32_t r = -1;
        for (std::size_t i = 0; i < count && r < 0; ++i) {
            const std::int32_t p = se.shadow[records[i]];
            if (first_face[p] >= 0 && regions.find(first_face[p]) == head) r = records[i];
        }
        return "vertex " + std::to_string(r) +
               ": the faces around it would not make one face (their outline is not one loop)";
    };
    plan.too_few = [&](std::int32_t p, std::int32_t f) {
        return "vertex " + std::to_string(chosen[p]) + ": dissolving it would leave face " +
               std::to_string(f) + " with fewer than three corners";
    };
    return merge(mesh, se, regions, plan, marks_only);
}

MergeResult merge_faces(Mesh& mesh, SurfaceEdges& se, const std::int32_t* faces, std::size_t count,
                        bool marks_only) {
    const std::size_t nf = mesh.faces.size();
    std::vector<std::uint8_t> chosen(nf, 0);
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t f = faces[i];
        if (f < 0 || static_cast<std::size_t>(f) >= nf)
            throw std::out_of_range("face " + std::to_string(f) + " does not exist: the mesh has " +
                                    plural(nf, "face", "faces"));
        chosen[f] = 1;
    }
    Regions regions(nf);
    for (std::size_t e = 0; e < se.edge_count(); ++e) {
        if (se.uses(e) != 2) continue;
        const auto [f, g] = faces_of(se, static_cast<std::int32_t>(e));
        if (f != g && chosen[f] && chosen[g]) regions.join(f, g);
    }
    MergePlan plan;
    plan.no_loop = [](std::int32_t head) {
        return "face " + std::to_string(head) +
               ": the region of chosen faces around it has no single outline (it rings a hole "
               "or meets itself at a point)";
    };
    return merge(mesh, se, regions, plan, marks_only);
}

}  // namespace

MergeResult dissolve_vertices(Mesh& mesh, SurfaceEdges&& se, const std::int32_t* records,
                              std::size_t count) {
    return merge_at_points(mesh, se, records, count, false);
}

MergeResult dissolve_faces(Mesh& mesh, SurfaceEdges&& se, const std::int32_t* faces,
                           std::size_t count) {
    return merge_faces(mesh, se, faces, count, false);
}

namespace {

// The part of the mesh an edit near some points can see: every face with a
// corner at one of them, as a mesh of its own whose records and points are
// numbered afresh in the order of the mesh's (so every "lowest" and "first"
// comes out as it would on the whole mesh).  Every edge at one of the points
// has all its faces here, so what the merge reads about those edges (their
// faces, their count, the records at their ends) is the same as on the whole
// mesh.
struct Near {
    Mesh sub{""};  // faces only: the merge reads no record but through the shadow index
    std::vector<std::int32_t> faces;      // local face -> face, ascending
    std::vector<std::int32_t> records;    // local record -> record, ascending
    std::vector<std::int32_t> point_of;   // point -> local point, or -1
    std::vector<std::int32_t> record_of;  // record -> local record, or -1
    std::vector<std::uint8_t> marked;     // per point: one the part was made around
    SurfaceEdges se;

    std::int32_t face_of(std::int32_t f) const {
        return static_cast<std::int32_t>(std::lower_bound(faces.begin(), faces.end(), f) -
                                         faces.begin());
    }
};

// The faces with a corner at a marked point.
std::vector<std::int32_t> faces_at(const Mesh& mesh, const std::vector<std::int32_t>& shadow,
                                   const std::vector<std::uint8_t>& marked) {
    std::vector<std::int32_t> out;
    const std::int32_t* point = shadow.data();
    const std::uint8_t* mark = marked.data();
    const std::size_t nf = mesh.faces.size();
    for (std::size_t f = 0; f < nf; ++f) {
        const IndexList& list = mesh.faces[f].indices;
        std::uint8_t any = 0;
        for (int r : list) any |= mark[point[r]];
        if (any) out.push_back(static_cast<std::int32_t>(f));
    }
    return out;
}

// Marks the points of `faces`.
void mark_points(const Mesh& mesh, const std::vector<std::int32_t>& shadow,
                 const std::vector<std::int32_t>& faces, std::vector<std::uint8_t>& marked) {
    for (std::int32_t f : faces)
        for (int r : mesh.faces[f].indices) marked[shadow[r]] = 1;
}

// The part around the marked points; `extra` records are numbered too.
Near near_part(const Mesh& mesh, const std::vector<std::int32_t>& shadow,
               std::vector<std::uint8_t>&& marked, const std::int32_t* extra,
               std::size_t extra_count) {
    Near near;
    const std::size_t nv = mesh.vertices.size();
    near.faces = faces_at(mesh, shadow, marked);
    // -2 marks what the part holds, then its number replaces the mark
    near.record_of.assign(nv, -1);
    near.point_of.assign(nv, -1);
    for (std::int32_t f : near.faces)
        for (int r : mesh.faces[f].indices) {
            near.record_of[r] = -2;
            near.point_of[shadow[r]] = -2;
        }
    for (std::size_t i = 0; i < extra_count; ++i) {
        near.record_of[extra[i]] = -2;
        near.point_of[shadow[extra[i]]] = -2;
    }
    std::int32_t records = 0, points = 0;
    for (std::size_t r = 0; r < nv; ++r) {
        if (near.point_of[r] == -2) near.point_of[r] = points++;
        if (near.record_of[r] == -2) {
            near.record_of[r] = records++;
            near.records.push_back(static_cast<std::int32_t>(r));
        }
    }
    std::vector<std::int32_t> local_shadow(static_cast<std::size_t>(records));
    for (std::int32_t l = 0; l < records; ++l)
        local_shadow[l] = near.point_of[shadow[near.records[l]]];
    near.sub.faces.resize(near.faces.size());
    std::vector<int> corners;
    for (std::size_t i = 0; i < near.faces.size(); ++i) {
        const IndexList& list = mesh.faces[near.faces[i]].indices;
        corners.clear();
        for (int r : list) corners.push_back(near.record_of[r]);
        near.sub.faces[i].indices.assign(corners.data(), corners.size());
    }
    near.se = surface_edges(near.sub, std::move(local_shadow));
    near.marked = std::move(marked);
    return near;
}

// Carries out on the mesh what the merge did to the part.
MergeResult apply_near(Mesh& mesh, std::vector<std::int32_t>& shadow, const Near& near,
                       const MergeResult& done) {
    const std::size_t nf = mesh.faces.size(), nv = mesh.vertices.size();
    std::vector<std::int32_t> touched;  // records of faces that change or go
    std::vector<std::uint8_t> gone_face(near.faces.size(), 1);
    for (std::int32_t l : done.source) gone_face[l] = 0;
    std::vector<std::int32_t> changed;  // faces that stay and change
    for (std::int32_t at : done.faces) changed.push_back(done.source[at]);
    auto touch = [&](std::int32_t l) {
        for (int r : mesh.faces[near.faces[l]].indices) touched.push_back(r);
    };
    for (std::size_t l = 0; l < near.faces.size(); ++l)
        if (gone_face[l]) touch(static_cast<std::int32_t>(l));
    // When every point whose normals change is one the part was made
    // around, the part's faces are all that name records there.
    bool inside = true;
    for (std::int32_t r : touched) inside = inside && near.marked[shadow[r]];
    std::vector<int> corners;
    for (std::int32_t at : done.faces) {
        const std::int32_t l = done.source[at];
        for (int r : mesh.faces[near.faces[l]].indices) inside = inside && near.marked[shadow[r]];
        touch(l);
        corners.clear();
        for (int r : near.sub.faces[at].indices) corners.push_back(near.records[r]);
        mesh.faces[near.faces[l]].indices.assign(corners.data(), corners.size());
    }

    MergeResult result;
    result.face_map.resize(nf);
    std::size_t first_gone = nf;
    for (std::size_t l = 0; l < near.faces.size() && first_gone == nf; ++l)
        if (gone_face[l]) first_gone = static_cast<std::size_t>(near.faces[l]);
    std::iota(result.face_map.begin(), result.face_map.begin() + first_gone, 0);
    std::size_t kept = first_gone;
    {
        std::size_t l = first_gone == nf ? near.faces.size() : near.face_of(first_gone);
        for (std::size_t f = first_gone; f < nf; ++f) {
            while (l < near.faces.size() && static_cast<std::size_t>(near.faces[l]) < f) ++l;
            if (l < near.faces.size() && static_cast<std::size_t>(near.faces[l]) == f &&
                gone_face[l]) {
                result.face_map[f] = -1;
                continue;
            }
            result.face_map[f] = static_cast<std::int32_t>(kept);
            mesh.faces[kept] = std::move(mesh.faces[f]);
            ++kept;
        }
    }
    mesh.faces.erase(mesh.faces.begin() + static_cast<std::ptrdiff_t>(kept), mesh.faces.end());
    result.source.resize(kept);
    std::iota(result.source.begin(), result.source.begin() + first_gone, 0);
    for (std::size_t f = first_gone; f < nf; ++f)
        if (result.face_map[f] >= 0)
            result.source[result.face_map[f]] = static_cast<std::int32_t>(f);
    for (std::int32_t l : changed) result.faces.push_back(result.face_map[near.faces[l]]);

    // Records that go.
    std::size_t first_out = nv;
    for (std::size_t l = 0; l < near.records.size() && first_out == nv; ++l)
        if (done.vertex_map[l] < 0) first_out = static_cast<std::size_t>(near.records[l]);
    result.vertex_map.resize(nv);
    std::iota(result.vertex_map.begin(), result.vertex_map.begin() + first_out, 0);
    if (first_out < nv) {
        std::int32_t next = static_cast<std::int32_t>(first_out);
        for (std::size_t r = first_out; r < nv; ++r) {
            const std::int32_t l = near.record_of[r];
            result.vertex_map[r] = l >= 0 && done.vertex_map[l] < 0 ? -1 : next++;
        }
        // Each point's first record that stays: the point's own record
        // where it stays, else the first of its others (few: only copies
        // of a point whose first record went).
        const std::size_t g0 = first_out;
        const std::int32_t* map = result.vertex_map.data();
        std::unordered_map<std::int32_t, std::int32_t> heirs;  // point -> new first record
        for (std::size_t r = g0; r < nv; ++r) {
            const std::int32_t to = map[r];
            if (to < 0) continue;
            const std::int32_t p = shadow[r];
            std::int32_t first = map[p];
            if (first < 0) first = heirs.emplace(p, to).first->second;
            shadow[to] = first;
            mesh.vertices[to] = mesh.vertices[r];
            mesh.vertices[to].index = to;
        }
        mesh.vertices.erase(mesh.vertices.begin() + next, mesh.vertices.end());
        shadow.resize(static_cast<std::size_t>(next));
        const int bound = static_cast<int>(g0);
        for (Face& face : mesh.faces)
            for (int& r : face.indices)
                if (r >= bound) r = map[r];
        std::size_t k = 0;
        for (std::int32_t r : touched)
            if (map[r] >= 0) touched[k++] = map[r];
        touched.resize(k);
    }
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    std::vector<std::int32_t> within;
    if (inside) {
        within.reserve(near.faces.size());
        for (std::int32_t f : near.faces)
            if (result.face_map[f] >= 0) within.push_back(result.face_map[f]);
    }
    recompute_normals_near(mesh, shadow, touched, {}, inside ? &within : nullptr);
    result.shadow = std::move(shadow);
    return result;
}

// Runs `local` on the part; where it refuses, the whole mesh is asked again
// (through `whole`), so a refusal names what the whole mesh's numbering names.
template <typename Local, typename Whole>
MergeResult near_or_whole(Mesh& mesh, std::vector<std::int32_t>& shadow, Near& near, Local&& local,
                          Whole&& whole) {
    MergeResult done;
    try {
        done = local(near);
    } catch (const std::invalid_argument&) {
        return whole();
    } catch (const std::out_of_range&) {
        return whole();
    }
    return apply_near(mesh, shadow, near, done);
}

}  // namespace

MergeResult dissolve_faces_near(Mesh& mesh, std::vector<std::int32_t>&& shadow,
                                const std::int32_t* faces, std::size_t count) {
    const std::size_t nf = mesh.faces.size();
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t f = faces[i];
        if (f < 0 || static_cast<std::size_t>(f) >= nf)
            throw std::out_of_range("face " + std::to_string(f) + " does not exist: the mesh has " +
                                    plural(nf, "face", "faces"));
    }
    std::vector<std::uint8_t> marked(mesh.vertices.size(), 0);
    for (std::size_t i = 0; i < count; ++i)
        for (int r : mesh.faces[faces[i]].indices) marked[shadow[r]] = 1;
    Near near = near_part(mesh, shadow, std::move(marked), nullptr, 0);
    return near_or_whole(
        mesh, shadow, near,
        [&](Near& part) {
            std::vector<std::int32_t> local(count);
            for (std::size_t i = 0; i < count; ++i) local[i] = part.face_of(faces[i]);
            return merge_faces(part.sub, part.se, local.data(), count, true);
        },
        [&] { return dissolve_faces(mesh, surface_edges(mesh, std::move(shadow)), faces, count); });
}

MergeResult dissolve_vertices_near(Mesh& mesh, std::vector<std::int32_t>&& shadow,
                                   const std::int32_t* records, std::size_t count) {
    const std::size_t nv = mesh.vertices.size();
    for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t r = records[i];
        if (r < 0 || static_cast<std::size_t>(r) >= nv)
            throw std::out_of_range("vertex " + std::to_string(r) +
                                    " does not exist: the mesh has " +
                                    plural(nv, "vertex", "vertices"));
    }
    // the faces around the chosen points can merge: the part reaches the
    // points of all of them
    std::vector<std::uint8_t> marked(nv, 0);
    for (std::size_t i = 0; i < count; ++i) marked[shadow[records[i]]] = 1;
    mark_points(mesh, shadow, faces_at(mesh, shadow, marked), marked);
    Near near = near_part(mesh, shadow, std::move(marked), records, count);
    return near_or_whole(
        mesh, shadow, near,
        [&](Near& part) {
            std::vector<std::int32_t> local(count);
            for (std::size_t i = 0; i < count; ++i) local[i] = part.record_of[records[i]];
            return merge_at_points(part.sub, part.se, local.data(), count, true);
        },
        [&] {
            return dissolve_vertices(mesh, surface_edges(mesh, std::move(shadow)), records, count);
        });
}

MergeResult dissolve_edges_near(Mesh& mesh, const SurfaceEdges& se, const std::int32_t* edges,
                                std::size_t count, bool dissolve_points) {
    check_edges(se, edges, count);
    std::vector<std::int32_t> shadow = se.shadow;
    std::vector<std::uint8_t> marked(shadow.size(), 0);
    for (std::size_t i = 0; i < count; ++i) {
        const auto [f, g] = faces_of(se, edges[i]);
        for (int r : mesh.faces[f].indices) marked[shadow[r]] = 1;
        for (int r : mesh.faces[g].indices) marked[shadow[r]] = 1;
    }
    Near near = near_part(mesh, shadow, std::move(marked), nullptr, 0);
    return near_or_whole(
        mesh, shadow, near,
        [&](Near& part) {
            std::vector<std::int32_t> sides(2 * count), ends(2 * count);
            for (std::size_t i = 0; i < count; ++i) {
                const auto [f, g] = faces_of(se, edges[i]);
                sides[2 * i] = part.face_of(f);
                sides[2 * i + 1] = part.face_of(g);
                ends[2 * i] = part.point_of[se.ends[2 * edges[i]]];
                ends[2 * i + 1] = part.point_of[se.ends[2 * edges[i] + 1]];
            }
            return merge_across(part.sub, part.se, sides.data(), ends.data(), edges, count,
                                dissolve_points, true);
        },
        [&] {
            SurfaceEdges copy = se;
            return dissolve_edges(mesh, std::move(copy), edges, count, dissolve_points);
        });
}

}  // namespace Quarvel::Core
