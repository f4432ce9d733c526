// quarvel._modelling: the package's native modelling helpers.  Each works on
// a mesh object that Python created (a quarvel.Mesh), so that what the
// package hands out is its own class, built in place without a copy.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quarvel/bindings/kept_surface.h"
#include "quarvel/bindings/mesh_of.h"
#include "quarvel/bindings/numpy_arrays.h"
#include "quarvel/core/measures.h"
#include "quarvel/core/normals_lag.h"
#include "quarvel/core/operations.h"
#include "quarvel/core/primitives.h"
#include "quarvel/core/surface.h"
#include "quarvel/core/topology.h"
#include "quarvel/core/winding.h"

namespace py = pybind11;
namespace qc = Quarvel::Core;
using Quarvel::Bindings::check_entries;
using Quarvel::Bindings::editable;
using Quarvel::Bindings::keep_new_surface;
using Quarvel::Bindings::keep_surface;
using Quarvel::Bindings::kept_surface;
using Quarvel::Bindings::mesh_of;
using Quarvel::Bindings::out;
using Quarvel::Bindings::replace_records;

namespace {

// Moves a finished primitive into the mesh object that Python already holds, so the object stays
// the same one. replace_records raises BufferError while views of the old vertices are alive, and
// otherwise moves the generation on.
void fill(const py::handle& target, std::unique_ptr<qc::Mesh> made) {
    qc::Mesh& mesh = mesh_of(target);
    // replace_records assigns the whole mesh, name included, so the target's own name is handed to
    // the new records first; otherwise the maker's name would replace it.
    made->name = std::move(mesh.name);
    replace_records(mesh, std::move(*made));
}

// A mesh's records as the flat arrays that the topology works on, every
// face entry checked first.
struct Flat {
    std::vector<float> positions;
    std::vector<std::int32_t> indices;
    // Starts with 0 so that the corners of face f are indices[offsets[f]] up to, but not
    // including, indices[offsets[f + 1]]. A triangle followed by a quad gives 0, 3, 7.
    std::vector<std::int64_t> offsets{0};
    // Borrows the storage of the three vectors above. It is good only while this Flat lives, and a
    // copied Flat would still point into the original's vectors.
    qc::FaceSoup soup;

