// The whole Python surface of _quarvel_core, registered in the order in which
// Python sees it: Vector3 first, Vertex and Face next (their properties name
// Vector3), Mesh after them, and the generators (which return Mesh) last, so
// that every rendered signature names registered classes.
//
// Vertex, Face and the Vector3 objects read from them are handles, not raw
// pointers: a handle keeps the mesh's Python object and the record's position
// in its sequence, and resolves them at every use.  Appending never moves a
// record's position, so a handle keeps meaning the same record however the
// storage moved; a handle whose record is gone (after clear) raises
// ReferenceError instead of touching released storage.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "quarvel/bindings/mesh_of.h"
#include "quarvel/bindings/pybind_internals.h"
#include "quarvel/core/generators.h"
#include "quarvel/core/mesh.h"
#include "quarvel/core/printable_name.h"

namespace py = pybind11;
namespace qc = Quarvel::Core;
using qc::Mesh;
using qc::Vector3f;
using Quarvel::Bindings::refuse_if_exported;

namespace {

[[noreturn]] void refuse(const std::string& msg) {
    PyErr_SetString(PyExc_ReferenceError, msg.c_str());
    throw py::error_already_set();
}

// Where a record handle finds its records, and what it calls them.
template <typename Record>
struct Records;
template <>
struct Records<qc::Vertex> {
    static Mesh::VertexSequence& of(Mesh& mesh) { return mesh.vertices; }
    static constexpr const char* one = "vertex";
    static constexpr const char* many = "vertices";
};
template <>
struct Records<qc::Face> {
    static Mesh::FaceSequence& of(Mesh& mesh) { return mesh.faces; }
    static constexpr const char* one = "face";
    static constexpr const char* many = "faces";
};

// The mesh inside `owner`, a Mesh object, or null once the cycle collector
// has cleared the handle that keeps it.  Handles find their mesh through
// its Python object rather than keeping a pointer of their own: each vertex
// view is then small enough to fit a smaller allocation.
Mesh* mesh_in(const py::object& owner) {
    return owner ? Quarvel::Bindings::sole_value_in<Mesh>(owner.ptr()) : nullptr;
}

// Record `position` of the mesh in `owner`, as of the mesh's `generation`:
// once the mesh is cleared (or rebuilt), the records at that position are
// other records, and they are refused.
template <typename Record>
Record& record_at(const py::object& owner, int position, std::uint64_t generation) {
    using R = Records<Record>;
    Mesh* mesh = mesh_in(owner);
    if (!mesh) refuse(std::string(R::one) + " " + std::to_string(position) + " was released");
    auto& records = R::of(*mesh);
    if (static_cast<std::size_t>(position) >= records.size() || generation != mesh->generation)
        refuse(std::string(R::one) + " " + std::to_string(position) + " of mesh '" +
               qc::printable_name(mesh->name) + "' no longer exists (the mesh has " +
               std::to_string(records.size()) + " " + R::many + ")");
    return records[static_cast<std::size_t>(position)];
}

// A vertex or face of a mesh, by position.  `owner` is the mesh's Python
// object, and `generation` the mesh's generation when the handle was made.
template <typename Record>
struct RecordHandle {
    py::object owner;
    int position = 0;
    std::uint64_t generation = 0;

    RecordHandle() = default;
    RecordHandle(py::object o, int p, std::uint64_t g)
        : owner(std::move(o)), position(p), generation(g) {}

    Record& get() const { return record_at<Record>(owner, position, generation); }
};

using VertexHandle = RecordHandle<qc::Vertex>;
using FaceHandle = RecordHandle<qc::Face>;

enum class Field : unsigned char { own, position, normal, uv, face_normal };

// The Python Vector3: either a value of its own or a vector field of a
// vertex or face record, reached as its record's handle reaches it.
struct VectorHandle {
    Vector3f value;
    py::object owner;
    int position = 0;
    std::uint64_t generation = 0;
    Field field = Field::own;

    VectorHandle() = default;
    explicit VectorHandle(const Vector3f& v) : value(v) {}
    VectorHandle(const VertexHandle& v, Field f)
        : owner(v.owner), position(v.position), generation(v.generation), field(f) {}
    VectorHandle(const FaceHandle& face)
        : owner(face.owner),
          position(face.position),
          generation(face.generation),
          field(Field::face_normal) {}

