// quarvel._arrays: bulk copies between a mesh's records and flat buffers
// (numpy arrays on the Python side), in one native loop instead of one
// Python object per vertex.  The Python package allocates and checks the
// arrays; every function here checks the buffer sizes against the mesh again,
// since another thread may change the mesh in between.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quarvel/bindings/filled_records.h"
#include "quarvel/bindings/mesh_of.h"
#include "quarvel/bindings/numpy_arrays.h"
#include "quarvel/core/buffer.h"
#include "quarvel/core/mesh.h"
#include "quarvel/core/normals_lag.h"
#include "quarvel/core/side_by_side.h"

namespace py = pybind11;
using Quarvel::Bindings::mesh_of;
using Quarvel::Bindings::new_array;
using Quarvel::Bindings::replace_records;
using Quarvel::Core::Face;
using Quarvel::Core::Mesh;
using Quarvel::Core::Vector3f;
using Quarvel::Core::Vertex;

namespace {

// The data of an acquired C-contiguous buffer of `count` items of type T.
// The pointer is good for as long as `info` holds the buffer.  Acquiring a
// buffer may run Python code (a __buffer__ method) that edits a mesh, so
// callers acquire every buffer first and read the mesh's sizes after.
template <typename T>
T* checked(const py::buffer_info& info, std::size_t count, const char* what) {
    if (info.itemsize != static_cast<py::ssize_t>(sizeof(T)) ||
        static_cast<std::size_t>(info.size) != count) {
        throw std::invalid_argument(std::string(what) + ": expected " + std::to_string(count) +
                                    " items of " + std::to_string(sizeof(T)) + " bytes, got " +
                                    std::to_string(info.size) + " of " +
                                    std::to_string(info.itemsize));
    }
    py::ssize_t stride = info.itemsize;
    for (py::ssize_t d = info.ndim - 1; d >= 0; --d) {
        if (info.shape[d] > 1 && info.strides[d] != stride)
            throw std::invalid_argument(std::string(what) + ": the array is not C-contiguous");
        stride *= info.shape[d];
    }
    return static_cast<T*>(info.ptr);
}

std::size_t entry_count(const Mesh& mesh) {
    std::size_t total = 0;
    for (const Face& f : mesh.faces) total += f.indices.size();
    return total;
}

Vector3f Vertex::* field_of(int field) {
    switch (field) {
        case 0:
            return &Vertex::position;
        case 1:
            return &Vertex::normal;
        case 2:
            return &Vertex::uv;
    }
    throw std::invalid_argument("unknown vertex field " + std::to_string(field));
}

void write_field(const py::handle& mesh_obj, int field, const py::buffer& in) {
    const auto member = field_of(field);
    Mesh& mesh = mesh_of(mesh_obj);
    const py::buffer_info info = in.request(false);
    const std::size_t n = mesh.vertices.size();
    const float* src = checked<const float>(info, 3 * n, "vertex array");
    Vertex* vs = mesh.vertices.data();
    for (std::size_t i = 0; i < n; ++i) {
        vs[i].*member = Vector3f(src[3 * i], src[3 * i + 1], src[3 * i + 2]);
    }
}

// Fills `mesh_obj`'s mesh, replacing what it held, from float32 positions
// (3 n values) and faces given as flat int32 indices with int64 offsets
// (m + 1 values), all checked here before anything changes.  Normals a file
// gave replace the computed ones, except where a row is NaN (the file gave
// that vertex none); uvs come with two or three components.
//
// The records are written once each, straight into one reservation: the
// vertices on one thread and the faces on another.  When every vertex has a
// normal given, only the face normals are computed: the vertex normals that
// calculate_normals would sum are all replaced.
void build(const py::handle& mesh_obj, const py::buffer& positions, std::size_t vertex_count,
           const py::buffer& indices, std::size_t entries, const py::buffer& offsets,
           std::size_t face_count, const py::object& normals, const py::object& uvs) {
    if (vertex_count > static_cast<std::size_t>(Mesh::max_count) ||
        face_count > static_cast<std::size_t>(Mesh::max_count))
        throw std::length_error("a mesh holds at most 2147483647 vertices and faces");
    const py::buffer_info pos_info = positions.request(), idx_info = indices.request(),
                          off_info = offsets.request();
    py::buffer_info nor_info, uv_info;
    if (!normals.is_none()) nor_info = normals.cast<py::buffer>().request();
    if (!uvs.is_none()) uv_info = uvs.cast<py::buffer>().request();
    Mesh& target = mesh_of(mesh_obj);
    const float* pos = checked<const float>(pos_info, 3 * vertex_count, "positions");
    const std::int32_t* idx = checked<const std::int32_t>(idx_info, entries, "face indices");
    const std::int64_t* off = checked<const std::int64_t>(off_info, face_count + 1, "face offsets");
    if (off[0] != 0 || off[face_count] != static_cast<std::int64_t>(entries))
        throw std::invalid_argument(
            "face offsets must start at 0 and end at the number of indices");
    for (std::size_t f = 0; f < face_count; ++f) {
        if (off[f + 1] < off[f])
            throw std::invalid_argument("face offsets must not decrease (face " +
                                        std::to_string(f) + ")");
    }
    const float* given =
        normals.is_none() ? nullptr : checked<const float>(nor_info, 3 * vertex_count, "normals");
    const float* coords = nullptr;
    std::size_t width = 2;
    if (!uvs.is_none()) {
        width = vertex_count ? static_cast<std::size_t>(uv_info.size) / vertex_count : 2;
        if (width != 2 && width != 3)
            throw std::invalid_argument("uvs: expected 2 or 3 per vertex");
        coords = checked<const float>(uv_info, width * vertex_count, "uvs");
    }
    Mesh mesh(target.name);
    Quarvel::Bindings::fill_records(mesh, pos, vertex_count, idx, entries, off, face_count, given,
                                    coords, width, false);
    replace_records(target, std::move(mesh));
}

// A vertex record as bytes: what pickling stores and restores.
static_assert(sizeof(Vertex) == 10 * sizeof(float), "Vertex is three vectors and an index");

// Everything a mesh holds beyond its name: the vertex records as raw bytes,
// the face corners (flat, with offsets) and the face normals.
py::tuple records(const py::handle& mesh_obj) {
    const Mesh& mesh = mesh_of(mesh_obj);
    const auto n = static_cast<py::ssize_t>(mesh.vertices.size());
    const auto m = static_cast<py::ssize_t>(mesh.faces.size());
    py::bytes vertices(reinterpret_cast<const char*>(mesh.vertices.data()),
                       static_cast<std::size_t>(n) * sizeof(Vertex));
    auto idx = new_array<std::int32_t>({static_cast<py::ssize_t>(entry_count(mesh))});
    auto off = new_array<std::int64_t>({m + 1});
    auto normals = new_array<float>({m, 3});
    std::int32_t* ii = idx.mutable_data();
    std::int64_t* oo = off.mutable_data();
    float* nn = normals.mutable_data();
    oo[0] = 0;
    for (py::ssize_t f = 0; f < m; ++f) {
        const Face& face = mesh.faces[static_cast<std::size_t>(f)];
        std::copy(face.indices.begin(), face.indices.end(), ii + oo[f]);
        oo[f + 1] = oo[f] + static_cast<std::int64_t>(face.indices.size());
        std::memcpy(nn + 3 * f, &face.normal, 3 * sizeof(float));
    }
    return py::make_tuple(vertices, idx, off, normals);
}

// The inverse of records: `mesh_obj`'s mesh becomes exactly what was stored.
void restore(const py::handle& mesh_obj, const py::bytes& vertices, const py::buffer& indices,
             const py::buffer& offsets, const py::buffer& normals) {
    Mesh& target = mesh_of(mesh_obj);
    const std::string_view raw(vertices);
    if (raw.size() % sizeof(Vertex) != 0)
        throw std::invalid_argument("vertex records: not a whole number of records");
    const py::buffer_info off_info = offsets.request(), idx_info = indices.request(),
                          nor_info = normals.request();
    if (off_info.ndim != 1 || off_info.size < 1)
        throw std::invalid_argument("face offsets: expected at least one offset");
    const auto face_count = static_cast<std::size_t>(off_info.size - 1);
    const std::int64_t* off = checked<const std::int64_t>(off_info, face_count + 1, "face offsets");
    if (off[0] != 0) throw std::invalid_argument("face offsets must start at 0");
    for (std::size_t f = 0; f < face_count; ++f)
        if (off[f + 1] < off[f]) throw std::invalid_argument("face offsets must not decrease");
    const auto entries = static_cast<std::size_t>(off[face_count]);
    const std::int32_t* idx = checked<const std::int32_t>(idx_info, entries, "face indices");
    const float* nor = checked<const float>(nor_info, 3 * face_count, "face normals");
    Mesh mesh(target.name);
    mesh.vertices.resize(raw.size() / sizeof(Vertex));
    if (!raw.empty())  // an empty vector's data() may be null, which memcpy must not see
        std::memcpy(static_cast<void*>(mesh.vertices.data()), raw.data(), raw.size());
    mesh.faces.resize(face_count);
    for (std::size_t f = 0; f < face_count; ++f) {
        mesh.faces[f].indices.assign(idx + off[f], static_cast<std::size_t>(off[f + 1] - off[f]));
        mesh.faces[f].normal = Vector3f(nor[3 * f], nor[3 * f + 1], nor[3 * f + 2]);
    }
    replace_records(target, std::move(mesh));
}

// `dst`'s mesh becomes a copy of `src`'s records (its name stays).
void copy_into(const py::handle& dst, const py::handle& src) {
    const Mesh& from = mesh_of(src);
    Mesh& to = mesh_of(dst);
    if (&from == &to) return;
    // With room to grow, as a mesh made any other way has: a join or an
    // extrusion of the copy then appends in place.
    Mesh mesh(to.name);
    Quarvel::Core::reserve_with_room(mesh.vertices, from.vertices.size());
    Quarvel::Core::reserve_with_room(mesh.faces, from.faces.size());
    mesh.vertices.assign(from.vertices.begin(), from.vertices.end());
    mesh.faces.assign(from.faces.begin(), from.faces.end());
    replace_records(to, std::move(mesh));
}

// Copies every field and face of the mesh into new arrays in one call that
// keeps the interpreter lock throughout, so that another thread cannot edit
// the mesh between the vertex and the face copies.  The last item is None,
// or (face, vertex) for the first face entry outside the vertices.
py::tuple snapshot(const py::handle& mesh_obj) {
    const Mesh& mesh = mesh_of(mesh_obj);
    const auto n = static_cast<py::ssize_t>(mesh.vertices.size());
    const auto m = static_cast<py::ssize_t>(mesh.faces.size());
    auto p = new_array<float>({n, 3}), q = new_array<float>({n, 3}), u = new_array<float>({n, 3});
    auto idx = new_array<std::int32_t>({static_cast<py::ssize_t>(entry_count(mesh))});
    auto off = new_array<std::int64_t>({m + 1});
    float* pp = p.mutable_data();
    float* qq = q.mutable_data();
    float* uu = u.mutable_data();
    const Vertex* vs = mesh.vertices.data();
    for (py::ssize_t i = 0; i < n; ++i) {
        std::memcpy(pp + 3 * i, &vs[i].position, 3 * sizeof(float));
        std::memcpy(qq + 3 * i, &vs[i].normal, 3 * sizeof(float));
        std::memcpy(uu + 3 * i, &vs[i].uv, 3 * sizeof(float));
    }
    std::int32_t* ii = idx.mutable_data();
    std::int64_t* oo = off.mutable_data();
    std::int64_t at = 0;
    oo[0] = 0;
    py::object bad = py::none();
    const auto limit = static_cast<std::uint32_t>(n);
    for (py::ssize_t f = 0; f < m; ++f) {
        const auto& list = mesh.faces[static_cast<std::size_t>(f)].indices;
        for (std::size_t k = 0; k < list.size(); ++k) {
            if (static_cast<std::uint32_t>(list[k]) >= limit && bad.is_none())
                bad = py::make_tuple(f, list[k]);
            ii[at + static_cast<std::int64_t>(k)] = list[k];
        }
        at += static_cast<std::int64_t>(list.size());
        oo[f + 1] = at;
    }
    return py::make_tuple(p, q, u, idx, off, bad);
}

// A zero-copy view of one vector field of every vertex record: the buffer
// that numpy wraps for positions_view and its kin.  While it lives, the mesh
// counts it as an export and refuses whatever would move the records.
struct VertexField {
    py::object owner;
    Mesh* mesh = nullptr;
    Vector3f Vertex::* member = nullptr;