    Flat(const qc::Mesh& mesh, const char* what) {
        // Comes before any copying, so a bad entry raises ValueError, prefixed by `what`, and no
        // Flat exists with an index outside its positions.
        check_entries(mesh, what);
        const std::size_t n = mesh.vertices.size();
        positions.resize(3 * n);
        for (std::size_t i = 0; i < n; ++i) {
            const qc::Vector3f& p = mesh.vertices[i].position;
            positions[3 * i] = p.x;
            positions[3 * i + 1] = p.y;
            positions[3 * i + 2] = p.z;
        }
        offsets.reserve(mesh.faces.size() + 1);
        for (const qc::Face& f : mesh.faces) {
            indices.insert(indices.end(), f.indices.begin(), f.indices.end());
            offsets.push_back(static_cast<std::int64_t>(indices.size()));
        }
        // Filled last: `indices` grows without a reserve in the loop above, so a pointer taken
        // earlier could be left dangling when the vector moves its storage.
        soup = {positions.data(), n, indices.data(), offsets.data(), mesh.faces.size()};
    }
};

// Turns the faces over that `flip` marks, then recomputes the normals.
std::size_t turn_faces(qc::Mesh& mesh, const std::vector<std::uint8_t>& flip) {
    std::size_t turned = 0;
    // Runs over the marks, not the faces, so `flip` must not be longer than mesh.faces. Faces
    // beyond a shorter `flip` are left as they are.
    for (std::size_t f = 0; f < flip.size(); ++f) {
        if (!flip[f]) continue;
        qc::turn_over(mesh.faces[f].indices, mesh.vertices.data());
        ++turned;
    }
    // Takes the entries on trust, so a caller must have checked them: both callers build a Flat
    // first. It runs once after the loop, even when no face was turned.
    Quarvel::Core::detail::calculate_normals_unchecked(mesh);
    return turned;
}

// A quarvel.Mesh keeps the edge counts of its faces in its __dict__, as
// "_edge_counts": (stamp, edges, boundary, non-manifold, inconsistent),
// with the stamp that qc::face_sums gave for the faces they were counted
// over.  They are used only while the faces' stamp is the same, so an edit
// made any way (the package's, the core's methods, views) makes them stale;
// the stamp is taken in the same pass as the sums that need the counts.
qc::EdgeCounts edge_counts_of(const py::handle& obj, const qc::Mesh& mesh, std::uint64_t stamp) {
    // An object without a __dict__ gives None here; its counts are then worked out afresh on each
    // call and not stored.
    const py::object found = py::getattr(obj, "__dict__", py::none());
    const bool has_dict = py::isinstance<py::dict>(found);
    if (has_dict) {
        const py::dict dict = found;
        if (dict.contains("_edge_counts")) {
            const py::object kept = dict["_edge_counts"];
            if (py::isinstance<py::tuple>(kept) && py::len(kept) == 5) {
                const py::tuple t = kept;
                // The casts throw for wrong types and for numbers out of range. A tuple that fails
                // part way, say at its fourth item, is dropped whole, and the counts are made
                // again below.
                try {  // anything else put there is ignored
                    if (t[0].cast<std::uint64_t>() == stamp) {
                        qc::EdgeCounts c;
                        c.edges = t[1].cast<std::int64_t>();
                        c.boundary = t[2].cast<std::int64_t>();
                        c.non_manifold = t[3].cast<std::int64_t>();
                        c.inconsistent = t[4].cast<std::int64_t>();
                        return c;
                    }
                } catch (const py::cast_error&) {
                }
            }
        }
    }
    // The kept index is used only if it passes kept_surface's checks against the current
    // positions; otherwise one is made for this call. That fresh index is not stored, only the
    // counts drawn from it are.
    qc::SurfaceCache cache = kept_surface(obj, mesh);
    const std::vector<std::int32_t> shadow =
        cache.valid ? std::move(cache.shadow) : qc::shadow_index(mesh);
    const qc::EdgeCounts c = qc::count_edges(mesh, shadow);
    if (has_dict) {
        // Refers to the same dict object as `found`, so the assignment lands in the mesh's own
        // __dict__ and replaces a stale tuple, if there was one.
        py::dict dict = found;
        dict["_edge_counts"] =
            py::make_tuple(stamp, c.edges, c.boundary, c.non_manifold, c.inconsistent);
    }
    return c;
}

// The sums that `what` asks for, the face entries checked in the same pass:
// ValueError, prefixed by `label`, naming the first entry outside the
// vertices.
qc::FaceSums face_sums(const qc::Mesh& mesh, unsigned what, const char* label) {
    const qc::FaceSums sums = qc::face_sums(mesh, what);
    // The slower search for the bad entry runs only after the pass has reported one, so a good
    // mesh is read once. The sums are returned only when the entries are in range.
    if (!sums.entries_ok) check_entries(mesh, label);
    return sums;
}

using Positions = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
using Quarvel::Bindings::adopt;
using Quarvel::Bindings::new_array;

// Returns a pointer into `m`, valid only while that array lives. The c_style flag makes the
// sixteen numbers row by row, so the element at row r, column c is at 4 * r + c.
const double* matrix_of(const py::array_t<double, py::array::c_style | py::array::forcecast>& m) {
    if (m.ndim() != 2 || m.shape(0) != 4 || m.shape(1) != 4)
        throw py::value_error("matrix: expected a 4 x 4 array");
    return m.data();
}

}  // namespace

