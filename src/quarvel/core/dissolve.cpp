#include "quarvel/core/dissolve.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <string>

#include "quarvel/core/surface.h"

namespace Quarvel::Core {

namespace {

inline std::int32_t point_at(const Mesh& mesh, const SurfaceEdges& se, std::int64_t c) {
    return se.shadow[se.record(mesh, c)];
}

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

MergeResult merge(Mesh& mesh, SurfaceEdges& se, Regions& regions, MergePlan& plan) {
    const std::size_t nf = mesh.faces.size();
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
        std::sort(b, end, [&](std::int64_t x, std::int64_t y) {
            return point_at(mesh, se, x) < point_at(mesh, se, y);
        });
        bool ok = size >= 3;
        for (auto it = b; ok && it + 1 < end; ++it)
            ok = point_at(mesh, se, *it) != point_at(mesh, se, *(it + 1));
        std::vector<std::int64_t>& loop = loops[h];
        if (ok) {
            std::int64_t c = *b;
            do {
                loop.push_back(c);
                const std::int32_t v = point_at(mesh, se, se.next(c));
                const auto it = std::lower_bound(b, end, v, [&](std::int64_t x, std::int32_t p) {
                    return point_at(mesh, se, x) < p;
                });
                if (it == end || point_at(mesh, se, *it) != v) {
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
                const std::int32_t p = point_at(mesh, se, c);
                if (plan.drop[p]) {
                    if (*first_dropped < 0) *first_dropped = p;
                } else {
                    ++k;
                }
            }
        } else {
            for (std::int64_t c = se.corner_start[f]; c < se.corner_start[f + 1]; ++c) {
                const std::int32_t p = point_at(mesh, se, c);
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
                const std::int32_t p = point_at(mesh, se, c);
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
    const std::size_t nv = mesh.vertices.size();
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

MergeResult dissolve_edges(Mesh& mesh, SurfaceEdges&& se, const std::int32_t* edges,
                           std::size_t count, bool dissolve_points) {
    Regions regions(mesh.faces.size());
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
    for (std::size_t i = 0; i < count; ++i) {
        const auto [f, g] = faces_of(se, edges[i]);
        regions.join(f, g);
    }
    MergePlan plan;
    plan.strict_drop = false;
    plan.no_loop = [&](std::int32_t head) {
        std::int32_t e = -1;
        for (std::size_t i = 0; i < count && e < 0; ++i)
            if (regions.find(faces_of(se, edges[i]).first) == head) e = edges[i];
        return "edge " + std::to_string(e) +
               ": the faces it joins would not make one face (their outline is not one loop)";
    };
    plan.too_few = [](std::int32_t, std::int32_t) { return std::string(); };
    if (dissolve_points && count > 0) {
        // The ends of the chosen edges left on exactly two edges.
        std::vector<std::uint8_t> chosen(se.edge_count(), 0);
        for (std::size_t i = 0; i < count; ++i) chosen[edges[i]] = 1;
        std::vector<std::uint8_t> end(se.shadow.size(), 0);
        for (std::size_t i = 0; i < count; ++i) {
            end[se.ends[2 * edges[i]]] = 1;
            end[se.ends[2 * edges[i] + 1]] = 1;
        }
        std::vector<std::int32_t> degree(se.shadow.size(), 0);
        for (std::size_t e = 0; e < se.edge_count(); ++e) {
            if (se.uses(e) == 2) {
                const auto [f, g] = faces_of(se, static_cast<std::int32_t>(e));
                if (f != g && regions.find(f) == regions.find(g)) continue;  // goes
            }
            for (int side = 0; side < 2; ++side)
                if (end[se.ends[2 * e + side]]) ++degree[se.ends[2 * e + side]];
        }
        plan.drop.assign(se.shadow.size(), 0);
        for (std::size_t p = 0; p < end.size(); ++p) plan.drop[p] = end[p] && degree[p] == 2;
    }
    return merge(mesh, se, regions, plan);
}

MergeResult dissolve_vertices(Mesh& mesh, SurfaceEdges&& se, const std::int32_t* records,
                              std::size_t count) {
    const std::size_t nv = mesh.vertices.size();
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
    return merge(mesh, se, regions, plan);
}

MergeResult dissolve_faces(Mesh& mesh, SurfaceEdges&& se, const std::int32_t* faces,
                           std::size_t count) {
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
    return merge(mesh, se, regions, plan);
}

}  // namespace Quarvel::Core
