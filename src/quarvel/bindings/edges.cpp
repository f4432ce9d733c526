// quarvel._edges: the package's native helpers for edges and loops, holes,
// pieces, mirroring and spinning.  Each works on a mesh object that Python
// created (a quarvel.Mesh or the core's class), reading the shadow index the
// mesh keeps when it is valid.
//
// A quarvel.Mesh keeps its edge table in its __dict__ as "_edges", stamped
// with the counts and checksums of its positions and corners: edges(mesh)
// then bevel (or a selection, then a loop cut) number the edges once.  A
// stale table is made afresh, and the operations that change the mesh drop
// it.
#include "quarvel/core/edges.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quarvel/bindings/kept_surface.h"
#include "quarvel/bindings/mesh_of.h"
#include "quarvel/bindings/mesh_stamp.h"
#include "quarvel/bindings/numpy_arrays.h"
#include "quarvel/core/bevel.h"
#include "quarvel/core/dissolve.h"
#include "quarvel/core/shaping.h"
#include "quarvel/core/surface.h"

namespace py = pybind11;
namespace qc = Quarvel::Core;
using Quarvel::Bindings::adopt;
using Quarvel::Bindings::check_entries;
using Quarvel::Bindings::editable;
using Quarvel::Bindings::keep_new_surface;
using Quarvel::Bindings::keep_surface;
using Quarvel::Bindings::kept_surface;
using Quarvel::Bindings::mesh_of;
using Quarvel::Bindings::out;
using Quarvel::Bindings::replace_records;

namespace {

using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Positions = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

template <typename T>
py::array_t<T> out_of(std::vector<T>&& v) {
    const auto n = static_cast<py::ssize_t>(v.size());
    return adopt(std::move(v), {n});
}

struct EdgeTable {
    Quarvel::Bindings::MeshStamp stamp;
    qc::SurfaceEdges se;
    std::vector<std::int32_t> faces;  // the face of every entry of se.edge_corners, once asked
};

// The edge table of a mesh's surface, its entries checked first (naming
// `what`): the kept one while its stamp matches, else a new one (kept when
// the mesh has a __dict__).
// The table kept in the mesh's __dict__ when there is one made at `stamp`,
// else null.
std::shared_ptr<EdgeTable> kept_table(const py::object& found,
                                      const Quarvel::Bindings::MeshStamp& stamp) {
    if (!py::isinstance<py::dict>(found)) return nullptr;
    const py::dict dict = found;
    if (!dict.contains("_edges")) return nullptr;
    const py::object kept = dict["_edges"];
    if (!py::isinstance<EdgeTable>(kept)) return nullptr;
    auto table = kept.cast<std::shared_ptr<EdgeTable>>();
    return table->stamp == stamp ? table : nullptr;
}

std::shared_ptr<const EdgeTable> table_of(const py::handle& obj, const char* what) {
    const qc::Mesh& mesh = mesh_of(obj);
    check_entries(mesh, what);
    const Quarvel::Bindings::MeshStamp stamp = Quarvel::Bindings::stamp_of(mesh);
    const py::object found = py::getattr(obj, "__dict__", py::none());
    const bool has_dict = py::isinstance<py::dict>(found);
    if (auto table = kept_table(found, stamp)) return table;
    qc::SurfaceCache cache = kept_surface(obj, mesh);
    auto table = std::make_shared<EdgeTable>();
    table->stamp = stamp;
    table->se =
        qc::surface_edges(mesh, cache.valid ? std::move(cache.shadow) : qc::shadow_index(mesh));
    if (has_dict) {
        py::dict dict = found;
        dict["_edges"] = py::cast(table);
    }
    return table;
}

// The edge table for an operation that changes the mesh (and so needs a
// table of its own): a copy of the kept one while it matches, else a new
// one, not kept.
qc::SurfaceEdges own_table(const py::handle& obj, const char* what) {
    const qc::Mesh& mesh = mesh_of(obj);
    check_entries(mesh, what);
    const py::object found = py::getattr(obj, "__dict__", py::none());
    if (py::isinstance<py::dict>(found) && py::dict(found).contains("_edges")) {
        if (auto table = kept_table(found, Quarvel::Bindings::stamp_of(mesh))) return table->se;
    }
    qc::SurfaceCache cache = kept_surface(obj, mesh);
    return qc::surface_edges(mesh, cache.valid ? std::move(cache.shadow) : qc::shadow_index(mesh));
}

// The shadow index of a mesh whose entries were checked: the kept edge
// table's or the kept one while they match, else a new one.
std::vector<std::int32_t> kept_shadow(const py::handle& obj, const qc::Mesh& mesh) {
    const py::object found = py::getattr(obj, "__dict__", py::none());
    if (py::isinstance<py::dict>(found) && py::dict(found).contains("_edges")) {
        if (auto table = kept_table(found, Quarvel::Bindings::stamp_of(mesh)))
            return table->se.shadow;
    }
    qc::SurfaceCache cache = kept_surface(obj, mesh);
    return cache.valid ? std::move(cache.shadow) : qc::shadow_index(mesh);
}

// A read-only view of `v` that keeps the table alive.
template <typename T>
py::array view_of(const std::shared_ptr<const EdgeTable>& table, const std::vector<T>& v,
                  std::vector<py::ssize_t> shape) {
    py::array_t<T> a =
        v.empty()
            ? py::array_t<T>(shape)
            : py::array_t<T>(shape, v.data(), py::cast(std::const_pointer_cast<EdgeTable>(table)));
    a.attr("setflags")(py::arg("write") = false);
    return std::move(a);
}

const double* three(const Doubles& a, const char* what) {
    if (a.size() != 3) throw py::value_error(std::string(what) + ": expected three numbers");
    return a.data();
}

// std::invalid_argument and std::out_of_range raised by the core name the
// edge; Python sees ValueError and IndexError.
template <typename F>
auto naming(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::out_of_range& e) {
        throw py::index_error(e.what());
    } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what());
    }
}

}  // namespace

