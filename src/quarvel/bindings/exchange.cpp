// quarvel._exchange: the native side of reading and writing mesh files.
// Readers take the whole file as bytes and hand back plain arrays; writers
// take plain arrays and hand back the file's bytes as a uint8 array that owns
// them, so neither direction copies the data a second time.  Parsing works on
// an immutable bytes object and releases the interpreter lock meanwhile.
#include <fcntl.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarvel/bindings/mesh_of.h"
#include "quarvel/bindings/numpy_arrays.h"
#include "quarvel/core/exchange/gltf.h"
#include "quarvel/core/exchange/mesh_data.h"
#include "quarvel/core/exchange/obj.h"
#include "quarvel/core/exchange/off.h"
#include "quarvel/core/exchange/ply.h"
#include "quarvel/core/exchange/stl.h"
#include "quarvel/core/mesh.h"
#include "quarvel/core/triangulate.h"

namespace py = pybind11;
namespace qx = Quarvel::Exchange;
using Quarvel::Bindings::adopt;
using Quarvel::Bindings::adopt_bytes;
using Quarvel::Bindings::new_array;

namespace {

py::dict to_python(qx::MeshData&& data) {
    const auto n = static_cast<py::ssize_t>(data.vertex_count());
    const auto m = static_cast<py::ssize_t>(data.face_count());
    py::dict out;
    out["positions"] = adopt(std::move(data.positions), {n, 3});
    out["normals"] = data.normals.empty() ? py::object(py::none())
                                          : py::object(adopt(std::move(data.normals), {n, 3}));
    out["uvs"] =
        data.uvs.empty() ? py::object(py::none()) : py::object(adopt(std::move(data.uvs), {n, 2}));
    out["colors"] = data.colors.empty() ? py::object(py::none())
                                        : py::object(adopt(std::move(data.colors), {n, 4}));
    const auto entries = static_cast<py::ssize_t>(data.indices.size());
    out["indices"] = adopt(std::move(data.indices), {entries});
    out["offsets"] = adopt(std::move(data.offsets), {m + 1});
    py::list objects;
    for (const auto& o : data.objects)
        objects.append(py::make_tuple(py::bytes(o.name), o.first_face, o.first_vertex));
    out["objects"] = objects;
    out["skipped_faces"] = data.skipped_faces;
    py::list statements;
    for (const auto& s : data.material_statements)
        statements.append(py::make_tuple(s.library, py::bytes(s.name), s.first_face));
    out["material_statements"] = statements;
    py::list notes;
    for (const auto& note : data.notes) notes.append(py::str(note));
    out["notes"] = notes;
    return out;
}

using Reader = qx::MeshData (*)(const char*, std::size_t);

template <Reader read>
py::dict read_bytes(const py::bytes& file) {
    char* data = nullptr;
    py::ssize_t size = 0;
    PyBytes_AsStringAndSize(file.ptr(), &data, &size);
    qx::MeshData parsed;
    {
        // bytes are immutable and `file` stays referenced, so the text cannot
        // change or go away while the lock is released.
        py::gil_scoped_release unlocked;
        parsed = read(data, static_cast<std::size_t>(size));
    }
    return to_python(std::move(parsed));
}

using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Indices = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
using Offsets = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// The arrays of a mesh to write, kept referenced for as long as the view is
// used.  Sizes are checked here, face entries by the caller.
struct WriteArrays {
    Floats positions, normals, uvs, colors;
    Indices indices;
    Offsets offsets;
    qx::MeshView view;