    VertexField(py::object o, Mesh* m, Vector3f Vertex::* f)
        : owner(std::move(o)), mesh(m), member(f) {
        ++mesh->exports;
    }
    VertexField(const VertexField&) = delete;
    VertexField& operator=(const VertexField&) = delete;
    ~VertexField() { --mesh->exports; }

    py::buffer_info buffer() {
        static float nothing[3] = {0, 0, 0};  // numpy wants an address even for no rows
        const auto n = static_cast<py::ssize_t>(mesh->vertices.size());
        float* first = n ? &(mesh->vertices.data()->*member).x : nothing;
        return py::buffer_info(
            first, sizeof(float), py::format_descriptor<float>::format(), 2, {n, py::ssize_t(3)},
            {static_cast<py::ssize_t>(sizeof(Vertex)), static_cast<py::ssize_t>(sizeof(float))});
    }
};

// An attribute kept beside a quarvel.Mesh's records, outside the core's
// classes: rows of `width` 4-byte items (float32 or int32), one row per
// vertex (colours) or per face (material indices), held in the mesh's
// __dict__.  The package keeps the rows in step with the records; the
// arithmetic of carrying them through an operation is done on copies
// (numpy), and only the storage and its views live here.  A view counts as
// an export, and while there are any, whatever would move or free the rows
// raises BufferError, as for the vertex records.
struct Channel {
    char kind;  // 'f' (float32) or 'i' (int32)
    std::size_t width;
    std::string what;  // for messages: "colours", "material indices"
    std::vector<std::uint32_t> items;
    int exports = 0;