PYBIND11_MODULE(_edges, m) {
    m.doc() = "Native edge, loop and shape helpers of the quarvel package";

    py::class_<EdgeTable, std::shared_ptr<EdgeTable>>(m, "_EdgeTable");

    // (ends (E, 2), edge offsets (E + 1), the face of every use of each
    // edge, the edge of every corner or -1, corner offsets (F + 1), shadow),
    // read-only views of the kept table.
    m.def("surface_edges", [](const py::handle& obj) {
        const std::shared_ptr<const EdgeTable> t = table_of(obj, "edges");
        const qc::SurfaceEdges& se = t->se;
        if (t->faces.size() != se.edge_corners.size()) {
            std::vector<std::int32_t> faces(se.edge_corners.size());
            for (std::size_t i = 0; i < faces.size(); ++i)
                faces[i] = se.corner_face[se.edge_corners[i]];
            std::const_pointer_cast<EdgeTable>(t)->faces = std::move(faces);
        }
        auto n = [](const auto& v) { return static_cast<py::ssize_t>(v.size()); };
        return py::make_tuple(
            view_of(t, se.ends, {static_cast<py::ssize_t>(se.edge_count()), py::ssize_t(2)}),
            view_of(t, se.edge_start, {n(se.edge_start)}), view_of(t, t->faces, {n(t->faces)}),
            view_of(t, se.corner_edge, {n(se.corner_edge)}),
            view_of(t, se.corner_start, {n(se.corner_start)}),
            view_of(t, se.shadow, {n(se.shadow)}));
    });
    m.def("edge_loop", [](const py::handle& obj, std::int64_t edge) {
        const auto t = table_of(obj, "edge_loop");
        qc::EdgeChain c = naming([&] { return qc::edge_loop(mesh_of(obj), t->se, edge); });
        return py::make_tuple(out(std::move(c.edges)), out(std::move(c.points)), c.closed);
    });
    m.def("edge_ring", [](const py::handle& obj, std::int64_t edge) {
        const auto t = table_of(obj, "edge_ring");
        qc::EdgeRing r = naming([&] { return qc::edge_ring(mesh_of(obj), t->se, edge); });
        return py::make_tuple(out(std::move(r.edges)), out(std::move(r.faces)),
                              out_of(std::move(r.flipped)), r.closed);
    });
    // (loop offsets, the record starting each edge of each loop, the edges)
    m.def("boundary_loops", [](const py::handle& obj) {
        const qc::Mesh& mesh = mesh_of(obj);
        const auto t = table_of(obj, "boundary_loops");
        const qc::SurfaceEdges& se = t->se;
        const auto loops = qc::boundary_loops(mesh, se);
        std::vector<std::int64_t> offsets{0};
        std::vector<std::int32_t> records, edges;
        for (const auto& l : loops) {
            for (std::int64_t c : l) {
                records.push_back(se.record(mesh, c));
                edges.push_back(se.corner_edge[c]);
            }
            offsets.push_back(static_cast<std::int64_t>(records.size()));
        }
        return py::make_tuple(out_of(std::move(offsets)), out(std::move(records)),
                              out(std::move(edges)));
    });
    m.def("fill_holes", [](const py::handle& obj, int mode, std::int64_t max_sides, bool smooth) {
        qc::Mesh& mesh = editable(obj);
        check_entries(mesh, "fill_holes");
        qc::SurfaceCache cache = kept_surface(obj, mesh);
        const std::size_t before = mesh.vertices.size();
        qc::FillResult r =
            qc::fill_holes(mesh, cache.valid ? std::move(cache.shadow) : qc::shadow_index(mesh),
                           mode, max_sides, smooth);
        if (mesh.vertices.size() != before) ++mesh.generation;
        keep_new_surface(obj, std::move(r.shadow));
        return py::make_tuple(out(std::move(r.faces)), out(std::move(r.faces_from)),
                              out(std::move(r.records)), out_of(std::move(r.from_start)),
                              out(std::move(r.from_record)), out_of(std::move(r.from_weight)),
                              r.loops);
    });
    m.def("bridge_loops", [](const py::handle& obj, const Positions& first, const Positions& second,
                             std::int64_t twist, bool smooth) {
        qc::Mesh& mesh = editable(obj);
        qc::SurfaceEdges se = own_table(obj, "bridge_loops");
        qc::BridgeResult r = naming([&] {
            return qc::bridge_loops(mesh, std::move(se), first.data(),
                                    static_cast<std::size_t>(first.size()), second.data(),
                                    static_cast<std::size_t>(second.size()), twist, smooth);
        });
        if (!r.records.empty()) ++mesh.generation;
        keep_new_surface(obj, std::move(r.shadow));
        return py::make_tuple(out(std::move(r.faces)), out(std::move(r.faces_from)),
                              out(std::move(r.records)), out(std::move(r.records_from)));
    });
    m.def("loop_cut", [](const py::handle& obj, std::int64_t edge, const Doubles& at) {
        qc::Mesh& mesh = editable(obj);
        qc::SurfaceEdges se = own_table(obj, "loop_cut");
        qc::CutResult r = naming([&] {
            return qc::loop_cut(mesh, std::move(se), edge, at.data(),
                                static_cast<std::size_t>(at.size()));
        });
        if (!r.records.empty()) ++mesh.generation;
        keep_new_surface(obj, std::move(r.shadow));
        const auto n = static_cast<py::ssize_t>(r.records.size());
        return py::make_tuple(out(std::move(r.faces)), out(std::move(r.faces_from)),
                              out(std::move(r.records)),
                              adopt(std::move(r.records_from), {n, py::ssize_t(2)}),
                              adopt(std::move(r.weights), {n, py::ssize_t(2)}));
    });
    // (faces appended, their faces beside, records appended, source offsets,
    // source records, source weights)
    // `mask_size`: the length of the mask the edges were taken from, or -1.
    m.def("bevel", [](const py::handle& obj, const Positions& items, std::int64_t mask_size,
                      bool vertices, double width, std::int64_t segments, double profile) {
        qc::Mesh& mesh = editable(obj);
        // The kept table when it is still the mesh's; else one made for this
        // call only (the bevel changes the mesh, so keeping it, and stamping
        // the mesh for it, would be wasted).
        check_entries(mesh, "bevel");
        const py::object found = py::getattr(obj, "__dict__", py::none());
        std::shared_ptr<const EdgeTable> kept;
        if (py::isinstance<py::dict>(found) && py::dict(found).contains("_edges"))
            kept = kept_table(found, Quarvel::Bindings::stamp_of(mesh));
        qc::SurfaceEdges made;
        if (!kept) {
            qc::SurfaceCache cache = kept_surface(obj, mesh);
            made = qc::surface_edges(
                mesh, cache.valid ? std::move(cache.shadow) : qc::shadow_index(mesh));
        }
        const qc::SurfaceEdges& se = kept ? kept->se : made;
        const auto ne = static_cast<std::int64_t>(se.edge_count());
        if (mask_size >= 0 && mask_size != ne)
            throw py::value_error("a mask of edges must have one entry per edge (" +
                                  std::to_string(ne) + "), got shape (" +
                                  std::to_string(mask_size) + ",)");
        qc::BevelResult r = naming([&] {
            return qc::bevel(mesh, se, items.data(), static_cast<std::size_t>(items.size()),
                             vertices, width, segments, profile);
        });
        if (!r.records.empty()) ++mesh.generation;
        keep_new_surface(obj, std::move(r.shadow));
        return py::make_tuple(out(std::move(r.faces)), out(std::move(r.faces_from)),
                              out(std::move(r.records)), out_of(std::move(r.from_start)),
                              out(std::move(r.from_record)), out_of(std::move(r.from_weight)));
    });
    m.def("limited_dissolve", [](const py::handle& obj, double max_degrees) {
        qc::Mesh& mesh = editable(obj);
        qc::SurfaceEdges se = own_table(obj, "limited_dissolve");
        qc::DissolveResult r = qc::limited_dissolve(mesh, std::move(se), max_degrees);
        ++mesh.generation;
        keep_surface(obj, qc::SurfaceCache());
        return py::make_tuple(out(std::move(r.face_map)), out(std::move(r.vertex_map)),
                              out(std::move(r.source)));
    });
    m.def("face_pieces", [](const py::handle& obj) {
        const qc::Mesh& mesh = mesh_of(obj);
        check_entries(mesh, "split");
        qc::SurfaceCache cache = kept_surface(obj, mesh);
        std::int32_t count = 0;
        auto pieces =
            qc::face_pieces(mesh, cache.valid ? cache.shadow : qc::shadow_index(mesh), &count);
        return py::make_tuple(out(std::move(pieces)), count);
    });
    // Fills one mesh from `make()` per piece; returns [(mesh, face source,
    // record source)].
    m.def("split", [](const py::handle& obj, const py::function& make) {
        const qc::Mesh& mesh = mesh_of(obj);
        check_entries(mesh, "split");
        qc::SurfaceCache cache = kept_surface(obj, mesh);
        std::int32_t count = 0;
        const auto pieces =
            qc::face_pieces(mesh, cache.valid ? cache.shadow : qc::shadow_index(mesh), &count);
        std::vector<std::vector<std::int32_t>> face_from, record_from;
        std::vector<qc::Mesh> made = qc::split_pieces(mesh, pieces, count, face_from, record_from);
        py::list result;
        for (std::size_t p = 0; p < made.size(); ++p) {
            py::object target = make();
            replace_records(mesh_of(target), std::move(made[p]));
            result.append(py::make_tuple(target, out(std::move(face_from[p])),
                                         out(std::move(record_from[p]))));
        }
        return result;
    });
    m.def("mirror", [](const py::handle& obj, const Doubles& origin, const Doubles& normal,
                       double merge_distance) {
        qc::Mesh& mesh = editable(obj);
        check_entries(mesh, "mirror");
        const double* o = three(origin, "origin");
        const double* n = three(normal, "normal");
        qc::SurfaceCache cache = kept_surface(obj, mesh);
        qc::MirrorResult r = qc::mirror(mesh, o, n, merge_distance, &cache);
        keep_surface(obj, std::move(cache));
        ++mesh.generation;
        return py::make_tuple(out(std::move(r.faces)), out(std::move(r.faces_from)),
                              out(std::move(r.records)), out(std::move(r.records_from)));
    });
    m.def("solidify", [](const py::handle& obj, double thickness) {
        qc::Mesh& mesh = editable(obj);
        check_entries(mesh, "solidify");
        qc::SurfaceCache cache = kept_surface(obj, mesh);
        qc::SolidifyResult r = qc::solidify(mesh, thickness, &cache);
        keep_surface(obj, std::move(cache));
        ++mesh.generation;
        return py::make_tuple(out(std::move(r.faces)), out(std::move(r.faces_from)),
                              out(std::move(r.records)), out(std::move(r.records_from)), r.rims);
    });
    m.def("spin", [](const py::handle& target, const Floats& points, const Doubles& origin,
                     const Doubles& axis, double angle, int steps, double screw, bool closed) {
        if (points.ndim() != 2 || points.shape(1) != 3)
            throw py::value_error("profile: expected an (n, 3) array of points");
        const double* o = three(origin, "origin");
        const double* a = three(axis, "axis");
        qc::SurfaceCache cache;
        qc::Mesh made = naming([&] {
            return qc::spin(points.data(), static_cast<std::size_t>(points.shape(0)), o, a, angle,
                            steps, screw, closed, &cache.shadow, &cache.checksum);
        });
        qc::Mesh& mesh = mesh_of(target);
        made.name = std::move(mesh.name);
        replace_records(mesh, std::move(made));
        cache.valid = true;
        keep_surface(target, std::move(cache));
    });
    // Dissolves the chosen edges (kind 0; `mask_length` >= 0 when they came
    // from a mask of that length), vertices (1) or faces (2); returns (the
    // faces made or changed, face map, vertex map, source of every face).
    m.def("dissolve", [](const py::handle& obj, int kind, const Positions& chosen,
                         std::int64_t mask_length, bool points) {
        qc::Mesh& mesh = editable(obj);
        const auto n = static_cast<std::size_t>(chosen.size());
        qc::MergeResult r;
        if (kind == 0) {
            // The chosen edges are positions in the edge table.  A kept one
            // is only read, and the merge looks at the faces near the edges;
            // a table made now is the merge's own, and it reads it whole
            // (cheaper than numbering the part again).
            check_entries(mesh, "dissolve");
            const py::object found = py::getattr(obj, "__dict__", py::none());
            const auto kept = kept_table(found, Quarvel::Bindings::stamp_of(mesh));
            qc::SurfaceEdges made;
            if (!kept) {
                qc::SurfaceCache cache = kept_surface(obj, mesh);
                made = qc::surface_edges(
                    mesh, cache.valid ? std::move(cache.shadow) : qc::shadow_index(mesh));
            }
            const std::size_t edges = kept ? kept->se.edge_count() : made.edge_count();
            if (mask_length >= 0 && static_cast<std::size_t>(mask_length) != edges)
                throw py::value_error("a mask of edges must have one entry per edge (" +
                                      std::to_string(edges) + "), got shape (" +
                                      std::to_string(mask_length) + ",)");
            r = naming([&] {
                if (kept) return qc::dissolve_edges_near(mesh, kept->se, chosen.data(), n, points);
                return qc::dissolve_edges(mesh, std::move(made), chosen.data(), n, points);
            });
        } else {
            // faces and points need no numbering of the edges: only the shadow index
            check_entries(mesh, "dissolve");
            std::vector<std::int32_t> shadow = kept_shadow(obj, mesh);
            r = naming([&] {
                if (kind == 1)
                    return qc::dissolve_vertices_near(mesh, std::move(shadow), chosen.data(), n);
                return qc::dissolve_faces_near(mesh, std::move(shadow), chosen.data(), n);
            });
        }
        ++mesh.generation;
        keep_new_surface(obj, std::move(r.shadow));
        return py::make_tuple(out(std::move(r.faces)), out(std::move(r.face_map)),
                              out(std::move(r.vertex_map)), out(std::move(r.source)));
    });
}
