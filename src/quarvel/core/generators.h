#pragma once

#include <memory>

#include "quarvel/core/mesh.h"

namespace Quarvel::Core {

// Each generator returns a new mesh centred at the origin, y up, with its
// normals computed.  Counts that would put the vertex total past the 32-bit
// index range throw std::length_error before anything is allocated; a total
// that fits but not into memory throws std::bad_alloc.

// Axis-aligned cube of edge `size`: 8 corners, 6 quads.
std::unique_ptr<Mesh> create_cube(float size = 1.0f);

// Sphere of `segments` steps around y and `rings` steps from pole to pole;
// poles and the seam are repeated, not shared.
std::unique_ptr<Mesh> create_sphere(float radius = 1.0f, int segments = 16, int rings = 16);

// Capped cylinder of full height `height` around the y axis.
std::unique_ptr<Mesh> create_cylinder(float radius = 1.0f, float height = 2.0f, int segments = 16);

// Cone with its base at y = -height/2 and its apex at y = height/2.
std::unique_ptr<Mesh> create_cone(float radius = 1.0f, float height = 2.0f, int segments = 16);

// Ring torus in the xz plane; the last ring and the last tube step repeat the
// first ones.
std::unique_ptr<Mesh> create_torus(float main_radius = 1.0f, float tube_radius = 0.4f,
                                   int main_segments = 32, int tube_segments = 16);

// Square grid of `subdivisions` x `subdivisions` quads in the plane y = 0.
std::unique_ptr<Mesh> create_plane(float size = 2.0f, int subdivisions = 1);

// How a generator lays out its faces and texture coordinates.  The default
// is the layout of the functions above; `outward` winds every face
// counter-clockwise seen from outside (the plane faces +y) and turns each
// corner list so that its first three corners lie apart whenever three do,
// so that no face normal comes out zero at a pole; `uvs` gives the plane,
// sphere, cylinder, cone and torus their parametric texture coordinates
// (u around, v along; the cube has none).  Positions and face order are the
// same in every style.  With `room`, a large mesh is made with room to grow
// (see room_for).
struct Style {
    bool outward = false;
    bool uvs = false;
    bool room = false;
};

std::unique_ptr<Mesh> create_cube(float size, Style style);
std::unique_ptr<Mesh> create_sphere(float radius, int segments, int rings, Style style);
std::unique_ptr<Mesh> create_cylinder(float radius, float height, int segments, Style style);
std::unique_ptr<Mesh> create_cone(float radius, float height, int segments, Style style);
std::unique_ptr<Mesh> create_torus(float main_radius, float tube_radius, int main_segments,
                                   int tube_segments, Style style);
std::unique_ptr<Mesh> create_plane(float size, int subdivisions, Style style);

}  // namespace Quarvel::Core