    Channel(const std::string& k, std::size_t w, std::string name)
        : kind(k == "f" ? 'f' : 'i'), width(w), what(std::move(name)) {
        if ((k != "f" && k != "i") || w == 0)
            throw std::invalid_argument("a channel holds float32 ('f') or int32 ('i') rows");
    }

    std::size_t rows() const { return items.size() / width; }

    void refuse_if_exported() const {
        if (exports > 0) {
            const std::string msg = "the mesh has " + std::to_string(exports) +
                                    " live views of its " + what +
                                    ": existing exports of data: the " + what + " cannot be moved";
            PyErr_SetString(PyExc_BufferError, msg.c_str());
            throw py::error_already_set();
        }
    }

    // Replaces the rows by those of `in` (C-contiguous, 4-byte items, a
    // whole number of rows).  With live views only rows of the same count
    // may be written, in place.
    void assign(const py::buffer& in) {
        const py::buffer_info info = in.request();
        if (info.itemsize != 4 || static_cast<std::size_t>(info.size) % width != 0)
            throw std::invalid_argument(what + ": expected rows of " + std::to_string(width) +
                                        " 4-byte items");
        const auto* src =
            checked<const std::uint32_t>(info, static_cast<std::size_t>(info.size), what.c_str());
        const auto n = static_cast<std::size_t>(info.size);
        if (n != items.size()) {
            refuse_if_exported();
            std::vector<std::uint32_t> fresh;
            Quarvel::Core::reserve_with_room(fresh, n);
            fresh.assign(src, src + n);
            items.swap(fresh);
        } else if (n) {
            std::memcpy(items.data(), src, n * 4);
        }
    }

