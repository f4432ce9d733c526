#include "quarvel/core/measures.h"

#include <cmath>
#include <limits>

#include "quarvel/core/side_by_side.h"

namespace Quarvel::Core {

namespace {

// Calls visit(f) for every face, on two threads for a large mesh: the two
// halves write rows of their own.
template <typename Visit>
void each_face(const Mesh& mesh, Visit&& visit) {
    const std::size_t n = mesh.faces.size();
    const std::size_t half = n / 2;
    side_by_side(
        [&] {
            for (std::size_t f = 0; f < half; ++f) visit(f);
        },
        [&] {
            for (std::size_t f = half; f < n; ++f) visit(f);
        },
        static_cast<std::int64_t>(n) >= parallel_threshold);
}

// Twice the area vector, relative to the first corner so that a face far
// from the origin keeps its precision.
inline void newell(const Vertex* vs, const IndexList& corners, double* n) {
    n[0] = n[1] = n[2] = 0.0;
    const std::size_t size = corners.size();
    if (size < 3) return;
    const Vector3f& o = vs[corners[0]].position;
    double ax = 0, ay = 0, az = 0;
    for (std::size_t k = 1; k <= size; ++k) {
        double bx = 0, by = 0, bz = 0;
        if (k < size) {
            const Vector3f& p = vs[corners[k]].position;
            bx = double(p.x) - o.x;
            by = double(p.y) - o.y;
            bz = double(p.z) - o.z;
        }
        n[0] += ay * bz - az * by;
        n[1] += az * bx - ax * bz;
        n[2] += ax * by - ay * bx;
        ax = bx;
        ay = by;
        az = bz;
    }
}

inline void normalise(double* n) {
    const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (length > 0) {
        n[0] /= length;
        n[1] /= length;
        n[2] /= length;
    } else {
        n[0] = n[1] = n[2] = 0.0;
    }
}

}  // namespace

void face_sizes(const Mesh& mesh, std::int64_t* out) {
    for (std::size_t f = 0; f < mesh.faces.size(); ++f)
        out[f] = static_cast<std::int64_t>(mesh.faces[f].indices.size());
}

void face_centroids(const Mesh& mesh, double* out) {
    const Vertex* vs = mesh.vertices.data();
    each_face(mesh, [&](std::size_t f) {
        const IndexList& list = mesh.faces[f].indices;
        double* c = out + 3 * f;
        if (list.empty()) {
            c[0] = c[1] = c[2] = std::numeric_limits<double>::quiet_NaN();
            return;
        }
        double x = 0, y = 0, z = 0;
        for (int e : list) {
            x += vs[e].position.x;
            y += vs[e].position.y;
            z += vs[e].position.z;
        }
        const double inv = 1.0 / static_cast<double>(list.size());
        c[0] = x * inv;
        c[1] = y * inv;
        c[2] = z * inv;
    });
}

void face_area_vectors(const Mesh& mesh, double* out, bool unit) {
    const Vertex* vs = mesh.vertices.data();
    each_face(mesh, [&](std::size_t f) {
        newell(vs, mesh.faces[f].indices, out + 3 * f);
        if (unit) normalise(out + 3 * f);
    });
}

void face_areas(const Mesh& mesh, double* out) {
    const Vertex* vs = mesh.vertices.data();
    each_face(mesh, [&](std::size_t f) {
        double n[3];
        newell(vs, mesh.faces[f].indices, n);
        out[f] = 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    });
}

namespace {

// The sum of term(f) over every face, the two halves on two threads for a
// large mesh, added in a fixed order so that the result does not depend on
// whether a thread was had.
template <typename Term>
double sum_faces(const Mesh& mesh, Term&& term) {
    const std::size_t n = mesh.faces.size();
    const std::size_t half = n / 2;
    double low = 0.0, high = 0.0;
    side_by_side(
        [&] {
            for (std::size_t f = 0; f < half; ++f) low += term(f);
        },
        [&] {
            for (std::size_t f = half; f < n; ++f) high += term(f);
        },
        static_cast<std::int64_t>(n) >= parallel_threshold);
    return low + high;
}

}  // namespace

double surface_area(const Mesh& mesh) {
    const Vertex* vs = mesh.vertices.data();
    return 0.5 * sum_faces(mesh, [&](std::size_t f) {
               double n[3];
               newell(vs, mesh.faces[f].indices, n);
               return std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
           });
}

double signed_volume(const Mesh& mesh) {
    const Vertex* vs = mesh.vertices.data();
    return sum_faces(mesh,
                     [&](std::size_t f) {
                         const IndexList& list = mesh.faces[f].indices;
                         const std::size_t size = list.size();
                         if (size < 3) return 0.0;
                         const Vector3f& a = vs[list[0]].position;
                         double sum = 0.0;
                         for (std::size_t k = 1; k + 1 < size; ++k) {
                             const Vector3f& b = vs[list[k]].position;
                             const Vector3f& c = vs[list[k + 1]].position;
                             const double cx = double(b.y) * c.z - double(b.z) * c.y;
                             const double cy = double(b.z) * c.x - double(b.x) * c.z;
                             const double cz = double(b.x) * c.y - double(b.y) * c.x;
                             sum += a.x * cx + a.y * cy + a.z * cz;
                         }
                         return sum;
                     }) /
           6.0;
}

void faces_facing(const Mesh& mesh, const double* direction, double cosine, std::uint8_t* out) {
    const Vertex* vs = mesh.vertices.data();
    const double dx = direction[0], dy = direction[1], dz = direction[2];
    each_face(mesh, [vs, &mesh, dx, dy, dz, cosine, out](std::size_t f) {
        double n[3];
        newell(vs, mesh.faces[f].indices, n);
        const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        const double along = n[0] * dx + n[1] * dy + n[2] * dz;
        // a face without area has the zero normal, which makes 0 with every direction
        out[f] = length > 0 ? along >= cosine * length : cosine <= 0.0;
    });
}

}  // namespace Quarvel::Core