    Vector3f& get() {
        if (field == Field::own) return value;
        if (field == Field::face_normal)
            return record_at<qc::Face>(owner, position, generation).normal;
        qc::Vertex& v = record_at<qc::Vertex>(owner, position, generation);
        return field == Field::position ? v.position : field == Field::normal ? v.normal : v.uv;
    }
    Vector3f read() const { return const_cast<VectorHandle*>(this)->get(); }
};

// Handles keep their mesh's Python object, which may keep the handle (a
// subclass of Mesh that stores a view in an attribute): the handle classes
// take part in cycle collection, so that such a cycle is freed.
// The handle is looked up by its own class: in a Python class with more
// than one bound base, the layout (and so the collector's traverse and
// clear) may come from this class while another base's value is first.
template <typename Handle>
Handle* handle_in(PyObject* self) {
    static const py::detail::type_info* const tinfo = py::detail::get_type_info(typeid(Handle));
    return tinfo ? Quarvel::Bindings::value_in<Handle>(self, tinfo) : nullptr;
}

// With `in_place`, the class also keeps its handles inside its objects (see
// wrap_in_place): a million vertex views are then a million allocations,
// not two million.
template <typename Handle, bool in_place>
py::custom_type_setup collectable() {
    return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
        PyTypeObject* type = &heap_type->ht_type;
        if (in_place) Quarvel::Bindings::make_room_in_place<Handle>(type);
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
            Py_VISIT(Py_TYPE(self));
            if (Handle* h = handle_in<Handle>(self)) Py_VISIT(h->owner.ptr());
            return 0;
        };
        type->tp_clear = [](PyObject* self) {
            if (Handle* h = handle_in<Handle>(self)) h->owner = py::object();
            return 0;
        };
    });
}

// What the `vertices` and `faces` properties return: converted straight into
// a Python list of handles, without an intermediate sequence.
struct VertexList {
    Mesh* mesh = nullptr;
};
struct FaceList {
    Mesh* mesh = nullptr;
};

}  // namespace

namespace pybind11::detail {

// None is refused for every class-typed parameter and for the instance of
// every method: a method called through its class with None must not reach
// native code with a null object.  So is an instance that holds no object,
// as `Mesh.__new__(Mesh)` makes one without running __init__.
template <typename T>
class refusing_none_caster : public type_caster_base<T> {
public:
    bool load(handle src, bool convert) {
        if (src.is_none()) return false;
        const type_info* tinfo = get_type_info(typeid(T));
        if (tinfo && PyType_IsSubtype(Py_TYPE(src.ptr()), tinfo->type)) {
            // Checked before loading: pybind11 would give an empty instance
            // uninitialised storage to work on.
            if (!Quarvel::Bindings::value_in<T>(src.ptr(), tinfo)) return false;
        }
        return type_caster_base<T>::load(src, convert);
    }
};

template <>
class type_caster<Mesh> : public refusing_none_caster<Mesh> {};
// Vertex and face handles live inside their Python objects, so every one
// that reaches Python is made here.
template <typename Handle>
class in_place_caster : public refusing_none_caster<Handle> {
public:
    static handle cast(Handle&& src, return_value_policy, handle) {
        return Quarvel::Bindings::wrap_in_place(get_type_info(typeid(Handle), true),
                                                std::move(src));
    }
};

template <>
class type_caster<VertexHandle> : public in_place_caster<VertexHandle> {};
template <>
class type_caster<FaceHandle> : public in_place_caster<FaceHandle> {};

// Vector3 results (arithmetic, and the views read from records) are entered
// into pybind11's instance table, which makes a repeated __init__ a no-op.
template <>
class type_caster<VectorHandle> : public refusing_none_caster<VectorHandle> {
public:
    using refusing_none_caster<VectorHandle>::cast;
    static handle cast(VectorHandle&& src, return_value_policy, handle) {
        return Quarvel::Bindings::wrap_registered(get_type_info(typeid(VectorHandle), true),
                                                  std::move(src));
    }
};

template <typename List, typename Handle>
struct handle_list_caster {
    PYBIND11_TYPE_CASTER(List, const_name("List[") + make_caster<Handle>::name + const_name("]"));

    bool load(handle, bool) { return false; }