    // Appends rows of `fill` (width items) or drops rows from the end, to
    // `count` rows; refused while views are alive.
    void resize(std::size_t count, const py::buffer& fill) {
        const py::buffer_info info = fill.request();
        const auto* row = checked<const std::uint32_t>(info, width, "fill");
        const std::size_t n = count * width;
        if (n == items.size()) return;
        refuse_if_exported();
        if (n > items.capacity()) Quarvel::Core::reserve_with_room(items, n);
        const std::size_t old = items.size();
        items.resize(n);
        for (std::size_t at = old; at < n; at += width) std::memcpy(&items[at], row, width * 4);
    }

    py::array array() const {
        const auto r = static_cast<py::ssize_t>(rows());
        const auto w = static_cast<py::ssize_t>(width);
        if (kind == 'f') {
            auto a = new_array<float>({r, w});
            if (!items.empty()) std::memcpy(a.mutable_data(), items.data(), items.size() * 4);
            return std::move(a);
        }
        auto a = new_array<std::int32_t>({r, w});
        if (!items.empty()) std::memcpy(a.mutable_data(), items.data(), items.size() * 4);
        return std::move(a);
    }
};

// A zero-copy view of a channel's rows, counted as an export while it lives.
struct ChannelView {
    py::object owner;
    Channel* channel;

    ChannelView(py::object o, Channel* c) : owner(std::move(o)), channel(c) { ++channel->exports; }
    ChannelView(const ChannelView&) = delete;
    ChannelView& operator=(const ChannelView&) = delete;
    ~ChannelView() { --channel->exports; }

