// Allocation failure at every allocation of every operation that allocates:
// a replaced operator new fails after a given number of allocations.  After
// each failure the mesh must hold what it held before (or, for join, whole
// vertices and only faces that name existing vertices), and nothing may leak.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "check.h"
#include "quarvel/core/buffer.h"
#include "quarvel/core/generators.h"
#include "quarvel/core/mesh.h"

namespace {
long budget = -1;  // allocations left before the next one fails; -1: no limit
long live = 0;     // allocations not yet released
long skip = -1;    // allocations before the one that alone fails; -1: none
}  // namespace

static void* checked_alloc(std::size_t n, std::size_t align) {
    if (budget == 0) throw std::bad_alloc();
    if (budget > 0) --budget;
    if (skip == 0) {
        skip = -1;
        throw std::bad_alloc();
    }
    if (skip > 0) --skip;
    void* p = align > alignof(std::max_align_t)
                  ? std::aligned_alloc(align, (n + align - 1) / align * align)
                  : std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    ++live;
    return p;
}
static void release(void* p) noexcept {
    if (p) {
        --live;
        std::free(p);
    }
}

void* operator new(std::size_t n) { return checked_alloc(n, 0); }
void* operator new[](std::size_t n) { return checked_alloc(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return checked_alloc(n, std::size_t(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return checked_alloc(n, std::size_t(a)); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

using namespace Quarvel::Core;

// Everything a mesh holds, for comparisons.
static std::string dump(const Mesh& m) {
    std::string s = m.name + "|";
    for (const Vertex& v : m.vertices) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "%a,%a,%a;%a,%a,%a;%a,%a,%a;%d|", v.position.x, v.position.y,
                      v.position.z, v.normal.x, v.normal.y, v.normal.z, v.uv.x, v.uv.y, v.uv.z,
                      v.index);
        s += buf;
    }
    for (const Face& f : m.faces) {
        for (int e : f.indices) s += std::to_string(e) + ",";
        char buf[64];
        std::snprintf(buf, sizeof buf, "%a,%a,%a|", f.normal.x, f.normal.y, f.normal.z);
        s += buf;
    }
    return s;
}

static bool entries_valid(const Mesh& m) {
    for (const Face& f : m.faces)
        for (int e : f.indices)
            if (e < 0 || e >= m.vertex_count()) return false;
    return true;
}

// A mesh whose sequences are full to capacity, with a hexagon and a quad.
static std::unique_ptr<Mesh> full_mesh() {
    auto m = std::make_unique<Mesh>("full");
    for (int i = 0; i < 8; ++i) m->add_vertex(Vector3f(float(i), float(i * i % 5), 1.0f));
    m->add_face(std::vector<int>{0, 1, 2, 3, 4, 5});
    m->add_face(std::vector<int>{4, 5, 6, 7});
    m->vertices.shrink_to_fit();
    m->faces.shrink_to_fit();
    m->calculate_normals();
    return m;
}

// Runs `op` with the k-th allocation failing, for k = 0, 1, ... until it
// succeeds; `check` sees the mesh before and after each failure.
static int inject(const char* name, const std::function<std::unique_ptr<Mesh>()>& make,
                  const std::function<void(Mesh&)>& op,
                  const std::function<void(const Mesh&, const std::string&)>& check) {
    int failed = 0;
    for (long k = 0;; ++k) {
        const long before = live;
        {
            auto mesh = make();
            const std::string was = dump(*mesh);
            budget = k;
            try {
                op(*mesh);
                budget = -1;
                break;
            } catch (const std::bad_alloc&) {
                budget = -1;
                ++failed;
                check(*mesh, was);
            }
        }
        if (live != before) {
            std::fprintf(stderr, "%s: %ld allocation(s) leaked after failure %ld\n", name,
                         live - before, k);
            ++failures;
        }
    }
    std::printf("%-18s failed and recovered at %d allocation(s)\n", name, failed);
    return failed;
}

static void unchanged(const Mesh& m, const std::string& was) { CHECK(dump(m) == was); }

int main() {
    auto none = [] { return std::unique_ptr<Mesh>(); };
    CHECK(inject(
              "add_vertex", full_mesh, [](Mesh& m) { m.add_vertex(Vector3f(1, 2, 3)); },
              unchanged) > 0);
    CHECK(inject(
              "add_face", full_mesh,
              [](Mesh& m) { m.add_face(std::vector<int>{0, 1, 2, 3, 4, 5, 6}); }, unchanged) > 0);
    CHECK(
        inject("extrude_face", full_mesh, [](Mesh& m) { m.extrude_face(0, 0.5f); }, unchanged) > 0);
    CHECK(inject(
              "self join", full_mesh, [](Mesh& m) { m.join(m, Vector3f(1, 0, 0)); },
              [](const Mesh& m, const std::string& was) {
                  // Nothing is rolled back, but vertices come whole and
                  // before any face that names them.
                  CHECK(m.vertex_count() == 8 || m.vertex_count() == 16);
                  CHECK(entries_valid(m));
                  if (m.vertex_count() == 8) CHECK(dump(m) == was);
              }) > 0);
    auto other = full_mesh();
    CHECK(inject(
              "join", full_mesh, [&](Mesh& m) { m.join(*other, Vector3f(0, 1, 0)); },
              [](const Mesh& m, const std::string&) { CHECK(entries_valid(m)); }) > 0);

    // Generators: either a whole mesh or bad_alloc with nothing leaked.
    const std::function<void(Mesh&)> gens[] = {
        [](Mesh&) { create_cube(1.0f); },          [](Mesh&) { create_plane(2.0f, 5); },
        [](Mesh&) { create_sphere(1.0f, 6, 5); },  [](Mesh&) { create_cylinder(1.0f, 2.0f, 7); },
        [](Mesh&) { create_cone(1.0f, 2.0f, 7); }, [](Mesh&) { create_torus(1.0f, 0.4f, 5, 4); },
    };
    const char* names[] = {"create_cube",     "create_plane", "create_sphere",
                           "create_cylinder", "create_cone",  "create_torus"};
    for (int g = 0; g < 6; ++g) {
        auto holder = [] { return std::make_unique<Mesh>("holder"); };
        CHECK(inject(names[g], holder, gens[g], unchanged) > 0);
    }

    // Large records are reserved with room to grow; when the room cannot be
    // had, the exact size is.
    {
        const std::size_t large = 300'000;  // 12 MB of vertex records
        Mesh::VertexSequence roomy, exact;
        reserve_with_room(roomy, large);
        CHECK(roomy.capacity() == 2 * large);
        skip = 0;  // the roomy reservation fails, alone
        try {
            reserve_with_room(exact, large);
            CHECK(exact.capacity() == large);
        } catch (const std::bad_alloc&) {
            std::fprintf(stderr, "the room to grow was not given up when it could not be had\n");
            ++failures;
        }
        skip = -1;
        const auto plane = create_plane(2.0f, 500, Style{true, true, true});
        CHECK(plane->vertices.capacity() == 2 * plane->vertices.size());
        CHECK(create_plane(2.0f, 500)->vertices.capacity() == 501 * 501);
    }

    // Operations that allocate nothing succeed with no allocation left.
    auto m = full_mesh();
    budget = 0;
    try {
        m->calculate_normals();
        m->rotate_y(0.5f);
        m->translate(Vector3f(1, 1, 1));
        m->scale(Vector3f(2, 2, 2));
        m->translate_face(0, Vector3f(0, 0, 1));
        m->scale_face(1, 0.5f);
        m->clear();
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "an operation that should not allocate did\n");
        ++failures;
    }
    budget = -1;
    (void)none;

    if (failures) {
        std::fprintf(stderr, "%d check(s) failed\n", failures);
        return EXIT_FAILURE;
    }
    std::puts("fault tests passed");
    return EXIT_SUCCESS;
}
