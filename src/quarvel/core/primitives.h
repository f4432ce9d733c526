#pragma once
// The package's primitives, as a modeller takes them from Blender: every
// face wound counter-clockwise seen from outside, texture coordinates on
// every shape (a unit square on each face of the box), poles and apexes
// closed by triangle fans with one record per fan triangle (for its uv),
// hard edges where faces meet at an angle (the box's edges, the rims of the
// caps), and seams repeated at exactly the same position.  By the shadow
// index each is one closed surface (the plane one open sheet), without a
// face of zero area.  Normals are smooth over each smooth part.  Large
// shapes keep room to grow.
//
// Counts below the smallest that makes the shape (3 segments around, 2
// rings from pole to pole, 1 subdivision) throw std::invalid_argument;
// counts whose records would pass the 32-bit index range throw
// std::length_error, both before anything is allocated.  `shadow`, when
// given, receives the shape's shadow index.

#include <cstdint>
#include <memory>
#include <vector>

#include "quarvel/core/mesh.h"

namespace Quarvel::Core {

// A box of edges sx, sy, sz: 6 quads (-z, +z, -x, +x, -y, +y), 4 records each.
std::unique_ptr<Mesh> make_box(float sx, float sy, float sz,
                               std::vector<std::int32_t>* shadow = nullptr);

// A square grid of `subdivisions` x `subdivisions` quads in y = 0, facing +y.
std::unique_ptr<Mesh> make_plane(float size, int subdivisions,
                                 std::vector<std::int32_t>* shadow = nullptr);

// A sphere of `segments` steps around y and `rings` from pole to pole: a
// fan at each pole, quads between.
std::unique_ptr<Mesh> make_sphere(float radius, int segments, int rings,
                                  std::vector<std::int32_t>* shadow = nullptr);

// A cylinder around y with fan caps: per segment a side quad, a bottom and a
// top triangle.
std::unique_ptr<Mesh> make_cylinder(float radius, float height, int segments,
                                    std::vector<std::int32_t>* shadow = nullptr);

// A cone with its base at y = -height/2 and its apex at y = height/2: per
// segment a side triangle and a base triangle.
std::unique_ptr<Mesh> make_cone(float radius, float height, int segments,
                                std::vector<std::int32_t>* shadow = nullptr);

// A ring torus in the xz plane.
std::unique_ptr<Mesh> make_torus(float main_radius, float tube_radius, int main_segments,
                                 int tube_segments, std::vector<std::int32_t>* shadow = nullptr);

}  // namespace Quarvel::Core