    py::buffer_info buffer() {
        static std::uint32_t nothing[4] = {0, 0, 0, 0};  // numpy wants an address even for no rows
        const auto r = static_cast<py::ssize_t>(channel->rows());
        const auto w = static_cast<py::ssize_t>(channel->width);
        void* first = channel->items.empty() ? static_cast<void*>(nothing)
                                             : static_cast<void*>(channel->items.data());
        const std::string format = channel->kind == 'f'
                                       ? py::format_descriptor<float>::format()
                                       : py::format_descriptor<std::int32_t>::format();
        return py::buffer_info(first, 4, format, 2, {r, w}, {4 * w, py::ssize_t(4)});
    }
};

// The positions of the size entries of a VTK-style cell array (each cell is
// its number of points, then the points), in one pass.  A size below 1 or a
// cell that runs past the end is refused, naming the entry.
py::array_t<std::int64_t> cell_starts(const py::buffer& cells) {
    const py::buffer_info info = cells.request();
    const auto n = static_cast<std::size_t>(info.size);
    const std::int64_t* c = checked<std::int64_t>(info, n, "cells");
    std::vector<std::int64_t> starts;
    std::size_t at = 0;
    {
        py::gil_scoped_release unlocked;  // the buffer stays acquired by `info`
        while (at < n) {
            const std::int64_t size = c[at];
            if (size < 1 || static_cast<std::uint64_t>(size) > n - at - 1) break;
            starts.push_back(static_cast<std::int64_t>(at));
            at += static_cast<std::size_t>(size) + 1;
        }
    }
    if (at < n) {
        const std::int64_t size = c[at];
        throw py::value_error(
            "cell " + std::to_string(starts.size()) + " (entry " + std::to_string(at) + ") " +
            (size < 1 ? "has " + std::to_string(size) + " points; a cell needs at least one"
                      : "has " + std::to_string(size) + " points, but only " +
                            std::to_string(n - at - 1) +
                            (n - at - 1 == 1 ? " entry follows" : " entries follow")));
    }
    const auto count = static_cast<py::ssize_t>(starts.size());
    return Quarvel::Bindings::adopt(std::move(starts), {count});
}

}  // namespace

PYBIND11_MODULE(_arrays, m) {
    m.doc() = "Bulk copies between quarvel meshes and flat buffers (used by quarvel.arrays)";
    m.def("write_field", &write_field);
    m.def("snapshot", &snapshot);
    py::class_<VertexField>(m, "VertexField", py::buffer_protocol())
        .def_buffer(&VertexField::buffer);
    m.def("vertex_field", [](const py::handle& mesh, int field) {
        return std::make_unique<VertexField>(py::reinterpret_borrow<py::object>(mesh),
                                             &mesh_of(mesh), field_of(field));
    });
    m.def("build", &build, py::arg("mesh"), py::arg("positions"), py::arg("vertex_count"),
          py::arg("indices"), py::arg("entries"), py::arg("offsets"), py::arg("face_count"),
          py::arg("normals") = py::none(), py::arg("uvs") = py::none());
    m.def("records", &records);
    m.def("restore", &restore);
    m.def("copy_into", &copy_into);
    m.def("cell_starts", &cell_starts);
    // The entries of one face, unchecked (the caller checks the position).
    m.def("face_entries", [](const py::handle& mesh_obj, std::size_t f) {
        const Mesh& mesh = mesh_of(mesh_obj);
        if (f >= mesh.faces.size()) throw py::index_error("no such face");
        const auto& list = mesh.faces[f].indices;
        auto a = new_array<std::int32_t>({static_cast<py::ssize_t>(list.size())});
        std::copy(list.begin(), list.end(), a.mutable_data());
        return a;
    });
    py::class_<ChannelView>(m, "ChannelView", py::buffer_protocol())
        .def_buffer(&ChannelView::buffer);
    py::class_<Channel>(m, "Channel")
        .def(py::init<const std::string&, std::size_t, std::string>(), py::arg("kind"),
             py::arg("width"), py::arg("what"))
        .def_property_readonly("rows", &Channel::rows)
        .def_property_readonly("width", [](const Channel& c) { return c.width; })
        .def_property_readonly("exports", [](const Channel& c) { return c.exports; })
        .def("refuse_if_exported", &Channel::refuse_if_exported)
        .def("assign", &Channel::assign)
        .def("resize", &Channel::resize)
        .def("array", &Channel::array)
        .def("view", [](py::object self) {
            Channel* c = self.cast<Channel*>();
            return std::make_unique<ChannelView>(self, c);
        });
}