    WriteArrays(const Floats& p, const std::optional<Floats>& n, const std::optional<Floats>& u,
                const Indices& i, const Offsets& o, const py::list& objects)
        : positions(p), indices(i), offsets(o) {
        const auto count = static_cast<std::size_t>(positions.size() / 3);
        if (positions.ndim() != 2 || positions.shape(1) != 3)
            throw py::value_error("positions: expected an (n, 3) array");
        view.positions = positions.data();
        view.vertex_count = count;
        if (n) {
            normals = *n;
            if (normals.ndim() != 2 || normals.shape(0) != positions.shape(0) ||
                normals.shape(1) != 3)
                throw py::value_error("normals: expected an (n, 3) array like the positions");
            view.normals = normals.data();
        }
        if (u) {
            uvs = *u;
            if (uvs.ndim() != 2 || uvs.shape(0) != positions.shape(0) || uvs.shape(1) != 2)
                throw py::value_error("uvs: expected an (n, 2) array");
            view.uvs = uvs.data();
        }
        if (offsets.ndim() != 1 || offsets.size() < 1 || indices.ndim() != 1)
            throw py::value_error("faces: expected flat indices and at least one offset");
        const std::int64_t* off = offsets.data();
        const auto faces = static_cast<std::size_t>(offsets.size() - 1);
        if (off[0] != 0 || off[faces] != indices.size())
            throw py::value_error("face offsets must start at 0 and end at the number of indices");
        for (std::size_t f = 0; f < faces; ++f)
            if (off[f + 1] < off[f]) throw py::value_error("face offsets must not decrease");
        for (py::ssize_t k = 0; k < indices.size(); ++k)
            if (indices.data()[k] < 0 || static_cast<std::size_t>(indices.data()[k]) >= count)
                throw py::value_error("face entry outside the vertices");
        view.indices = indices.data();
        view.offsets = off;
        view.face_count = faces;
        for (const auto& item : objects) {
            auto t = item.cast<py::tuple>();
            view.objects.push_back(
                {t[0].cast<std::string>(), t[1].cast<std::int64_t>(), t[2].cast<std::int64_t>()});
        }
    }