    // `parent` is the mesh's Python object: the instance of the getter.
    static handle cast(const List& src, return_value_policy, handle parent) {
        const Mesh& mesh = *src.mesh;
        const std::size_t n =
            std::is_same<Handle, VertexHandle>::value ? mesh.vertices.size() : mesh.faces.size();
        const type_info* tinfo = get_type_info(typeid(Handle), /*throw_if_missing=*/true);
        list out(n);
        const object owner = reinterpret_borrow<object>(parent);
        // A million new tracked objects would set off young collections that
        // each walk the growing list: collect once afterwards, if at all.
        struct Pause {
            int was_enabled = PyGC_Disable();
            ~Pause() {
                if (was_enabled) PyGC_Enable();
            }
        } pause;
        for (std::size_t i = 0; i < n; ++i) {
            PyObject* item = Quarvel::Bindings::wrap_in_place(
                tinfo, Handle{owner, static_cast<int>(i), mesh.generation});
            PyList_SET_ITEM(out.ptr(), static_cast<ssize_t>(i), item);
        }
        return out.release();
    }
};

template <>
struct type_caster<VertexList> : handle_list_caster<VertexList, VertexHandle> {};
template <>
struct type_caster<FaceList> : handle_list_caster<FaceList, FaceHandle> {};

}  // namespace pybind11::detail

namespace {

std::string component_text(float v) {
    // "%f" of the widest float, -3.4028235e38, is 47 characters.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", static_cast<double>(v));
    return buf;
}

// A read-write property whose getter and setter render `self` like those of
// def_readwrite.
template <typename Class, typename Getter, typename Setter>
void field(Class& cls, const char* name, Getter&& get, Setter&& set) {
    py::cpp_function fget(std::forward<Getter>(get), py::is_method(cls));
    py::cpp_function fset(std::forward<Setter>(set), py::is_method(cls));
    cls.def_property(name, fget, fset, py::return_value_policy::reference_internal);
}

template <typename Class, typename Getter>
void readonly(Class& cls, const char* name, Getter&& get) {
    py::cpp_function fget(std::forward<Getter>(get), py::is_method(cls));
    cls.def_property_readonly(name, fget, py::return_value_policy::reference_internal);
}

// A mesh name is kept as UTF-8 text: bytes that are not would be stored and
// then fail every read of the name, so they are refused when given.
const std::string& utf8_name(const std::string& name) {
    PyObject* text =
        PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict");
    if (text != nullptr) {
        Py_DECREF(text);
        return name;
    }
    py::error_already_set decoding;
    Py_ssize_t start = 0;
    if (PyUnicodeDecodeError_GetStart(decoding.value().ptr(), &start) != 0)
        throw py::error_already_set();
    throw py::value_error("a mesh name must be UTF-8 text; byte " + std::to_string(start) + " of " +
                          std::string(py::repr(py::bytes(name))) + " is not");
}

template <Field F>
void vertex_vector(py::class_<VertexHandle, Quarvel::Bindings::InPlaceHolder<VertexHandle>>& cls,
                   const char* name) {
    field(
        cls, name,
        [](const VertexHandle& v) {
            v.get();  // a vertex that is gone raises here, not at first use
            return VectorHandle(v, F);
        },
        [](const VertexHandle& v, const VectorHandle& value) {
            const Vector3f copy = value.read();
            qc::Vertex& rec = v.get();
            (F == Field::position ? rec.position : F == Field::normal ? rec.normal : rec.uv) = copy;
        });
}

}  // namespace

