// Native tests of what Python cannot reach: the core used from C++ without
// an interpreter, and the owning semantics of the inline index lists.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

#include "check.h"
#include "quarvel/core/generators.h"
#include "quarvel/core/mesh.h"

using namespace Quarvel::Core;

// Exercises the index lists on their own, then a thousand of them inside a growing mesh, then the
// shape generators and the mesh operations built on them. Each test makes its own objects, so
// their order is free. They share the failures counter, which CHECK raises and main reads after
// the last test to choose the exit status.
static void index_list_owns_its_entries() {
    IndexList small{1, 2, 3};
    IndexList big(std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8});
    IndexList copy = big;
    copy[0] = 42;
    CHECK(big[0] == 0 && copy[0] == 42 && copy.size() == 9);

    IndexList moved = std::move(big);
    CHECK(moved.size() == 9 && moved[8] == 8);
    CHECK(big.empty());  // a moved-from list is empty, and still usable
    big.push_back(5);
    CHECK(big.size() == 1 && big[0] == 5);

    small = moved;  // inline list takes a heap-sized copy
    CHECK(small == moved);
    moved = IndexList{7};  // heap list back to inline
    CHECK(moved.size() == 1 && moved[0] == 7);
    // Self-move must keep the nine entries; a move that dropped its own storage before taking the
    // source's would lose them.
    small = std::move(small);
    CHECK(small.size() == 9);

    for (int i = 0; i < 100; ++i) moved.push_back(i);
    CHECK(moved.size() == 101 && moved[100] == 99);
}

static void faces_survive_sequence_growth() {
    Mesh mesh("grow");
    for (int i = 0; i < 1000; ++i) {
        mesh.add_vertex(Vector3f(float(i), 0, 0));
        // Lengths cycle through 0 to 8, so lists of several sizes have to survive the growth.
        std::vector<int> list(std::size_t(i % 9), i);
        mesh.add_face(list);
    }
    for (int i = 0; i < 1000; ++i) {
        const IndexList& list = mesh.faces[std::size_t(i)].indices;
        CHECK(list.size() == std::size_t(i % 9));
        for (int e : list) CHECK(e == i);
    }
}

static void core_works_without_python() {
    auto cube = create_cube(2.0f);
    cube->extrude_face(1, 1.0f);
    // Extruding one quad adds 4 vertices and 4 side faces to the cube's 8 and 6.
    CHECK(cube->vertex_count() == 12 && cube->face_count() == 10);
    CHECK(cube->vertices[8].position.z == 2.0f);
    // The source is the mesh being grown, so the join must read no more than the 12 vertices and
    // 10 faces present at its start.
    cube->join(*cube, Vector3f(5, 0, 0));
    CHECK(cube->vertex_count() == 24 && cube->face_count() == 20);
    CHECK(cube->faces[10].indices[0] == cube->faces[0].indices[0] + 12);

    cube->add_face(std::vector<int>{0, 99});
    bool refused = false;
    try {
        cube->calculate_normals();
    } catch (const std::out_of_range&) {
        refused = true;
    }
    CHECK(refused);

    bool too_big = false;
    try {
        create_sphere(1.0f, 70000, 70000);
    } catch (const std::length_error&) {
        too_big = true;
    }
    CHECK(too_big);
}

int main() {
    index_list_owns_its_entries();
    faces_survive_sequence_growth();
    core_works_without_python();
    if (failures) {
        std::fprintf(stderr, "%d check(s) failed\n", failures);
        return EXIT_FAILURE;
    }
    std::puts("core tests passed");
    return EXIT_SUCCESS;
}