    // Vertex colours to write too: (n, 4) RGBA floats.
    void set_colors(const std::optional<Floats>& c) {
        if (!c) return;
        colors = *c;
        if (colors.ndim() != 2 || colors.shape(0) != positions.shape(0) || colors.shape(1) != 4)
            throw py::value_error("colors: expected an (n, 4) array");
        view.colors = colors.data();
    }
};

template <typename Write>
py::array_t<std::uint8_t> write_with(const Floats& positions, const std::optional<Floats>& normals,
                                     const std::optional<Floats>& uvs, const Indices& indices,
                                     const Offsets& offsets, const py::list& objects, Write&& write,
                                     const std::optional<Floats>& colors = std::nullopt) {
    WriteArrays arrays(positions, normals, uvs, indices, offsets, objects);
    arrays.set_colors(colors);
    std::string out;
    write(arrays.view, out);
    return adopt_bytes(std::move(out));
}

// Hands a writer's output to an open file descriptor as it comes.  The
// interpreter lock stays held (the writer reads a mesh that another thread
// could change); a signal that interrupts a write runs its handler, and an
// exception from it (KeyboardInterrupt) stops the writing.  For a file that
// will be flushed to the disk, writing each piece back starts at once, so
// that the disk works while the next pieces are made and the final flush
// has less left to wait for.
class FileDrain : public qx::Drain {
public:
    FileDrain(int fd, bool start_writeback) : fd_(fd), writeback_(start_writeback) {}
    void take(std::string& out) override {
        const char* p = out.data();
        std::size_t left = out.size();
        while (left > 0) {
            const ssize_t k = ::write(fd_, p, left);
            if (k < 0) {
                if (errno == EINTR) {
                    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
                    continue;
                }
                PyErr_SetFromErrno(PyExc_OSError);
                throw py::error_already_set();
            }
            p += k;
            left -= static_cast<std::size_t>(k);
        }
#ifdef SYNC_FILE_RANGE_WRITE
        // only a hint: a file system without it is flushed by the caller all the same
        if (writeback_)
            (void)::sync_file_range(fd_, static_cast<off64_t>(written_),
                                    static_cast<off64_t>(out.size()), SYNC_FILE_RANGE_WRITE);
#endif
        written_ += out.size();
        out.clear();
    }

private:
    int fd_;
    bool writeback_;
    std::size_t written_ = 0;
};

// Checks the face entries of a mesh for writing: (None or (face, vertex) of
// the first entry outside the vertices, faces of one or two entries, vertex
// count).
py::tuple check_records(const Quarvel::Core::Mesh& mesh) {
    const std::size_t n = mesh.vertices.size(), m = mesh.faces.size();
    std::size_t short_faces = 0;
    const auto limit = static_cast<std::uint32_t>(n);
    for (std::size_t f = 0; f < m; ++f) {
        const auto& list = mesh.faces[f].indices;
        if (!list.empty() && list.size() < 3) ++short_faces;
        for (const int v : list)
            if (static_cast<std::uint32_t>(v) >= limit)
                return py::make_tuple(py::make_tuple(f, v), short_faces, n);
    }
    return py::make_tuple(py::none(), short_faces, n);
}

// Writes one mesh straight from its records: positions, normals and uvs are
// read in place and the faces from the mesh's own corner lists, so nothing
// of the size of the mesh is made besides the file's bytes.  Every face entry
// is checked first.  Returns (bytes or None, None or (face, vertex) of the
// first entry outside the vertices, faces of one or two entries, vertex
// count).  uvs are written when any vertex has a non-zero u or v, normals
// always, as for a mesh's arrays.  With a file descriptor `fd`, the writer
// may send the file there as it goes (`durable`: to be flushed to the disk
// after), and the bytes are None.  The
// interpreter lock stays held, so no other thread can change the mesh
// meanwhile.
template <typename Write>
py::tuple write_records(const py::handle& mesh_obj, const py::list& objects, std::optional<int> fd,
                        bool durable, Write&& write,
                        const std::optional<Floats>& colors = std::nullopt) {
    qx::MeshView view;
    for (const auto& item : objects) {
        auto t = item.cast<py::tuple>();
        view.objects.push_back(
            {t[0].cast<std::string>(), t[1].cast<std::int64_t>(), t[2].cast<std::int64_t>()});
    }
    const Quarvel::Core::Mesh& mesh = Quarvel::Bindings::mesh_of(mesh_obj);
    const std::size_t n = mesh.vertices.size(), m = mesh.faces.size();
    py::tuple check = check_records(mesh);
    if (!check[0].is_none()) return py::make_tuple(py::none(), check[0], check[1], n);
    static const float nothing[3] = {0, 0, 0};  // where an empty mesh's fields start
    const Quarvel::Core::Vertex* vs = mesh.vertices.data();
    bool has_uvs = false;
    for (std::size_t i = 0; i < n && !has_uvs; ++i)
        has_uvs = vs[i].uv.x != 0.0f || vs[i].uv.y != 0.0f;
    static_assert(sizeof(Quarvel::Core::Vector3f) == 3 * sizeof(float) &&
                      sizeof(Quarvel::Core::Vertex) % sizeof(float) == 0,
                  "a vertex record is whole floats, three to a vector");
    constexpr std::size_t stride = sizeof(Quarvel::Core::Vertex) / sizeof(float);
    view.positions = n ? &vs[0].position.x : nothing;
    view.normals = n ? &vs[0].normal.x : nothing;
    view.uvs = has_uvs ? &vs[0].uv.x : nullptr;
    view.position_stride = view.normal_stride = view.uv_stride = stride;
    view.vertex_count = n;
    view.faces = mesh.faces.data();
    view.face_count = m;
    if (colors) {
        if (colors->ndim() != 2 || static_cast<std::size_t>(colors->shape(0)) != n ||
            colors->shape(1) != 4)
            throw py::value_error("colors: expected an (n, 4) array, n the vertex count");
        view.colors = colors->data();
    }
    std::string out;
    if (fd) {
        FileDrain drain(*fd, durable);
        write(view, out, &drain);
        return py::make_tuple(py::none(), py::none(), check[1], n);
    }
    write(view, out, nullptr);
    return py::make_tuple(adopt_bytes(std::move(out)), py::none(), check[1], n);
}

// The bytes of a buffer (bytes, or a memoryview of a part of a file's bytes),
// which must be contiguous.
std::string_view bytes_of(const py::buffer_info& info) {
    if (info.ndim > 1 || (info.ndim == 1 && info.strides[0] != info.itemsize))
        throw py::value_error("expected a contiguous buffer of bytes");
    return {static_cast<const char*>(info.ptr),
            static_cast<std::size_t>(info.size * info.itemsize)};
}

// Every element takes at least a byte of the buffer: a count beyond that is
// refused before the output is allocated.
void check_count(std::size_t count, std::size_t buffer_size, int accessor) {
    if (count > buffer_size)
        throw qx::FileError("accessor " + std::to_string(accessor) + ": " + std::to_string(count) +
                            " elements cannot fit in a buffer of " + std::to_string(buffer_size) +
                            " bytes");
}

}  // namespace