PYBIND11_MODULE(_quarvel_core, m) {
    m.doc() = "Quarvel Core C++ Module";

    py::class_<VectorHandle> vector3(m, "Vector3", collectable<VectorHandle, false>());
    vector3.def(
        py::init([](float x, float y, float z) { return VectorHandle(Vector3f(x, y, z)); }));
    field(
        vector3, "x", [](VectorHandle& v) { return v.get().x; },
        [](VectorHandle& v, float value) { v.get().x = value; });
    field(
        vector3, "y", [](VectorHandle& v) { return v.get().y; },
        [](VectorHandle& v, float value) { v.get().y = value; });
    field(
        vector3, "z", [](VectorHandle& v) { return v.get().z; },
        [](VectorHandle& v, float value) { v.get().z = value; });
    vector3.def("length", [](VectorHandle& v) { return v.get().length(); });
    vector3.def("normalize", [](VectorHandle& v) { v.get().normalize(); });
    vector3.def("__add__", [](VectorHandle& a, const VectorHandle& b) {
        return VectorHandle(a.read() + b.read());
    });
    vector3.def("__sub__", [](VectorHandle& a, const VectorHandle& b) {
        return VectorHandle(a.read() - b.read());
    });
    vector3.def("__mul__", [](VectorHandle& a, float s) { return VectorHandle(a.read() * s); });
    vector3.def("__repr__", [](VectorHandle& a) {
        const Vector3f v = a.read();
        return "<Vector3 (" + component_text(v.x) + ", " + component_text(v.y) + ", " +
               component_text(v.z) + ")>";
    });

    using Quarvel::Bindings::InPlaceHolder;
    py::class_<VertexHandle, InPlaceHolder<VertexHandle>> vertex(m, "Vertex",
                                                                 collectable<VertexHandle, true>());
    vertex_vector<Field::position>(vertex, "position");
    vertex_vector<Field::normal>(vertex, "normal");
    vertex_vector<Field::uv>(vertex, "uv");
    field(
        vertex, "index", [](const VertexHandle& v) { return v.get().index; },
        [](const VertexHandle& v, int value) { v.get().index = value; });

    py::class_<FaceHandle, InPlaceHolder<FaceHandle>> face(m, "Face",
                                                           collectable<FaceHandle, true>());
    field(
        face, "indices", [](const FaceHandle& f) { return f.get().indices.to_vector(); },
        [](const FaceHandle& f, const std::vector<int>& value) {
            f.get().indices.assign(value.data(), value.size());
        });
    field(
        face, "normal",
        [](const FaceHandle& f) {
            f.get();
            return VectorHandle(f);
        },
        [](const FaceHandle& f, const VectorHandle& value) {
            const Vector3f copy = value.read();
            f.get().normal = copy;
        });

    py::class_<Mesh> mesh(m, "Mesh");
    mesh.def(py::init([](const std::string& name) { return new Mesh(utf8_name(name)); }));
    field(
        mesh, "name", [](const Mesh& self) -> const std::string& { return self.name; },
        [](Mesh& self, const std::string& name) { self.name = utf8_name(name); });
    mesh.def("add_vertex", [](Mesh& self, const VectorHandle& p) {
        if (self.vertices.size() == self.vertices.capacity()) refuse_if_exported(self);
        self.add_vertex(p.read());
    });
    mesh.def("add_face",
             [](Mesh& self, const std::vector<int>& indices) { self.add_face(indices); });
    mesh.def("calculate_normals", &Mesh::calculate_normals);
    mesh.def("clear", [](Mesh& self) {
        refuse_if_exported(self);
        self.clear();
    });
    mesh.def("translate", [](Mesh& self, const VectorHandle& v) { self.translate(v.read()); });
    mesh.def("scale", [](Mesh& self, const VectorHandle& v) { self.scale(v.read()); });
    mesh.def("rotate_x", &Mesh::rotate_x);
    mesh.def("rotate_y", &Mesh::rotate_y);
    mesh.def("rotate_z", &Mesh::rotate_z);
    mesh.def("extrude_face", [](Mesh& self, int face_index, float distance) {
        refuse_if_exported(self);
        self.extrude_face(face_index, distance);
    });
    mesh.def("scale_face", &Mesh::scale_face);
    mesh.def("translate_face", [](Mesh& self, int face_index, const VectorHandle& v) {
        self.translate_face(face_index, v.read());
    });
    mesh.def("join", [](Mesh& self, const Mesh& other, const VectorHandle& offset) {
        refuse_if_exported(self);
        self.join(other, offset.read());
    });
    mesh.def_property_readonly("vertex_count", &Mesh::vertex_count);
    mesh.def_property_readonly("face_count", &Mesh::face_count);
    readonly(mesh, "vertices", [](Mesh& self) { return VertexList{&self}; });
    readonly(mesh, "faces", [](Mesh& self) { return FaceList{&self}; });

    const auto owned = py::return_value_policy::take_ownership;
    m.def("create_cube", py::overload_cast<float>(&qc::create_cube), "Create a cube mesh",
          py::arg("size") = 1.0f, owned);
    m.def("create_sphere", py::overload_cast<float, int, int>(&qc::create_sphere),
          "Create a sphere mesh", py::arg("radius") = 1.0f, py::arg("segments") = 16,
          py::arg("rings") = 16, owned);
    m.def("create_cylinder", py::overload_cast<float, float, int>(&qc::create_cylinder),
          "Create a cylinder mesh", py::arg("radius") = 1.0f, py::arg("height") = 2.0f,
          py::arg("segments") = 16, owned);
    m.def("create_cone", py::overload_cast<float, float, int>(&qc::create_cone),
          "Create a cone mesh", py::arg("radius") = 1.0f, py::arg("height") = 2.0f,
          py::arg("segments") = 16, owned);
    m.def("create_torus", py::overload_cast<float, float, int, int>(&qc::create_torus),
          "Create a torus mesh", py::arg("main_radius") = 1.0f, py::arg("tube_radius") = 0.4f,
          py::arg("main_segments") = 32, py::arg("tube_segments") = 16, owned);
    m.def("create_plane", py::overload_cast<float, int>(&qc::create_plane), "Create a plane mesh",
          py::arg("size") = 2.0f, py::arg("subdivisions") = 1, owned);
}
