#include "quarvel/core/shaping.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "quarvel/core/measures.h"
#include "quarvel/core/winding.h"

namespace Quarvel::Core {

namespace {

using Vector3d = Math::Vector3<double>;

inline Vector3d widen(const Vector3f& v) { return {v.x, v.y, v.z}; }
inline Vector3f narrow(const Vector3d& v) {
    return {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
}
inline double dot(const Vector3d& a, const Vector3d& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
inline Vector3d cross(const Vector3d& a, const Vector3d& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

void check_total(std::int64_t current, std::int64_t extra, const char* what) {
    if (current + extra > Mesh::max_count)
        throw std::length_error(std::string("the mesh would have ") +
                                std::to_string(current + extra) + " " + what +
                                ", more than the limit of " + std::to_string(Mesh::max_count));
}

}  // namespace

MirrorResult mirror(Mesh& mesh, const double* origin, const double* normal, double merge_distance,
                    SurfaceCache* cache) {
    MirrorResult result;
    const std::size_t n0 = mesh.vertices.size(), f0 = mesh.faces.size();
    const Vector3d o(origin[0], origin[1], origin[2]), n(normal[0], normal[1], normal[2]);
    std::vector<double> side(n0);
    std::int64_t fresh = 0;
    for (std::size_t r = 0; r < n0; ++r) {
        side[r] = dot(widen(mesh.vertices[r].position) - o, n);
        if (!(std::abs(side[r]) <= merge_distance)) ++fresh;
    }
    check_total(static_cast<std::int64_t>(n0), fresh, "vertices");
    check_total(static_cast<std::int64_t>(f0), static_cast<std::int64_t>(f0), "faces");
    mesh.vertices.reserve(n0 + static_cast<std::size_t>(fresh));
    result.records.reserve(static_cast<std::size_t>(fresh));
    result.records_from.reserve(static_cast<std::size_t>(fresh));
    std::vector<std::int32_t> image(n0);
    std::vector<std::uint8_t> on(n0);
    for (std::size_t r = 0; r < n0; ++r) {
        const double s = side[r];
        if (std::abs(s) <= merge_distance) {
            on[r] = 1;
            image[r] = static_cast<std::int32_t>(r);
            if (s != 0)
                mesh.vertices[r].position = narrow(widen(mesh.vertices[r].position) - n * s);
            continue;
        }
        Vertex v = mesh.vertices[r];
        v.position = narrow(widen(v.position) - n * (2 * s));
        const Vector3d nv = widen(v.normal);
        v.normal = narrow(nv - n * (2 * dot(nv, n)));
        image[r] = mesh.append_vertex(v).index;
        result.records.push_back(image[r]);
        result.records_from.push_back(static_cast<std::int32_t>(r));
    }
    mesh.faces.reserve(2 * f0);
    for (std::size_t f = 0; f < f0; ++f) {
        const IndexList& list = mesh.faces[f].indices;
        if (std::all_of(list.begin(), list.end(), [&](int e) { return on[e] != 0; })) continue;
        IndexList turned(list);
        for (auto& e : turned) e = image[e];
        turn_over(turned, mesh.vertices.data());
        result.faces.push_back(static_cast<std::int32_t>(mesh.faces.size()));
        result.faces_from.push_back(static_cast<std::int32_t>(f));
        mesh.faces.emplace_back().indices = std::move(turned);
    }
    std::vector<std::int32_t> shadow = shadow_index(mesh);
    recompute_normals(mesh, shadow);
    if (cache) {
        cache->shadow = std::move(shadow);
        cache->checksum = position_checksum(mesh);
        cache->valid = true;
    }
    return result;
}

Mesh spin(const float* points, std::size_t count, const double* origin, const double* axis,
          double angle, int steps, double screw, bool closed_profile,
          std::vector<std::int32_t>* shadow_out) {
    Mesh mesh("Spin");
    if (steps < 1) throw std::invalid_argument("steps must be at least 1");
    const std::size_t cols = count + (closed_profile && count > 0 ? 1 : 0);
    const auto rows = static_cast<std::size_t>(steps) + 1;
    check_total(0, static_cast<std::int64_t>(rows * cols), "vertices");
    check_total(0, static_cast<std::int64_t>(steps) * static_cast<std::int64_t>(cols), "faces");
    const Vector3d o(origin[0], origin[1], origin[2]), a(axis[0], axis[1], axis[2]);
    const double two_pi = 2 * std::acos(-1.0);
    const bool whole = std::abs(angle) >= two_pi * (1 - 1e-9) && screw == 0;

    // Each point as its height along the axis and its offset from it.
    std::vector<Vector3d> radial(cols);
    std::vector<double> height(cols);
    std::vector<std::uint8_t> on_axis(cols);
    double size = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Vector3d p = Vector3d(points[3 * i], points[3 * i + 1], points[3 * i + 2]) - o;
        height[i] = dot(p, a);
        radial[i] = p - a * height[i];
        size = std::max(size, p.length());
    }
    for (std::size_t i = 0; i < count; ++i) on_axis[i] = radial[i].length() <= 1e-6 * size;
    if (cols > count) {
        radial[count] = radial[0];
        height[count] = height[0];
        on_axis[count] = on_axis[0];
    }

    mesh.vertices.reserve(rows * cols);
    for (std::size_t j = 0; j < rows; ++j) {
        const double t = static_cast<double>(j) / steps;
        const double th = angle * t, c = std::cos(th), s = std::sin(th);
        for (std::size_t i = 0; i < cols; ++i) {
            Vertex v;
            if (j + 1 == rows && whole) {
                v.position = mesh.vertices[i].position;  // the first row, exactly
            } else if (i == count) {
                v.position = mesh.vertices[j * cols].position;  // the row's first point
            } else if (on_axis[i]) {
                v.position = narrow(o + a * (height[i] + screw * t));
            } else {
                const Vector3d r = radial[i];
                const Vector3d turned = r * c + cross(a, r) * s;  // r is perpendicular to a
                v.position = narrow(o + a * (height[i] + screw * t) + turned);
            }
            v.uv = Vector3f(static_cast<float>(t),
                            cols > 1 ? static_cast<float>(i) / static_cast<float>(cols - 1) : 0.0f,
                            0.0f);
            mesh.append_vertex(v);
        }
    }
    const auto at = [&](std::size_t j, std::size_t i) { return static_cast<int>(j * cols + i); };
    mesh.faces.reserve(static_cast<std::size_t>(steps) * (cols > 0 ? cols - 1 : 0));
    for (std::size_t j = 0; j + 1 < rows; ++j) {
        for (std::size_t i = 0; i + 1 < cols; ++i) {
            if (on_axis[i] && on_axis[i + 1]) continue;
            if (on_axis[i]) {
                const int tri[3] = {at(j, i), at(j + 1, i + 1), at(j, i + 1)};
                mesh.faces.emplace_back().indices.assign(tri, 3);
            } else if (on_axis[i + 1]) {
                const int tri[3] = {at(j, i), at(j + 1, i), at(j + 1, i + 1)};
                mesh.faces.emplace_back().indices.assign(tri, 3);
            } else {
                const int quad[4] = {at(j, i), at(j + 1, i), at(j + 1, i + 1), at(j, i + 1)};
                mesh.faces.emplace_back().indices.assign(quad, 4);
            }
        }
    }
    std::vector<std::int32_t> shadow = shadow_index(mesh);
    const bool ends_closed = closed_profile || (count > 1 && on_axis[0] && on_axis[count - 1]);
    if (whole && ends_closed && signed_volume(mesh) < 0) {
        for (Face& f : mesh.faces) turn_over(f.indices, mesh.vertices.data());
    }
    recompute_normals(mesh, shadow);
    if (shadow_out) *shadow_out = std::move(shadow);
    return mesh;
}

}  // namespace Quarvel::Core
