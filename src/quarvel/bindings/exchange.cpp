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

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarvel/bindings/filled_records.h"
#include "quarvel/bindings/mesh_of.h"
#include "quarvel/bindings/numpy_arrays.h"
#include "quarvel/core/buffer.h"
#include "quarvel/core/exchange/fresh_records.h"
#include "quarvel/core/exchange/gltf.h"
#include "quarvel/core/exchange/mesh_data.h"
#include "quarvel/core/exchange/obj.h"
#include "quarvel/core/exchange/off.h"
#include "quarvel/core/exchange/ply.h"
#include "quarvel/core/exchange/stl.h"
#include "quarvel/core/mesh.h"
#include "quarvel/core/side_by_side.h"
#include "quarvel/core/triangulate.h"

namespace py = pybind11;
namespace qx = Quarvel::Exchange;
using Quarvel::Bindings::adopt;
using Quarvel::Bindings::adopt_bytes;
using Quarvel::Bindings::new_array;

namespace {

// What a reader gives besides positions, normals, uvs and faces: the vertex
// colours (of `n` vertices), objects, faces skipped, material statements
// and notes, into `out`.
void put_rest(py::dict& out, qx::MeshData& data, py::ssize_t n) {
    out["colors"] = data.colors.empty() ? py::object(py::none())
                                        : py::object(adopt(std::move(data.colors), {n, 4}));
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
}

py::dict to_python(qx::MeshData&& data) {
    const auto n = static_cast<py::ssize_t>(data.vertex_count());
    const auto m = static_cast<py::ssize_t>(data.face_count());
    py::dict out;
    out["positions"] = adopt(std::move(data.positions), {n, 3});
    out["normals"] = data.normals.empty() ? py::object(py::none())
                                          : py::object(adopt(std::move(data.normals), {n, 3}));
    out["uvs"] =
        data.uvs.empty() ? py::object(py::none()) : py::object(adopt(std::move(data.uvs), {n, 2}));
    const auto entries = static_cast<py::ssize_t>(data.indices.size());
    out["indices"] = adopt(std::move(data.indices), {entries});
    out["offsets"] = adopt(std::move(data.offsets), {m + 1});
    put_rest(out, data, n);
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

// Runs fill(data, size, mesh) on a new mesh without the interpreter lock
// (the bytes are immutable and the new mesh is this call's own), then puts
// its records in place of `mesh_obj`'s.
template <typename Fill>
void fill_from_bytes(const py::handle& mesh_obj, const py::bytes& file, Fill&& fill) {
    char* data = nullptr;
    py::ssize_t size = 0;
    PyBytes_AsStringAndSize(file.ptr(), &data, &size);
    Quarvel::Core::Mesh& target = Quarvel::Bindings::mesh_of(mesh_obj);
    Quarvel::Core::Mesh mesh(target.name);
    {
        py::gil_scoped_release unlocked;
        fill(data, static_cast<std::size_t>(size), mesh);
    }
    Quarvel::Bindings::replace_records(target, std::move(mesh));
}

// Fills `mesh_obj`'s mesh, replacing what it held, with a file's records,
// made from what the native reader parsed (its own arrays, never Python's);
// the entries are checked as the faces are filled.  Returns read_bytes'
// dictionary without positions, normals, uvs and faces.
template <Reader read>
py::dict read_records(const py::handle& mesh_obj, const py::bytes& file) {
    qx::MeshData parsed;
    fill_from_bytes(mesh_obj, file, [&](const char* data, std::size_t size, auto& mesh) {
        parsed = read(data, size);
        const std::size_t n = parsed.vertex_count(), m = parsed.face_count();
        if (n > static_cast<std::size_t>(Quarvel::Core::Mesh::max_count) ||
            m > static_cast<std::size_t>(Quarvel::Core::Mesh::max_count))
            throw qx::FileError("a mesh holds at most 2147483647 vertices and faces");
        try {
            Quarvel::Bindings::fill_records(
                mesh, parsed.positions.data(), n, parsed.indices.data(), parsed.indices.size(),
                parsed.offsets.data(), m, parsed.normals.empty() ? nullptr : parsed.normals.data(),
                parsed.uvs.empty() ? nullptr : parsed.uvs.data(), 2, true);
        } catch (const std::out_of_range& e) {
            throw qx::FileError(e.what());
        }
    });
    py::dict out;
    put_rest(out, parsed, static_cast<py::ssize_t>(parsed.vertex_count()));
    return out;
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

// What one pass over a mesh's faces finds before writing: the first entry
// outside the vertices (face -1: none), the faces of one or two entries,
// and the count, entries and widest size of the others.
struct Census {
    std::int64_t bad_face = -1;
    int bad_vertex = 0;
    std::size_t short_faces = 0, polygons = 0, entries = 0;
    bool wide = false;
};

Census census_of(const Quarvel::Core::Mesh& mesh) {
    Census c;
    const std::size_t n = mesh.vertices.size(), m = mesh.faces.size();
    const auto limit = static_cast<std::uint32_t>(n);
    const Quarvel::Core::Face* fs = mesh.faces.data();
    for (std::size_t f = 0; f < m; ++f) {
        const auto& list = fs[f].indices;
        const std::size_t k = list.size();
        if (k < 3) {
            if (k) ++c.short_faces;
        } else {
            ++c.polygons;
            c.entries += k;
            c.wide = c.wide || k > 255;
        }
        std::uint32_t highest = 0;  // an entry below 0 counts as huge
        for (const int v : list) highest = std::max(highest, static_cast<std::uint32_t>(v));
        if (k && highest >= limit) {
            for (const int v : list)
                if (static_cast<std::uint32_t>(v) >= limit) {
                    c.bad_face = static_cast<std::int64_t>(f);
                    c.bad_vertex = v;
                    return c;
                }
        }
    }
    return c;
}

// Checks the face entries of a mesh for writing: (None or (face, vertex) of
// the first entry outside the vertices, faces of one or two entries, vertex
// count, (vertex count, faces of three or more entries, their entries,
// whether one has more than 255) for write_records' `counts`).
py::tuple check_records(const Quarvel::Core::Mesh& mesh) {
    const Census c = census_of(mesh);
    py::object bad = py::none();
    if (c.bad_face >= 0) bad = py::make_tuple(c.bad_face, c.bad_vertex);
    const std::size_t n = mesh.vertices.size();
    return py::make_tuple(bad, c.short_faces, n, py::make_tuple(n, c.polygons, c.entries, c.wide));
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
//
// A writer that checks entries as it writes them (PLY) may be given the
// `counts` of check_records, made before the file was opened: the entries
// are then checked as they are written instead of in a pass of their own,
// and a file that turns out wrong (the mesh changed meanwhile) is refused
// the same way, with the writing stopped.
template <typename Write>
py::tuple write_records(const py::handle& mesh_obj, const py::list& objects, std::optional<int> fd,
                        bool durable, Write&& write,
                        const std::optional<Floats>& colors = std::nullopt,
                        const py::object& counts = py::none()) {
    qx::MeshView view;
    for (const auto& item : objects) {
        auto t = item.cast<py::tuple>();
        view.objects.push_back(
            {t[0].cast<std::string>(), t[1].cast<std::int64_t>(), t[2].cast<std::int64_t>()});
    }
    const Quarvel::Core::Mesh& mesh = Quarvel::Bindings::mesh_of(mesh_obj);
    const std::size_t n = mesh.vertices.size(), m = mesh.faces.size();
    Census c;
    if (!counts.is_none() && counts.cast<py::tuple>()[0].cast<std::size_t>() == n) {
        const auto t = counts.cast<py::tuple>();
        c.polygons = t[1].cast<std::size_t>();
        c.entries = t[2].cast<std::size_t>();
        c.wide = t[3].cast<bool>();
        view.verify = true;
    } else {
        c = census_of(mesh);
        if (c.bad_face >= 0)
            return py::make_tuple(py::none(), py::make_tuple(c.bad_face, c.bad_vertex),
                                  c.short_faces, n);
    }
    view.counted = true;
    view.polygon_count = c.polygons;
    view.polygon_entries = c.entries;
    view.wide_polygons = c.wide;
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
    std::optional<FileDrain> drain;
    if (fd) drain.emplace(*fd, durable);
    try {
        write(view, out, drain ? &*drain : nullptr);
    } catch (const qx::EntryOutside& e) {
        return py::make_tuple(py::none(), py::make_tuple(e.face, e.vertex), 0, n);
    } catch (const qx::MeshChanged& e) {
        throw py::value_error(e.what());
    }
    if (fd) return py::make_tuple(py::none(), py::none(), c.short_faces, n);
    return py::make_tuple(adopt_bytes(std::move(out)), py::none(), c.short_faces, n);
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

// ------------------------------------------------------------ glTF records

// Where the elements of one glTF accessor lie, as the package found and
// checked them: (buffer or None for an accessor without data, which reads as
// zeros, byte offset, byte stride, component type, components, normalized,
// accessor number, count).  The buffer stays acquired while this lives.
struct Elements {
    py::buffer_info info;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0, offset = 0, stride = 0, count = 0;
    int type = 0, components = 0, accessor = 0;
    bool normalized = false;

    explicit Elements(const py::handle& layout) {
        const auto t = py::reinterpret_borrow<py::tuple>(layout);
        if (t.size() != 8) throw py::value_error("an accessor layout has eight items");
        if (!t[0].is_none()) {
            info = t[0].cast<py::buffer>().request();
            const std::string_view bytes = bytes_of(info);
            data = reinterpret_cast<const std::uint8_t*>(bytes.data());
            size = bytes.size();
        }
        offset = t[1].cast<std::size_t>();
        stride = t[2].cast<std::size_t>();
        type = t[3].cast<int>();
        components = t[4].cast<int>();
        normalized = t[5].cast<bool>();
        accessor = t[6].cast<int>();
        count = t[7].cast<std::size_t>();
        if (components < 1 || components > 4)
            throw py::value_error("a vertex attribute has 1 to 4 components");
    }
    Elements(Elements&&) = default;

    // Calls put(i, values) for every element i in order, `components`
    // floats each, a block at a time through a buffer that stays in the
    // cache; gather_floats checks every block against the buffer.
    template <typename Put>
    void each(Put&& put) const {
        constexpr std::size_t block = 512;
        float values[block * 4];
        if (!data) {
            std::fill(values, values + 4, 0.0f);
            for (std::size_t i = 0; i < count; ++i) put(i, values);
            return;
        }
        for (std::size_t i0 = 0; i0 < count; i0 += block) {
            const std::size_t n = std::min(block, count - i0);
            qx::gather_floats(data, size, offset + i0 * stride, stride, n, type, components,
                              normalized, values, accessor);
            for (std::size_t k = 0; k < n; ++k) put(i0 + k, values + k * std::size_t(components));
        }
    }

    // The same for index data, one uint32 each, of elements [from, to).
    template <typename Put>
    void each_index(std::size_t from, std::size_t to, Put&& put) const {
        constexpr std::size_t block = 1536;
        std::uint32_t values[block];
        if (!data) {
            for (std::size_t i = from; i < to; ++i) put(i, 0u);
            return;
        }
        for (std::size_t i0 = from; i0 < to; i0 += block) {
            const std::size_t n = std::min(block, to - i0);
            qx::gather_indices(data, size, offset + i0 * stride, stride, n, type, values, accessor);
            for (std::size_t k = 0; k < n; ++k) put(i0 + k, values[k]);
        }
    }
};

// One primitive of a glTF scene, placed by its node.
struct Primitive {
    std::size_t count = 0;  // vertices
    std::optional<Elements> positions, normals, uvs, colors, indices;
    Indices faces;        // (m, k) entries made by the package (strips, lines, ...)
    bool listed = false;  // faces: `faces` rather than `indices` or 0, 1, 2, ...
    bool moved = false, turned = false, flip = false;
    double place[12] = {};  // rows of [R | t]: p' = R p + t
    double normal[9] = {};  // rows: n' = N n, then scaled to unit length
    int mesh = 0;           // for messages

    explicit Primitive(const py::handle& item) {
        const auto t = py::reinterpret_borrow<py::tuple>(item);
        if (t.size() != 10) throw py::value_error("a primitive has ten items");
        count = t[0].cast<std::size_t>();
        positions.emplace(t[1]);
        if (!t[2].is_none()) normals.emplace(t[2]);
        if (!t[3].is_none()) uvs.emplace(t[3]);
        if (!t[4].is_none()) colors.emplace(t[4]);
        if (py::isinstance<py::tuple>(t[5])) {
            indices.emplace(t[5]);
        } else if (!t[5].is_none()) {
            faces = t[5].cast<Indices>();
            if (faces.ndim() != 2) throw py::value_error("faces: expected an (m, k) array");
            listed = true;
        }
        if (!t[6].is_none()) {
            const auto m = t[6].cast<std::vector<double>>();
            if (m.size() != 12) throw py::value_error("a placement has 12 values");
            std::copy(m.begin(), m.end(), place);
            moved = true;
        }
        if (!t[7].is_none()) {
            const auto m = t[7].cast<std::vector<double>>();
            if (m.size() != 9) throw py::value_error("a normal matrix has 9 values");
            std::copy(m.begin(), m.end(), normal);
            turned = true;
        }
        flip = t[8].cast<bool>();
        mesh = t[9].cast<int>();
        for (const auto* e : {&positions, &normals, &uvs, &colors})
            if (*e && (*e)->count != count)
                throw py::value_error("a vertex attribute's count differs from the positions'");
    }

    std::size_t face_count() const {
        if (listed) return static_cast<std::size_t>(faces.shape(0));
        return (indices ? indices->count : count) / 3;
    }
    std::size_t corners() const {
        return listed ? static_cast<std::size_t>(faces.shape(1)) : std::size_t(3);
    }
};

// Fills `mesh_obj`'s mesh, replacing what it held, with the vertices and
// faces of glTF primitives read straight from the file's buffers: no array
// of the whole mesh is made on the way.  Texture coordinates get v flipped
// back (1 - v); a primitive without normals, in a scene where others have
// them, gets NaN, which finish_normals replaces by computed ones, and so
// does a node's transform, applied in double precision.  Returns the
// vertex colours as an (n, 4) array (white for a primitive without), or None
// when no primitive has them.
py::object build_gltf(const py::handle& mesh_obj, const py::list& items) {
    std::vector<Primitive> prims;
    prims.reserve(items.size());
    std::size_t nv = 0, nf = 0;
    bool any_normals = false, any_colors = false;
    for (const auto& item : items) {
        prims.emplace_back(item);
        const Primitive& p = prims.back();
        nv += p.count;
        nf += p.face_count();
        any_normals = any_normals || p.normals;
        any_colors = any_colors || p.colors;
    }
    if (nv > static_cast<std::size_t>(Quarvel::Core::Mesh::max_count) ||
        nf > static_cast<std::size_t>(Quarvel::Core::Mesh::max_count))
        throw qx::FileError("the scene has more than 2147483647 vertices or faces");
    py::object colors = py::none();
    float* rgba = nullptr;
    if (any_colors) {
        auto a = new_array<float>({static_cast<py::ssize_t>(nv), 4});
        rgba = a.mutable_data();
        colors = std::move(a);
    }
    Quarvel::Core::Mesh& target = Quarvel::Bindings::mesh_of(mesh_obj);
    Quarvel::Core::Mesh mesh(target.name);
    Quarvel::Core::reserve_with_room(mesh.vertices, nv);
    Quarvel::Core::reserve_with_room(mesh.faces, nf);
    const qx::SmallPagesWhileFilling small_vertices(mesh.vertices, nv), small_faces(mesh.faces, nf);
    std::size_t entries = 0;
    for (const Primitive& p : prims) entries += p.face_count() * p.corners();
    bool every_normal = any_normals;
    const float none = std::numeric_limits<float>::quiet_NaN();
    auto fill_vertices = [&] {
        bool all = true;
        std::size_t base = 0;
        for (const Primitive& p : prims) {
            // the attributes land in the new records one after the other
            p.positions->each([&](std::size_t i, const float* v) {
                Quarvel::Core::Vertex r;
                if (p.moved) {
                    const double* m = p.place;
                    const double x = v[0], y = v[1], z = v[2];
                    r.position =
                        Quarvel::Core::Vector3f(float(x * m[0] + y * m[1] + z * m[2] + m[3]),
                                                float(x * m[4] + y * m[5] + z * m[6] + m[7]),
                                                float(x * m[8] + y * m[9] + z * m[10] + m[11]));
                } else {
                    r.position = Quarvel::Core::Vector3f(v[0], v[1], v[2]);
                }
                if (any_normals && !p.normals) r.normal = Quarvel::Core::Vector3f(none, none, none);
                r.index = static_cast<int>(base + i);
                mesh.vertices.push_back(r);
            });
            Quarvel::Core::Vertex* vs = mesh.vertices.data() + base;
            if (p.normals) {
                p.normals->each([&](std::size_t i, const float* q) {
                    Quarvel::Core::Vector3f n(q[0], q[1], q[2]);
                    if (p.turned) {
                        const double* m = p.normal;
                        const double x = q[0], y = q[1], z = q[2];
                        const double a = x * m[0] + y * m[1] + z * m[2];
                        const double b = x * m[3] + y * m[4] + z * m[5];
                        const double c = x * m[6] + y * m[7] + z * m[8];
                        double length = std::sqrt(a * a + b * b + c * c);
                        if (!(length > 0)) length = 1;
                        n = Quarvel::Core::Vector3f(float(a / length), float(b / length),
                                                    float(c / length));
                    }
                    all = all && n.x == n.x && n.y == n.y && n.z == n.z;
                    vs[i].normal = n;
                });
            } else {
                all = false;
            }
            if (p.uvs)
                p.uvs->each([&](std::size_t i, const float* c) {
                    vs[i].uv = Quarvel::Core::Vector3f(c[0], 1.0f - c[1], 0.0f);
                });
            if (rgba) {
                float* out = rgba + 4 * base;
                if (p.colors) {
                    const bool rgb = p.colors->components == 3;
                    p.colors->each([&](std::size_t i, const float* c) {
                        float* o = out + 4 * i;
                        o[0] = c[0], o[1] = c[1], o[2] = c[2], o[3] = rgb ? 1.0f : c[3];
                    });
                } else {
                    std::fill(out, out + 4 * p.count, 1.0f);
                }
            }
            base += p.count;
        }
        every_normal = every_normal && all;
    };
    // The vertices on this thread while the face records are made on
    // another; then the faces in two halves side by side, each face's
    // entries and normal (computed as calculate_normals computes it) written
    // at once.
    const bool parallel =
        static_cast<std::int64_t>(nv + entries) >= Quarvel::Core::parallel_threshold;
    Quarvel::Core::side_by_side(fill_vertices, [&] { mesh.faces.resize(nf); }, parallel);

    // Where each primitive's vertices and faces start.
    std::vector<std::size_t> first_vertex(prims.size() + 1), first_face(prims.size() + 1);
    for (std::size_t k = 0; k < prims.size(); ++k) {
        first_vertex[k + 1] = first_vertex[k] + prims[k].count;
        first_face[k + 1] = first_face[k] + prims[k].face_count();
    }
    // The largest index outside its primitive, per primitive and half
    // (0: none).  An index of the file's past the last whole triangle is
    // checked here.
    std::vector<std::uint64_t> outside(2 * prims.size(), 0);
    for (std::size_t k = 0; k < prims.size(); ++k) {
        const Primitive& p = prims[k];
        if (p.listed || !p.indices) continue;
        p.indices->each_index(
            3 * p.face_count(), p.indices->count, [&](std::size_t, std::uint32_t v) {
                if (v >= p.count) outside[2 * k] = std::max<std::uint64_t>(outside[2 * k], v + 1);
            });
    }
    const Quarvel::Core::Vertex* vs = mesh.vertices.data();
    auto fill_faces = [&](std::size_t half) {
        const std::size_t from = half ? nf / 2 : 0, to = half ? nf : nf / 2;
        std::vector<int> row;
        for (std::size_t k = 0; k < prims.size(); ++k) {
            const std::size_t a = std::max(from, first_face[k]),
                              b = std::min(to, first_face[k + 1]);
            if (a >= b) continue;
            const Primitive& p = prims[k];
            const auto base = static_cast<int>(first_vertex[k]);
            Quarvel::Core::Face* out = mesh.faces.data() + first_face[k];
            const std::size_t local = a - first_face[k], end = b - first_face[k];
            std::uint64_t& bad = outside[2 * k + half];
            auto triangle = [&](std::size_t f, const std::uint32_t* t) {
                if (t[0] >= p.count || t[1] >= p.count || t[2] >= p.count) {
                    bad = std::max<std::uint64_t>({bad, t[0] >= p.count ? t[0] + 1u : 0u,
                                                   t[1] >= p.count ? t[1] + 1u : 0u,
                                                   t[2] >= p.count ? t[2] + 1u : 0u});
                    return;
                }
                int corner[3];
                for (int c = 0; c < 3; ++c)
                    corner[c] = base + static_cast<int>(t[p.flip ? 2 - c : c]);
                out[f].indices.assign(corner, 3);
                Quarvel::Core::detail::face_normal_unchecked(vs, out[f]);
            };
            if (p.listed) {
                const auto n = static_cast<std::size_t>(p.faces.shape(1));
                row.resize(n);
                const std::int32_t* e = p.faces.data() + local * n;
                for (std::size_t f = local; f < end; ++f, e += n) {
                    bool inside = true;
                    for (std::size_t j = 0; j < n; ++j) {
                        const auto v = static_cast<std::uint32_t>(e[p.flip ? n - 1 - j : j]);
                        if (v >= p.count) {
                            bad = std::max<std::uint64_t>(bad, std::uint64_t(v) + 1);
                            inside = false;
                        }
                        row[j] = base + static_cast<int>(v);
                    }
                    if (!inside) continue;
                    out[f].indices.assign(row.data(), n);
                    Quarvel::Core::detail::face_normal_unchecked(vs, out[f]);
                }
            } else if (p.indices) {
                std::uint32_t t[3];
                p.indices->each_index(3 * local, 3 * end, [&](std::size_t i, std::uint32_t v) {
                    t[i % 3] = v;
                    if (i % 3 == 2) triangle(i / 3, t);
                });
            } else {
                for (std::size_t f = local; f < end; ++f) {
                    const auto i = static_cast<std::uint32_t>(3 * f);
                    const std::uint32_t t[3] = {i, i + 1, i + 2};
                    triangle(f, t);
                }
            }
        }
    };
    Quarvel::Core::side_by_side([&] { fill_faces(0); }, [&] { fill_faces(1); }, parallel);
    // An index outside its primitive is reported naming the largest, as
    // the package names it for the faces it makes.
    for (std::size_t k = 0; k < prims.size(); ++k) {
        const std::uint64_t bad = std::max(outside[2 * k], outside[2 * k + 1]);
        if (bad)
            throw qx::FileError("mesh " + std::to_string(prims[k].mesh) +
                                ": an index names vertex " + std::to_string(bad - 1) +
                                ", but the primitive has " + std::to_string(prims[k].count));
    }
    if (!every_normal) Quarvel::Bindings::finish_normals(mesh, any_normals, false);
    Quarvel::Bindings::replace_records(target, std::move(mesh));
    return colors;
}

// ------------------------------------------------------------ glTF writing

// What glTF makes of a vertex normal, as unit_normals of the package
// computes it: divided by its length in double precision (the sum of the
// squares in order, no fused multiply-add, a true division), so that the
// bytes are the same.
__attribute__((optimize("no-reciprocal-math", "fp-contract=off"))) inline double length_of(
    double x, double y, double z) {
    return std::sqrt((x * x + y * y) + z * z);
}
__attribute__((optimize("no-reciprocal-math", "fp-contract=off"))) inline float over(
    double x, double length) {
    return float(x / length);
}
__attribute__((optimize("no-reciprocal-math", "fp-contract=off"))) inline void cross(
    const double* a, const double* b, double* out) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// The buffers of one mesh's glTF primitive, read from its records: every
// face entry checked first (as write_records does), then positions with
// the bounds of the finite ones, unit normals (one that is zero or not
// finite replaced by the unit normal of the last triangle with area that
// uses its vertex, or (0, 0, 1)), uvs with v flipped when any vertex has a
// non-zero u or v, and the triangles grouped by material: `materials` is
// None or a buffer of one int32 per face, `slots` the table position of
// each of the mesh's materials (an index outside them: none, -1), groups
// in ascending order of that position.  Returns (None or (face, vertex) of
// the first entry outside the vertices, faces of one or two entries, vertex
// count, self-intersecting faces fanned, positions, low, high, normals, uvs
// or None, [(position, uint32 triangles)]).
py::tuple gltf_records(const py::handle& mesh_obj, const py::object& materials,
                       const std::vector<int>& slots) {
    py::buffer_info idx_info;
    const std::int32_t* idx = nullptr;
    if (!materials.is_none()) idx_info = materials.cast<py::buffer>().request();
    const Quarvel::Core::Mesh& mesh = Quarvel::Bindings::mesh_of(mesh_obj);
    const std::size_t n = mesh.vertices.size(), m = mesh.faces.size();
    py::tuple check = check_records(mesh);
    if (!check[0].is_none())
        return py::make_tuple(check[0], check[1], n, 0, py::none(), py::none(), py::none(),
                              py::none(), py::none(), py::list());
    if (!materials.is_none()) {
        if (idx_info.itemsize != 4 || static_cast<std::size_t>(idx_info.size) != m)
            throw py::value_error("material indices: expected one int32 per face");
        idx = static_cast<const std::int32_t*>(idx_info.ptr);
    }
    const Quarvel::Core::Vertex* vs = mesh.vertices.data();
    static const float nothing[3] = {0, 0, 0};
    constexpr std::size_t stride = sizeof(Quarvel::Core::Vertex) / sizeof(float);
    qx::MeshView view;
    view.positions = n ? &vs[0].position.x : nothing;
    view.position_stride = stride;
    view.vertex_count = n;
    view.faces = mesh.faces.data();
    view.face_count = m;
    const Quarvel::Core::Triangulation t = qx::triangles_of(view);
    const std::size_t count = t.face_of.size();

    const auto rows = static_cast<py::ssize_t>(n);
    auto positions = new_array<float>({rows, 3});
    auto normals = new_array<float>({rows, 3});
    float* pp = positions.mutable_data();
    float* nn = normals.mutable_data();
    float low[3], high[3];
    bool finite_any = false, uvs_any = false, bad_any = false;
    std::vector<double> lengths(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Quarvel::Core::Vertex& v = vs[i];
        const float p[3] = {v.position.x, v.position.y, v.position.z};
        std::memcpy(pp + 3 * i, p, sizeof p);
        if (std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])) {
            for (int k = 0; k < 3; ++k) {
                low[k] = finite_any ? std::min(low[k], p[k]) : p[k];
                high[k] = finite_any ? std::max(high[k], p[k]) : p[k];
            }
            finite_any = true;
        }
        uvs_any = uvs_any || v.uv.x != 0.0f || v.uv.y != 0.0f;
        const double length = length_of(v.normal.x, v.normal.y, v.normal.z);
        lengths[i] = length;
        if (!std::isfinite(length) || length < 1e-30) {
            bad_any = true;
            continue;
        }
        float* o = nn + 3 * i;
        o[0] = over(v.normal.x, length), o[1] = over(v.normal.y, length),
        o[2] = over(v.normal.z, length);
    }
    if (bad_any) {
        // (0, 0, 1), or the unit normal of the last triangle with area at
        // the vertex
        for (std::size_t i = 0; i < n; ++i) {
            const double length = lengths[i];
            if (!std::isfinite(length) || length < 1e-30) {
                nn[3 * i] = 0.0f, nn[3 * i + 1] = 0.0f, nn[3 * i + 2] = 1.0f;
            }
        }
        for (std::size_t j = 0; j < count; ++j) {
            const std::int32_t* c = t.triangles.data() + 3 * j;
            bool wanted = false;
            for (int k = 0; k < 3; ++k) {
                const double length = lengths[std::size_t(c[k])];
                wanted = wanted || !std::isfinite(length) || length < 1e-30;
            }
            if (!wanted) continue;
            double p[3][3];
            for (int k = 0; k < 3; ++k) {
                const Quarvel::Core::Vector3f& q = vs[c[k]].position;
                p[k][0] = q.x, p[k][1] = q.y, p[k][2] = q.z;
            }
            const double u[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
            const double w[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
            double tn[3];
            cross(u, w, tn);
            const double tl = length_of(tn[0], tn[1], tn[2]);
            if (!std::isfinite(tl) || !(tl > 0)) continue;
            for (int k = 0; k < 3; ++k) {
                const double length = lengths[std::size_t(c[k])];
                if (std::isfinite(length) && length >= 1e-30) continue;
                float* o = nn + 3 * std::size_t(c[k]);
                o[0] = over(tn[0], tl), o[1] = over(tn[1], tl), o[2] = over(tn[2], tl);
            }
        }
    }
    py::object uvs = py::none();
    if (uvs_any) {
        auto a = new_array<float>({rows, 2});
        float* uu = a.mutable_data();
        for (std::size_t i = 0; i < n; ++i) {
            uu[2 * i] = vs[i].uv.x;
            uu[2 * i + 1] = 1.0f - vs[i].uv.y;
        }
        uvs = std::move(a);
    }
    // The triangles by material: a count per table position (and -1), then
    // each group in triangle order.
    const std::size_t table = slots.size();
    auto slot_of = [&](std::size_t j) -> std::size_t {  // 0 for none, else position + 1
        if (!idx || table == 0) return 0;
        const std::int32_t k = idx[t.face_of[j]];
        if (k < 0 || static_cast<std::size_t>(k) >= table) return 0;
        const int s = slots[std::size_t(k)];
        return s < 0 ? 0 : std::size_t(s) + 1;
    };
    std::size_t width = 1;
    for (int s : slots) width = std::max(width, std::size_t(s < 0 ? 0 : s) + 2);
    std::vector<std::size_t> sizes(width, 0);
    for (std::size_t j = 0; j < count; ++j) ++sizes[slot_of(j)];
    py::list groups;
    std::vector<std::uint32_t*> into(width, nullptr);
    for (std::size_t g = 0; g < width; ++g) {
        if (!sizes[g]) continue;
        auto a = new_array<std::uint32_t>({static_cast<py::ssize_t>(3 * sizes[g])});
        into[g] = a.mutable_data();
        groups.append(py::make_tuple(static_cast<int>(g) - 1, std::move(a)));
    }
    for (std::size_t j = 0; j < count; ++j) {
        std::uint32_t*& o = into[slot_of(j)];
        const std::int32_t* c = t.triangles.data() + 3 * j;
        o[0] = std::uint32_t(c[0]), o[1] = std::uint32_t(c[1]), o[2] = std::uint32_t(c[2]);
        o += 3;
    }
    py::list lo, hi;
    for (int k = 0; k < 3; ++k) {
        lo.append(finite_any ? double(low[k]) : 0.0);
        hi.append(finite_any ? double(high[k]) : 0.0);
    }
    return py::make_tuple(py::none(), check[1], n, t.fanned_faces, std::move(positions), lo, hi,
                          std::move(normals), uvs, groups);
}

// Fills `mesh_obj`'s mesh, replacing what it held, with an STL file's
// vertices and faces straight from its bytes (see read_stl_records), the
// normals computed.  Returns (objects as (name bytes, first face, first
// vertex), faces skipped).
py::tuple read_stl_records(const py::handle& mesh_obj, const py::bytes& file) {
    qx::StlRead read;
    fill_from_bytes(mesh_obj, file, [&](const char* data, std::size_t size, auto& mesh) {
        read = qx::read_stl_records(data, size, mesh);
        Quarvel::Bindings::finish_normals(mesh, false, false);
    });
    py::list objects;
    for (const auto& o : read.objects)
        objects.append(py::make_tuple(py::bytes(o.name), o.first_face, o.first_vertex));
    return py::make_tuple(objects, read.skipped_faces);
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
    m.def("read_stl_records", &read_stl_records, py::arg("mesh"), py::arg("file"));
    m.def("read_obj_records", &read_records<qx::read_obj>, py::arg("mesh"), py::arg("file"));
    m.def("read_ply_records", &read_records<qx::read_ply>, py::arg("mesh"), py::arg("file"));
    m.def("read_off_records", &read_records<qx::read_off>, py::arg("mesh"), py::arg("file"));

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
           bool durable, const std::optional<Floats>& colors, const py::object& counts) {
            // ASCII checks the entries in a pass of its own
            return write_records(
                mesh, objects, fd, durable,
                [binary](const qx::MeshView& v, std::string& out, qx::Drain* drain) {
                    qx::write_ply(v, out, binary, drain);
                },
                colors, binary ? counts : py::none());
        },
        py::arg("mesh"), py::arg("objects"), py::arg("binary"),
        py::arg("fd").none(true) = py::none(), py::arg("durable") = false,
        py::arg("colors").none(true) = py::none(), py::arg("counts").none(true) = py::none());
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
    m.def("gltf_records", &gltf_records, py::arg("mesh"), py::arg("materials").none(true),
          py::arg("slots"));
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
    m.def("build_gltf", &build_gltf, py::arg("mesh"), py::arg("primitives"));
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