PYBIND11_MODULE(_exchange, m) {
    m.doc() = "Native readers and writers of mesh files (used by quarvel.exchange)";
    // Messages quote the file, which need not be UTF-8: decode them with
    // replacement rather than fail while raising.
    static py::exception<qx::FileError> file_error(m, "FileError", PyExc_ValueError);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const qx::FileError& e) {
            const std::string_view text(e.what());
            py::object message = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
                text.data(), static_cast<py::ssize_t>(text.size()), "replace"));
            PyErr_SetObject(file_error.ptr(), message.ptr());
        }
    });

    m.def("read_obj", &read_bytes<qx::read_obj>);
    m.def("read_ply", &read_bytes<qx::read_ply>);
    m.def("read_stl", &read_bytes<qx::read_stl>);
    m.def("read_off", &read_bytes<qx::read_off>);

    m.def(
        "write_obj",
        [](const Floats& p, const std::optional<Floats>& n, const std::optional<Floats>& u,
           const Indices& i, const Offsets& o, const py::list& objects,
           const std::optional<Floats>& colors) {
            return write_with(
                p, n, u, i, o, objects,
                [](const qx::MeshView& v, std::string& out) { qx::write_obj(v, out); }, colors);
        },
        py::arg("positions"), py::arg("normals").none(true), py::arg("uvs").none(true),
        py::arg("indices"), py::arg("offsets"), py::arg("objects"),
        py::arg("colors").none(true) = py::none());
    m.def(
        "write_ply",
        [](const Floats& p, const std::optional<Floats>& n, const std::optional<Floats>& u,
           const Indices& i, const Offsets& o, const py::list& objects, bool binary,
           const std::optional<Floats>& colors) {
            return write_with(
                p, n, u, i, o, objects,
                [binary](const qx::MeshView& v, std::string& out) {
                    qx::write_ply(v, out, binary);
                },
                colors);
        },
        py::arg("positions"), py::arg("normals").none(true), py::arg("uvs").none(true),
        py::arg("indices"), py::arg("offsets"), py::arg("objects"), py::arg("binary"),
        py::arg("colors").none(true) = py::none());
    m.def(
        "write_obj_records",
        [](const py::handle& mesh, const py::list& objects, std::optional<int> fd, bool durable,
           const std::optional<Floats>& colors) {
            return write_records(
                mesh, objects, fd, durable,
                [](const qx::MeshView& v, std::string& out, qx::Drain* drain) {
                    qx::write_obj(v, out, drain);
                },
                colors);
        },
        py::arg("mesh"), py::arg("objects"), py::arg("fd").none(true) = py::none(),
        py::arg("durable") = false, py::arg("colors").none(true) = py::none());
    m.def(
        "write_ply_records",
        [](const py::handle& mesh, const py::list& objects, bool binary, std::optional<int> fd,
           bool durable, const std::optional<Floats>& colors) {
            return write_records(
                mesh, objects, fd, durable,
                [binary](const qx::MeshView& v, std::string& out, qx::Drain* drain) {
                    qx::write_ply(v, out, binary, drain);
                },
                colors);
        },
        py::arg("mesh"), py::arg("objects"), py::arg("binary"),
        py::arg("fd").none(true) = py::none(), py::arg("durable") = false,
        py::arg("colors").none(true) = py::none());
    m.def(
        "write_off_records",
        [](const py::handle& mesh, const std::optional<Floats>& colors, std::optional<int> fd,
           bool durable) {
            // plain OFF (COFF with colours), positions and faces only, as
            // for a mesh's arrays
            return write_records(
                mesh, py::list(), fd, durable,
                [](const qx::MeshView& v, std::string& out, qx::Drain* drain) {
                    qx::MeshView plain = v;
                    plain.normals = plain.uvs = nullptr;
                    qx::write_off(plain, out, drain);
                },
                colors);
        },
        py::arg("mesh"), py::arg("colors").none(true) = py::none(),
        py::arg("fd").none(true) = py::none(), py::arg("durable") = false);
    m.def(
        "write_stl_records",
        [](const py::handle& mesh, const py::list& objects, bool binary) {
            // positions and faces only, as for a mesh's arrays
            return write_records(mesh, objects, std::nullopt, false,
                                 [binary](const qx::MeshView& v, std::string& out, qx::Drain*) {
                                     qx::MeshView plain = v;
                                     plain.normals = plain.uvs = nullptr;
                                     qx::write_stl(plain, out, binary);
                                 });
        },
        py::arg("mesh"), py::arg("objects"), py::arg("binary"));
    m.def("check_records",
          [](const py::handle& mesh) { return check_records(Quarvel::Bindings::mesh_of(mesh)); });
    m.def(
        "write_stl",
        [](const Floats& p, const Indices& i, const Offsets& o, const py::list& objects,
           bool binary) {
            return write_with(p, std::nullopt, std::nullopt, i, o, objects,
                              [binary](const qx::MeshView& v, std::string& out) {
                                  qx::write_stl(v, out, binary);
                              });
        },
        py::arg("positions"), py::arg("indices"), py::arg("offsets"), py::arg("objects"),
        py::arg("binary"));
    m.def(
        "write_off",
        [](const Floats& p, const std::optional<Floats>& n, const std::optional<Floats>& u,
           const Indices& i, const Offsets& o, const std::optional<Floats>& colors) {
            return write_with(
                p, n, u, i, o, py::list(),
                [](const qx::MeshView& v, std::string& out) { qx::write_off(v, out); }, colors);
        },
        py::arg("positions"), py::arg("normals").none(true), py::arg("uvs").none(true),
        py::arg("indices"), py::arg("offsets"), py::arg("colors").none(true) = py::none());

    m.def(
        "triangulate",
        [](const Floats& p, const Indices& i, const Offsets& o) {
            WriteArrays arrays(p, std::nullopt, std::nullopt, i, o, py::list());
            const qx::MeshView& v = arrays.view;
            auto t = Quarvel::Core::triangulate(v.positions, v.vertex_count, v.indices, v.offsets,
                                                v.face_count);
            const auto count = static_cast<py::ssize_t>(t.triangles.size() / 3);
            return py::make_tuple(adopt(std::move(t.triangles), {count, 3}),
                                  adopt(std::move(t.face_of), {count}), t.fanned_faces);
        },
        py::arg("positions"), py::arg("indices"), py::arg("offsets"));

    m.def("gather_floats",
          [](const py::buffer& buffer, std::size_t offset, std::size_t stride, std::size_t count,
             int component_type, int components, bool normalized, int accessor) {
              const py::buffer_info info = buffer.request();
              const std::string_view data = bytes_of(info);
              check_count(count, data.size(), accessor);
              auto out = new_array<float>(
                  {static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(components)});
              qx::gather_floats(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                                offset, stride, count, component_type, components, normalized,
                                out.mutable_data(), accessor);
              return out;
          });
    m.def("gather_indices", [](const py::buffer& buffer, std::size_t offset, std::size_t stride,
                               std::size_t count, int component_type, int accessor) {
        const py::buffer_info info = buffer.request();
        const std::string_view data = bytes_of(info);
        check_count(count, data.size(), accessor);
        auto out = new_array<std::uint32_t>({static_cast<py::ssize_t>(count)});
        qx::gather_indices(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), offset,
                           stride, count, component_type, out.mutable_data(), accessor);
        return out;
    });
}