// The functions here take meshes as plain handles and unpack them through mesh_of or editable, so
// an object that is no quarvel Mesh, or one whose __init__ never ran, raises TypeError instead of
// being read.
PYBIND11_MODULE(_modelling, m) {
    m.doc() = "Native modelling helpers of the quarvel package";
    // Each primitive comes with its shadow index kept, as its maker found it.
    m.def("create_cube", [](const py::handle& mesh, float sx, float sy, float sz) {
        std::vector<std::int32_t> shadow;
        // The maker finishes before the target is touched, so an exception from it leaves the mesh
        // as it was. It also fills `shadow` through the pointer.
        fill(mesh, qc::make_box(sx, sy, sz, &shadow));
        // Must follow fill: keep_new_surface takes the checksum from the positions now in the mesh
        // object, and keeps the index only if it has one entry per vertex.
        keep_new_surface(mesh, std::move(shadow));
    });
    m.def("create_plane", [](const py::handle& mesh, float size, int subdivisions) {
        std::vector<std::int32_t> shadow;
        fill(mesh, qc::make_plane(size, subdivisions, &shadow));
        // Not reached when fill raises BufferError, so an index kept for the records still in
        // place is not overwritten.
        keep_new_surface(mesh, std::move(shadow));
    });
    m.def("create_sphere", [](const py::handle& mesh, float radius, int segments, int rings) {
        std::vector<std::int32_t> shadow;
        fill(mesh, qc::make_sphere(radius, segments, rings, &shadow));
        keep_new_surface(mesh, std::move(shadow));
    });
    m.def("create_cylinder", [](const py::handle& mesh, float radius, float height, int segments) {
        std::vector<std::int32_t> shadow;
        fill(mesh, qc::make_cylinder(radius, height, segments, &shadow));
        keep_new_surface(mesh, std::move(shadow));
    });
    m.def("create_cone", [](const py::handle& mesh, float radius, float height, int segments) {
        std::vector<std::int32_t> shadow;
        fill(mesh, qc::make_cone(radius, height, segments, &shadow));
        keep_new_surface(mesh, std::move(shadow));
    });
    m.def("create_torus", [](const py::handle& mesh, float main_radius, float tube_radius,
                             int main_segments, int tube_segments) {
        std::vector<std::int32_t> shadow;
        fill(mesh, qc::make_torus(main_radius, tube_radius, main_segments, tube_segments, &shadow));
        keep_new_surface(mesh, std::move(shadow));
    });

    m.def("edge_counts", [](const py::handle& obj, const char* what) {
        const qc::Mesh& mesh = mesh_of(obj);
        // The face_sums argument is evaluated before the call, so a bad entry raises ValueError
        // before count_edges could follow it. Only the stamp is asked for, as the counts need no
        // area or volume.
        const qc::EdgeCounts c =
            edge_counts_of(obj, mesh, face_sums(mesh, qc::sum_stamp, what).stamp);
        return py::make_tuple(c.edges, c.boundary, c.non_manifold, c.inconsistent);
    });
    // Area and volume straight from the records, in one pass each.
    m.def("surface_area", [](const py::handle& obj, const char* what) {
        return face_sums(mesh_of(obj), qc::sum_area, what).area;
    });
    m.def("signed_volume", [](const py::handle& obj, const char* what) {
        return face_sums(mesh_of(obj), qc::sum_volume, what).volume;
    });
    // The edge counts that decide whether a mesh encloses a volume (the
    // kept ones while the faces are as they were) and the signed volume:
    // (boundary, non-manifold, inconsistent, signed volume).
    m.def("volume", [](const py::handle& obj, const char* what) {
        const qc::Mesh& mesh = mesh_of(obj);
        // Both flags go into one call, so the entry check, the volume and the stamp come from a
        // single pass over the faces.
        const qc::FaceSums sums = face_sums(mesh, qc::sum_volume | qc::sum_stamp, what);
        const qc::EdgeCounts c = edge_counts_of(obj, mesh, sums.stamp);
        // The volume counts only when all three edge counts are zero. A box with one side missing
        // has four boundary edges, so it gives 0.0, and the returned counts tell the caller why.
        const double v = c.boundary || c.non_manifold || c.inconsistent ? 0.0 : sums.volume;
        return py::make_tuple(c.boundary, c.non_manifold, c.inconsistent, v);
    });
    m.def("orient", [](const py::handle& obj) {
        qc::Mesh& mesh = mesh_of(obj);
        // The temporary Flat lives to the end of this statement, which is as long as qc::orient
        // needs the soup's pointers. Keeping the soup for later would leave them dangling.
        const qc::Orientation o = qc::orient(Flat(mesh, "orient").soup);
        const std::size_t turned = turn_faces(mesh, o.flip);
        return py::make_tuple(turned, o.pieces, o.closed_pieces);
    });
    m.def("shadow_index", [](const py::handle& obj) {
        const qc::Mesh& mesh = mesh_of(obj);
        qc::SurfaceCache cache = kept_surface(obj, mesh);
        // kept_surface has already copied the stored array into the cache, so moving the vector
        // out leaves the mesh's kept index untouched and gives the caller an array of its own.
        if (cache.valid) return out(std::move(cache.shadow));
        return out(qc::shadow_index(mesh));
    });
    m.def("smooth_normals", [](const py::handle& obj, double crease_degrees) {
        qc::Mesh& mesh = mesh_of(obj);
        check_entries(mesh, "smooth_normals");
        const std::size_t before = mesh.vertices.size();
        // Splitting appends records, which live views must not see move.
        if (crease_degrees >= 0) Quarvel::Bindings::refuse_if_exported(mesh);
        auto source = qc::smooth_normals(mesh, crease_degrees);
        // A changed record count shows that vertices were split. The generation then moves on, so
        // that views of the old records refuse to read the new ones; with an unchanged count it
        // stays.
        if (mesh.vertices.size() != before) ++mesh.generation;
        return out(std::move(source));
    });

    m.def("face_sizes", [](const py::handle& obj) {
        const qc::Mesh& mesh = mesh_of(obj);
        auto a = new_array<std::int64_t>({static_cast<py::ssize_t>(mesh.faces.size())});
        qc::face_sizes(mesh, a.mutable_data());
        return a;
    });
    m.def("face_rows", [](const py::handle& obj, const char* what) {
        const qc::Mesh& mesh = mesh_of(obj);
        check_entries(mesh, what);
        const auto rows = static_cast<py::ssize_t>(mesh.faces.size());
        // A std::string, so that the tests below compare text; == on a const char* and a literal
        // would compare addresses. The same `what` also prefixes the error above.
        const std::string kind = what;
        if (kind == "face_areas") {
            auto a = new_array<double>({rows});
            qc::face_areas(mesh, a.mutable_data());
            return py::array(a);
        }
        auto a = new_array<double>({rows, py::ssize_t(3)});
        // Any kind other than face_areas and face_centroids ends in face_area_vectors, whose last
        // argument is true only for face_normals.
        if (kind == "face_centroids")
            qc::face_centroids(mesh, a.mutable_data());
        else
            qc::face_area_vectors(mesh, a.mutable_data(), kind == "face_normals");
        return py::array(a);
    });
    m.def("faces_facing",
          [](const py::handle& obj,
             const py::array_t<double, py::array::c_style | py::array::forcecast>& direction,
             double cosine) {
              const qc::Mesh& mesh = mesh_of(obj);
              if (direction.size() != 3) throw py::value_error("direction: expected three numbers");
              check_entries(mesh, "select_faces");
              const double d[3] = {direction.at(0), direction.at(1), direction.at(2)};
              auto a = new_array<bool>({static_cast<py::ssize_t>(mesh.faces.size())});
              static_assert(sizeof(bool) == 1);
              // The core writes one uint8 per face straight into NumPy's bool storage. The
              // assertion above stops the build where a bool is not one byte, since the rows would
              // not line up.
              qc::faces_facing(mesh, d, cosine, reinterpret_cast<std::uint8_t*>(a.mutable_data()));
              return a;
          });
    m.def("check_entries",
          [](const py::handle& obj, const char* what) { check_entries(mesh_of(obj), what); });
    m.def("triangulate", [](const py::handle& target, const py::handle& obj) {
        const qc::Mesh& mesh = mesh_of(obj);
        std::size_t fanned = 0;
        // The result is built apart from both meshes, so `target` and `obj` may be the same
        // object: nothing is replaced until `mesh` has been read in full.
        qc::Mesh made("");
        try {
            made = qc::triangulated(mesh, &fanned);  // checks the entries first
        } catch (const std::out_of_range&) {
            // Raises ValueError if it finds a bad entry. If it finds none it returns, and the
            // rethrow passes the first exception on.
            check_entries(mesh, "triangulate");  // names the bad entry as the package does
            throw;
        }
        replace_records(mesh_of(target), std::move(made));
        return fanned;
    });
    m.def("turn_over", [](const py::handle& obj) {
        qc::Mesh& mesh = mesh_of(obj);
        Flat(mesh, "flip");  // checks every entry before anything changes
        // A mark of 1 for each face sends the whole mesh through the same path as orient, normals
        // included.
        turn_faces(mesh, std::vector<std::uint8_t>(mesh.faces.size(), 1));
    });

    m.def("extrude_faces",
          [](const py::handle& obj, const Positions& faces,
             const py::array_t<float, py::array::c_style | py::array::forcecast>& distances,
             bool per_face, bool region) {
              qc::Mesh& mesh = editable(obj);
              // Taken before the operation, while the checksum can still match. The core gets the
              // cache by pointer, and its state afterwards decides what is stored.
              qc::SurfaceCache cache = kept_surface(obj, mesh);
              // Only the total size of `faces` is passed, so an array of any shape is read as one
              // flat list in row order.
              auto r = qc::extrude_faces(mesh, faces.data(), static_cast<std::size_t>(faces.size()),
                                         distances.data(), per_face, region, &cache);
              // Skipped if the extrusion throws; an entry kept from before then still has to pass
              // its checksum before it is used again.
              keep_surface(obj, std::move(cache));
              return py::make_tuple(out(std::move(r.caps)), out(std::move(r.sides)),
                                    out(std::move(r.sides_from)), out(std::move(r.vertices_from)));
          });
    m.def("inset_faces", [](const py::handle& obj, const Positions& faces, float thickness,
                            float depth, bool region) {
        qc::Mesh& mesh = editable(obj);
        qc::SurfaceCache cache = kept_surface(obj, mesh);
        auto r = qc::inset_faces(mesh, faces.data(), static_cast<std::size_t>(faces.size()),
                                 thickness, depth, region, &cache);
        // A cache that comes back invalid makes keep_surface delete the old entry rather than
        // leave it behind. Either way the "_edges" table goes too.
        keep_surface(obj, std::move(cache));
        return py::make_tuple(out(std::move(r.inner)), out(std::move(r.border)),
                              out(std::move(r.border_from)), out(std::move(r.vertices_from)));
    });
    m.def("delete_faces", [](const py::handle& obj, const Positions& faces, bool unused) {
        qc::Mesh& mesh = editable(obj);
        // No surface cache is passed along. If vertices go, the kept index fails its count or
        // checksum at the next use; if all stay as they were, it still fits.
        auto r =
            qc::delete_faces(mesh, faces.data(), static_cast<std::size_t>(faces.size()), unused);
        // Moves on after every successful call, even if nothing was removed, so older views refuse
        // to read the records.
        ++mesh.generation;
        return py::make_tuple(out(std::move(r.face_map)), out(std::move(r.vertex_map)));
    });
    m.def("delete_vertices", [](const py::handle& obj, const Positions& vertices) {
        qc::Mesh& mesh = editable(obj);
        auto r =
            qc::delete_vertices(mesh, vertices.data(), static_cast<std::size_t>(vertices.size()));
        ++mesh.generation;
        return py::make_tuple(out(std::move(r.face_map)), out(std::move(r.vertex_map)));
    });
    // Returns (face sources, carried values): with `carried` (an (n, w)
    // float32 array, n the vertex count), the second is its values through
    // the subdivision, (n', w) float32; without, None.
    m.def(
        "subdivide",
        [](const py::handle& obj, int levels, bool catmull_clark, const py::object& carried) {
            qc::Mesh& mesh = editable(obj);
            std::vector<float> values;
            std::size_t width = 0;
            if (!carried.is_none()) {
                const auto a =
                    py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(carried);
                // A width of 0 stands for "nothing carried" further down, so an array with no
                // columns is refused here instead of being taken for None.
                if (!a || a.ndim() != 2 ||
                    static_cast<std::size_t>(a.shape(0)) != mesh.vertices.size() || a.shape(1) < 1)
                    throw py::value_error("carried: expected an (n, w) array, n the vertex count");
                width = static_cast<std::size_t>(a.shape(1));
                // A copy, because the subdivision changes the number of rows; the caller's array
                // is left alone.
                values.assign(a.data(), a.data() + a.size());
            }
            auto source =
                qc::subdivide(mesh, levels, catmull_clark, width ? &values : nullptr, width);
            if (levels > 0) ++mesh.generation;
            if (!width) return py::make_tuple(out(std::move(source)), py::none());
            // The vector now holds the new rows, so their number follows from its size: 52 floats
            // at width 2 make 26 rows.
            const auto rows = static_cast<py::ssize_t>(values.size() / width);
            return py::make_tuple(
                out(std::move(source)),
                adopt(std::move(values), {rows, static_cast<py::ssize_t>(width)}));
        },
        py::arg("mesh"), py::arg("levels"), py::arg("catmull_clark"),
        py::arg("carried") = py::none());
    m.def(
        "transform_faces",
        [](const py::handle& obj, const Positions& faces,
           const py::array_t<double, py::array::c_style | py::array::forcecast>& matrix,
           const py::object& pivot) {
            qc::Mesh& mesh = mesh_of(obj);
            float at[3];
            const float* p = nullptr;
            if (!pivot.is_none()) {
                const auto v =
                    py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(pivot);
                if (!v || v.size() != 3) throw py::value_error("pivot: expected three numbers");
                // Copied into `at` because `v` may be a converted temporary that dies with this
                // block. `p` must outlive it, and stays null when no pivot was given.
                std::copy(v.data(), v.data() + 3, at);
                p = at;
            }
            return out(qc::transform_faces(
                mesh, faces.data(), static_cast<std::size_t>(faces.size()), matrix_of(matrix), p));
        });
    // Whole-mesh transforms that carry the stored normals along.  Only a
    // mirroring one reads through the face entries (to turn the faces
    // over), so only that one checks them, before anything changes.
    m.def("transform",
          [](const py::handle& obj,
             const py::array_t<double, py::array::c_style | py::array::forcecast>& matrix) {
              qc::Mesh& mesh = mesh_of(obj);
              const double* a = matrix_of(matrix);
              // The determinant of the upper left 3 x 3 part, at places 0 to 2, 4 to 6 and 8 to 10
              // of the row-major matrix. A diagonal of -1, 1, 1 gives -1, a mirror; two negative
              // signs give 1, a plain turn.
              const double det = a[0] * (a[5] * a[10] - a[6] * a[9]) -
                                 a[1] * (a[4] * a[10] - a[6] * a[8]) +
                                 a[2] * (a[4] * a[9] - a[5] * a[8]);
              if (det < 0) check_entries(mesh, "transform");
              qc::transform_carrying_normals(mesh, a);
          });
    m.def("rotate", [](const py::handle& obj, float angle, int axis) {
        qc::rotate_carrying_normals(mesh_of(obj), angle, axis);
    });
    m.def("scale", [](const py::handle& obj, float x, float y, float z) {
        qc::Mesh& mesh = mesh_of(obj);
        // Multiplied as doubles, because a float product can shrink to zero and lose its sign:
        // 1e-20, 1e-20 and -1e-10 give -1e-50 here, which is still negative and so still leads to
        // the check.
        if (double(x) * y * z < 0) check_entries(mesh, "scale");
        qc::scale_carrying_normals(mesh, qc::Vector3f(x, y, z));
    });
    // Appends `other` moved by (x, y, z); returns None, or (face, vertex) of
    // the first entry of `other` outside its vertices, before any change.
    m.def("join",
          [](const py::handle& obj, const py::handle& other_obj, float x, float y,
             float z) -> py::object {
              qc::Mesh& mesh = mesh_of(obj);
              const qc::Mesh& other = mesh_of(other_obj);
              try {
                  // The fast scan decides whether anything is wrong; the loops below run only
                  // after it has thrown, to find which face and entry to return.
                  qc::detail::check_entries(other);
              } catch (const std::out_of_range&) {
                  const std::size_t n = other.vertices.size();
                  for (std::size_t f = 0; f < other.faces.size(); ++f) {
                      for (int e : other.faces[f].indices) {
                          // The cast to unsigned turns a negative entry into a huge number (-1
                          // becomes 4294967295), so one comparison catches both ends of the range.
                          if (static_cast<std::size_t>(static_cast<unsigned>(e)) >= n)
                              return py::make_tuple(f, e);
                      }
                  }
                  throw;
              }
              // Appending can move the vertex storage, so live views of `mesh` raise BufferError
              // first. A bad entry in `other` has been returned before this point.
              Quarvel::Bindings::refuse_if_exported(mesh);
              qc::append_mesh(mesh, other, qc::Vector3f(x, y, z));
              return py::none();
          });
}
