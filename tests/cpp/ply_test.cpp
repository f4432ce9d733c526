// Native tests of the PLY reader and writer: exact round trips in both
// encodings, hand-written files of the kinds other programs write, malformed
// files that must be refused at the right place, and random damage to valid
// files, which must give a FileError or a consistent mesh, never a crash.
#include "quarvel/core/exchange/ply.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "quarvel/core/exchange/text.h"

using namespace Quarvel::Exchange;

namespace {

// Binary file contents, written in either byte order.
struct Bytes {
    // Holds the bytes appended so far. Nothing checks them against a header, so the order and
    // widths of the put calls must match the properties that the case declares.
    std::string s;
    // Looked at by each put as it runs, so it must be set before the first one. Bytes already
    // appended are not swapped afterwards.
    bool big = false;

    // Appends the sizeof(T) bytes of v, so the argument's type decides its width in the file: 0.5
    // takes eight bytes, 1.0f four and a plain 5 the size of an int. That is why callers cast
    // their counts and entries.
    template <typename T>
    Bytes& put(T v) {
        char b[sizeof(T)];
        std::memcpy(b, &v, sizeof v);
        // The reversal gives big-endian output on a little-endian host, which is the byte order
        // these tests assume.
        if (big) std::reverse(b, b + sizeof b);
        s.append(b, sizeof b);
        return *this;
    }
    // Writes the first value with the overload above and recurses on the rest until one value is
    // left, which again goes to that overload. Each argument keeps its own type, so one call can
    // write a record of mixed widths.
    template <typename T, typename... More>
    Bytes& put(T v, More... more) {
        put(v);
        return put(more...);
    }
};

std::string head(const char* format, const std::string& lines) {
    return std::string("ply\nformat ") + format + " 1.0\n" + lines + "end_header\n";
}

MeshData read(const std::string& s) { return read_ply(s.data(), s.size()); }

// The message of the FileError that reading s gives, or "" when it reads.
std::string error_of(const std::string& s) {
    // Only FileError is caught. Another exception leaves the function and ends the test program,
    // so a reader that fails in some other way cannot pass for one that refuses a file properly.
    try {
        read(s);
    } catch (const FileError& e) {
        return e.what();
    }
    return "";
}

// The view points into m's vectors, so m must outlive it and must not grow while it is in use. The
// callers here build it inside the write_ply call itself.
MeshView view_of(const MeshData& m) {
    MeshView v;
    v.positions = m.positions.data();
    // An absent attribute is passed as a null pointer, because data() of an empty vector need not
    // be null.
    v.normals = m.normals.empty() ? nullptr : m.normals.data();
    v.uvs = m.uvs.empty() ? nullptr : m.uvs.data();
    v.vertex_count = m.vertex_count();
    v.indices = m.indices.data();
    v.offsets = m.offsets.data();
    v.face_count = m.face_count();
    v.objects = m.objects;
    return v;
}

// Bit for bit, except that any NaN equals any NaN (ASCII keeps no payload).
bool same(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // NaN needs its own test before the byte comparison, as two NaNs may differ in sign or
        // payload.
        if (std::isnan(a[i]) && std::isnan(b[i])) continue;
        // Comparing bytes instead of using == tells -0.0 from 0.0, so a sign lost in a round trip
        // shows up as a difference.
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return false;
    }
    return true;
}

// Faces as lists, for comparing with what a test expects.
std::vector<std::vector<int>> faces_of(const MeshData& m) {
    std::vector<std::vector<int>> f;
    // offsets holds one more entry than there are faces: {0, 4, 8} gives two faces of four
    // corners. Writing the test as i + 1 < size also copes with an empty vector, where size() - 1
    // would wrap round.
    for (std::size_t i = 0; i + 1 < m.offsets.size(); ++i)
        f.emplace_back(m.indices.begin() + m.offsets[i], m.indices.begin() + m.offsets[i + 1]);
    return f;
}

bool starts_with(const std::string& s, const std::string& prefix) {
    // compare cuts the range to the length of s, so a string shorter than the prefix compares
    // unequal instead of being read past its end.
    return s.compare(0, prefix.size(), prefix) == 0;
}

// A mesh with every kind of value the writer must keep exactly.
MeshData full_mesh() {
    MeshData m;
    // The values include both zeros, a fraction that needs nine digits in decimal, and the
    // smallest denormal. 16777217.0f is 2^24 + 1, which a float cannot hold, so the array really
    // has 16777216 there.
    const float specials[] = {0.0f,
                              -0.0f,
                              1.0f / 3.0f,
                              -2.5e-7f,
                              std::numeric_limits<float>::denorm_min(),
                              std::numeric_limits<float>::max(),
                              -std::numeric_limits<float>::min(),
                              16777217.0f,
                              0.1f};
    // 400 vertices leave room for a 300-gon without a repeated corner, and they give vertex
    // numbers that do not fit in a byte.
    const std::size_t n = 400;
    for (std::size_t i = 0; i < n; ++i) {
        // The factor i + 1 makes further values from the nine. Index 5, the largest float, is
        // first reached at i = 3, so its products all overflow to infinity and the positions test
        // infinities too. The normals below keep the unscaled values.
        for (int c = 0; c < 3; ++c) m.positions.push_back(specials[(i + c) % 9] * float(i + 1));
        // Vertex 7 gets a normal of three NaNs, which is the case that same() makes its exception
        // for.
        for (int c = 0; c < 3; ++c)
            m.normals.push_back(i == 7 ? std::numeric_limits<float>::quiet_NaN()
                                       : specials[(i * 3 + c) % 9]);
        m.uvs.push_back(float(i) / 7.0f);
        // At i = 0 this is -0.0, so the texture coordinates have a negative zero as well.
        m.uvs.push_back(-float(i) / 11.0f);
    }
    // Triangles to 300-gons, and faces too small to write.
    for (int corners : {3, 4, 5, 1, 255, 3, 256, 0, 300, 4, 2}) {
        // 7 and 400 have no common factor, so the corners of a face are all different: a triangle
        // gets 3, 10, 17. Among the sizes, 255 is the largest count that fits in a byte and 256
        // the first that does not.
        for (int k = 0; k < corners; ++k) m.indices.push_back((k * 7 + corners) % int(n));
        // Only the end of each face is pushed, so m.offsets must already start with the 0 of the
        // first face. The face with no corners pushes the same offset twice.
        m.offsets.push_back(std::int64_t(m.indices.size()));
    }
    // Quotes, a # and bytes outside ASCII must come back unchanged, as the round trip compares
    // this name too.
    m.objects.push_back({"Sphère \"one\" #1", 0, 0});
    return m;
}

// The mesh that reading back what was written from `m` must give.
MeshData without_small_faces(const MeshData& m) {
    // Starts from a full copy, so positions, normals and texture coordinates stay as they are, and
    // only the two face arrays are built anew.
    MeshData r = m;
    r.indices.clear();
    r.offsets = {0};
    for (const std::vector<int>& f : faces_of(m)) {
        // Of the eleven faces of full_mesh, those with 1, 0 and 2 corners go, which leaves eight.
        if (f.size() < 3) continue;
        r.indices.insert(r.indices.end(), f.begin(), f.end());
        r.offsets.push_back(std::int64_t(r.indices.size()));
    }
    return r;
}

void round_trips_are_exact() {
    MeshData points;
    // Two vertices and no faces, normals or texture coordinates: a point cloud must survive as it
    // is. The default mesh below does the same for a file with nothing in it.
    points.positions = {1, 2, 3, -4, 5.5f, 1e-30f};
    MeshData empty;
    MeshData quads;
    for (int i = 0; i < 9; ++i) quads.positions.insert(quads.positions.end(), {float(i), 0, 1});
    // Two quads that share the edge from 1 to 4, in a grid of nine vertices of which 6, 7 and 8
    // belong to no face. Unused vertices must be kept.
    quads.indices = {0, 1, 4, 3, 1, 2, 5, 4};
    quads.offsets = {0, 4, 8};
    quads.objects = {{"first", 0, 0}, {"second", 1, 0}};
    // full_mesh must stay first, since the check for the wide count type below knows it by its
    // address.
    const MeshData meshes[] = {full_mesh(), points, empty, quads};

    for (const MeshData& m : meshes) {
        const MeshData want = without_small_faces(m);
        for (bool binary : {true, false}) {
            // Text already in the string must still be there afterwards, because write_ply
            // appends. The read below therefore starts four bytes in.
            std::string out = "kept";
            write_ply(view_of(m), out, binary);
            CHECK(starts_with(out, "keptply\n"));
            const MeshData r = read_ply(out.data() + 4, out.size() - 4);
            CHECK(same(r.positions, want.positions));
            CHECK(same(r.normals, want.normals));
            CHECK(same(r.uvs, want.uvs));
            CHECK(r.indices == want.indices);
            CHECK(r.offsets == want.offsets);
            // The writer has already left out the small faces, so the reader finds none to skip,
            // even for full_mesh.
            CHECK(r.skipped_faces == 0);
            // At most one name is kept, the first: the mesh with the two objects "first" and
            // "second" comes back with one object called "first".
            CHECK(r.objects.size() == std::min<std::size_t>(m.objects.size(), 1));
            if (!m.objects.empty() && !r.objects.empty())
                CHECK(r.objects[0].name == m.objects[0].name);
            // Only lists too long for a byte need the wide count type.
            const bool wide = &m == &meshes[0];
            CHECK((out.find("property list uint int vertex_indices\n") != std::string::npos) ==
                  wide);
        }
    }

    // Names keep every byte a header line can hold.
    MeshData named = quads;
    // The bytes \r, \n, \t, \x01 and \x7f each become one underscore, so a name can neither end
    // its comment line early nor begin another header line. The two bytes of the é and the space
    // at the end stay.
    named.objects = {{std::string("a\r\nb\tc\x01 d\x7f\xc3\xa9 "), 0, 0}};
    std::string out;
    write_ply(view_of(named), out, false);
    CHECK(out.find("comment name a__b_c_ d_\xc3\xa9 \n") != std::string::npos);
    // at(0) throws if no object was read, which ends the program instead of reading past the end
    // of an empty vector.
    CHECK(read(out).objects.at(0).name == "a__b_c_ d_\xc3\xa9 ");
}

// One file and the mesh it must give. Cases fill the fields by position, so the order of the
// members matters, and a case that leaves out the last ones expects their defaults: no normals, no
// texture coordinates, no name and no skipped faces.
struct ReadCase {
    const char* what;
    std::string file;
    std::vector<float> positions;
    std::vector<std::vector<int>> faces;
    std::vector<float> normals = {};
    std::vector<float> uvs = {};
    // An empty name means that the mesh must have no objects at all, not one object with an empty
    // name.
    std::string name = "";
    std::size_t skipped = 0;
};

void reads_what_other_programs_write() {
    Bytes big_double;
    big_double.big = true;
    // Plain literals such as 0.5 are doubles, so these nine values are three vertices of 24 bytes
    // each.
    big_double.put(0.5, 1.0, -2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0);
    // The count is four bytes wide and the entries two, as the header's "list int ushort" says. A
    // reader that took one width for both would lose its place at once.
    big_double.put(std::int32_t(3), std::uint16_t(0), std::uint16_t(1), std::uint16_t(2));
    big_double.put(std::int32_t(4), std::uint16_t(2), std::uint16_t(1), std::uint16_t(0),
                   std::uint16_t(2));

    Bytes extra_first;  // an unknown element with a list, before the vertices
    // The two records of the unknown element have different lengths, 11 bytes with a list of two
    // floats and 3 with an empty list. The vertices can therefore be found only by walking through
    // the records, not by multiplying a size by the count.
    extra_first.put(std::uint8_t(2), 1.0f, 2.0f, std::int16_t(9));
    extra_first.put(std::uint8_t(0), std::int16_t(9));
    // The colour byte in front makes each vertex 13 bytes long, so its floats cannot all be
    // aligned in memory.
    extra_first.put(std::uint8_t(200), 1.5f, 0.0f, 0.0f, std::uint8_t(200), 0.0f, 1.0f, 0.0f,
                    std::uint8_t(200), 0.0f, 0.0f, 1.0f);
    extra_first.put(std::uint16_t(3), std::uint32_t(0), std::uint32_t(1), std::uint32_t(2));
    extra_first.put(std::uint16_t(3), std::uint32_t(2), std::uint32_t(1), std::uint32_t(0));

    Bytes face_extras;  // a scalar before and colour after the list, then a texture list
    face_extras.put(0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f, 1.0f, 0.0f);
    // This record is 4 + 1 + 16 + 3 = 24 bytes long, and the triangle after it 20. The scalar and
    // the colours must be stepped over without assuming that face records have a fixed size.
    face_extras.put(std::int32_t(7), std::uint8_t(4), std::int32_t(0), std::int32_t(1),
                    std::int32_t(3), std::int32_t(2), std::uint8_t(1), std::uint8_t(2),
                    std::uint8_t(3));
    face_extras.put(std::int32_t(7), std::uint8_t(3), std::int32_t(0), std::int32_t(1),
                    std::int32_t(3), std::uint8_t(1), std::uint8_t(2), std::uint8_t(3));
    Bytes face_extras_lists;
    face_extras_lists.put(0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f);
    // The second list has 2, 0 and 1 entries in the three records, so its length has to be read
    // each time.
    face_extras_lists.put(std::uint8_t(3), std::int32_t(0), std::int32_t(1), std::int32_t(2),
                          std::uint8_t(2), 0.5f, 0.25f);
    // A face with two corners is skipped and counted, but its texture list must still be passed
    // over, or the next face would start at the wrong byte.
    face_extras_lists.put(std::uint8_t(2), std::int32_t(0), std::int32_t(1), std::uint8_t(0));
    face_extras_lists.put(std::uint8_t(3), std::int32_t(2), std::int32_t(1), std::int32_t(0),
                          std::uint8_t(1), 0.5f);

    Bytes strips;  // strip 0 1 2 3 4, restart, 5 6 7 with a repeat of 6
    for (int i = 0; i < 8; ++i) strips.put(float(i), 0.0f, 0.0f);
    // This triangle is written before the strip, but the header of its case declares tristrips
    // first, so the case cuts these 13 bytes out from behind the 8 * 12 bytes of vertices and puts
    // them at the end. A change to this layout must be made there too. The expected list begins
    // with the triangle: faces come before triangles from strips, whatever their order in the
    // file.
    strips.put(std::uint8_t(3), std::int32_t(0), std::int32_t(1), std::int32_t(2));
    strips.put(std::int32_t(10));
    // 0 1 2 3 4 gives {0, 1, 2}, {2, 1, 3} and {2, 3, 4}; the second has its first two corners
    // swapped so that all face the same way. After the -1, 5 6 6 and 6 6 7 both repeat a corner
    // and give nothing, and they do not count as skipped faces either.
    for (int v : {0, 1, 2, 3, 4, -1, 5, 6, 6, 7}) strips.put(std::int32_t(v));
    Bytes unsigned_strips;
    for (int i = 0; i < 4; ++i) unsigned_strips.put(float(i), 0.0f, 0.0f);
    unsigned_strips.put(std::int32_t(7));
    // In an unsigned list the restart has the same 32 bits as -1. The alternation starts again
    // after it, so 1 2 3 comes out unswapped as {1, 2, 3}.
    for (std::uint32_t v : {0u, 1u, 2u, 0xFFFFFFFFu, 1u, 2u, 3u}) unsigned_strips.put(v);

    Bytes runs;  // triangles and quads in runs, with faces too small between them
    for (int i = 0; i < 6; ++i) runs.put(float(i), float(i * i), 0.0f);
    // The two quads follow two triangles, and a face of two corners and an empty one stand before
    // the next triangle. The case's header declares eight faces and expects two to be skipped, so
    // both numbers depend on this list.
    const std::vector<std::vector<int>> run_faces = {
        {0, 1, 2}, {1, 2, 3}, {2, 3, 4, 5}, {5, 4, 3, 2}, {0, 1}, {}, {4, 5, 0}, {1, 2, 3, 4, 5}};
    for (const auto& f : run_faces) {
        // The count goes into one byte, so a face added here may have at most 255 corners.
        runs.put(std::uint8_t(f.size()));
        for (int v : f) runs.put(std::uint32_t(v));
    }

    // Some expectations are easy to miss. Only one space after "comment name" is dropped, so " My
    // mesh " keeps the others. Elements with no properties take up no data, so even a count of
    // 9223372036854775807 must not slow the reader down. nx and ny without nz give no normals. In
    // ASCII files a record may run over several lines, and several records may share one.
    const std::vector<ReadCase> cases = {
        {"ascii, CRLF line ends, comments and obj_info",
         "ply\r\nformat ascii 1.0\r\ncomment made by hand\r\nobj_info x\r\n"
         "element vertex 3\r\nproperty float x\r\nproperty float y\r\nproperty float z\r\n"
         "element face 1\r\nproperty list uchar int vertex_indices\r\nend_header\r\n"
         "0 0 0\r\n1 0 0\r\n0 1 0\r\n3 0 1 2\r\n",
         {0, 0, 0, 1, 0, 0, 0, 1, 0},
         {{0, 1, 2}}},
        {"ascii, records across lines and a comment naming end_header",
         head("ascii",
              "comment end_header is the last line\nelement vertex 3\nproperty float x\n"
              "property float y\nproperty float z\nelement face 1\n"
              "property list uchar uint vertex_index\n") +
             "0 0 0 1 0\n0\n0 1 0 3 0\n1\n2",
         {0, 0, 0, 1, 0, 0, 0, 1, 0},
         {{0, 1, 2}}},
        {"ascii, name, s/t, int coordinates, unknown elements with lists",
         "ply\nformat ascii 1.0\ncomment name  My mesh \nelement material 2\n"
         "property list uchar float weights\nproperty uchar red\n"
         "element vertex 3\nproperty int x\nproperty short y\nproperty double z\n"
         "property float s\nproperty float t\nproperty uchar red\n"
         "element face 2\nproperty list char short vertex_indices\nproperty float quality\n"
         "element edge 1000000000\n"
         "end_header\n"
         "3 0.1 0.2 0.3 255\n0 7\n"
         "1 -2 3.5 0.25 0.75 9\n4 5 -0.0 1 0 9\n7 8 1e1 0 1 9\n"
         "4 0 1 2 1 0.5\n2 0 1 0.5\n",
         {1, -2, 3.5f, 4, 5, -0.0f, 7, 8, 10},
         {{0, 1, 2, 1}},
         {},
         {0.25f, 0.75f, 1, 0, 0, 1},
         " My mesh ",
         1},
        {"ascii, u/v, normals, faces before vertices",
         head("ascii",
              "element face 1\nproperty list int int vertex_indices\n"
              "element vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
              "property float nx\nproperty float ny\nproperty float nz\n"
              "property float u\nproperty float v\n") +
             "3 2 1 0\n0 0 0 0 0 1 0 0\n1 0 0 0 0 -1 1 0\n0 1 0 nan inf 0 0 1\n",
         {0, 0, 0, 1, 0, 0, 0, 1, 0},
         {{2, 1, 0}},
         {0, 0, 1, 0, 0, -1, std::nanf(""), INFINITY, 0},
         {0, 0, 1, 0, 0, 1}},
        {"ascii tristrips with a restart",
         head("ascii",
              "element vertex 5\nproperty float x\nproperty float y\nproperty float z\n"
              "element tristrips 1\nproperty list int int vertex_indices\n") +
             "0 0 0\n1 0 0\n2 0 0\n3 0 0\n4 0 0\n9 0 1 2 3 -1 4 3 2 1\n",
         {0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0},
         {{0, 1, 2}, {2, 1, 3}, {4, 3, 2}, {2, 3, 1}}},
        {"big-endian doubles, int counts, ushort entries",
         head("binary_big_endian",
              "element vertex 3\nproperty double x\nproperty double y\nproperty double z\n"
              "element face 2\nproperty list int ushort vertex_indices\n") +
             big_double.s,
         {0.5f, 1, -2, 3, 4, 5, 6, 7, 8},
         {{0, 1, 2}, {2, 1, 0, 2}}},
        {"little-endian, an unknown element first, uchar colours between floats",
         head("binary_little_endian",
              "element weights 2\nproperty list uchar float w\nproperty short id\n"
              "element vertex 3\nproperty uchar red\nproperty float x\nproperty float y\n"
              "property float z\n"
              "element face 2\nproperty list ushort uint vertex_indices\n") +
             extra_first.s,
         {1.5f, 0, 0, 0, 1, 0, 0, 0, 1},
         {{0, 1, 2}, {2, 1, 0}}},
        {"face records with a scalar before and colours after the list",
         head("binary_little_endian",
              "element vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
              "element face 2\nproperty int flags\nproperty list uchar int vertex_indices\n"
              "property uchar red\nproperty uchar green\nproperty uchar blue\n") +
             face_extras.s,
         {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0},
         {{0, 1, 3, 2}, {0, 1, 3}}},
        {"face records with a second list",
         head("binary_little_endian",
              "element vertex 3\nproperty float x\nproperty float y\nproperty float z\n"
              "element face 3\nproperty list uchar int vertex_indices\n"
              "property list uchar float texcoord\n") +
             face_extras_lists.s,
         {0, 0, 0, 1, 0, 0, 0, 1, 0},
         {{0, 1, 2}, {2, 1, 0}},
         {},
         {},
         "",
         1},
        {"binary tristrips: restart and a repeated corner",
         head("binary_little_endian",
              "element vertex 8\nproperty float x\nproperty float y\nproperty float z\n"
              "element tristrips 1\nproperty list int int vertex_indices\n"
              "element face 1\nproperty list uchar int vertex_indices\n") +
             strips.s.substr(0, 8 * 12) + strips.s.substr(8 * 12 + 13) +
             strips.s.substr(8 * 12, 13),
         {0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0, 5, 0, 0, 6, 0, 0, 7, 0, 0},
         {{0, 1, 2}, {0, 1, 2}, {2, 1, 3}, {2, 3, 4}}},
        {"binary tristrips of uint with the restart as 0xFFFFFFFF",
         head("binary_little_endian",
              "element vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
              "element tristrips 1\nproperty list int uint vertex_indices\n") +
             unsigned_strips.s,
         {0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0},
         {{0, 1, 2}, {1, 2, 3}}},
        {"binary runs of triangles and quads, short faces skipped",
         head("binary_little_endian",
              "element vertex 6\nproperty float x\nproperty float y\nproperty float z\n"
              "element face 8\nproperty list uchar uint vertex_indices\n") +
             runs.s + "trailing bytes are ignored",
         {0, 0, 0, 1, 1, 0, 2, 4, 0, 3, 9, 0, 4, 16, 0, 5, 25, 0},
         {{0, 1, 2}, {1, 2, 3}, {2, 3, 4, 5}, {5, 4, 3, 2}, {4, 5, 0}, {1, 2, 3, 4, 5}},
         {},
         {},
         "",
         2},
        {"an element with no properties and a huge count",
         head("binary_little_endian",
              "element nothing 9223372036854775807\nelement vertex 1\nproperty float x\n"
              "property float y\nproperty float z\n") +
             Bytes().put(1.0f, 2.0f, 3.0f).s,
         {1, 2, 3},
         {}},
        {"texture_u/texture_v, and nx/ny without nz",
         head("ascii",
              "element vertex 1\nproperty float x\nproperty float y\nproperty float z\n"
              "property float nx\nproperty float ny\nproperty float texture_u\n"
              "property float texture_v\n") +
             "1 2 3 4 5 6 7",
         {1, 2, 3},
         {},
         {},
         {6, 7}},
    };
    for (const ReadCase& c : cases) {
        MeshData m;
        try {
            m = read(c.file);
        } catch (const FileError& e) {
            // The reader's message is printed with the name of the case, and the loop goes on, so
            // one refused file does not hide the results of the others.
            std::fprintf(stderr, "%s: %s\n", c.what, e.what());
            CHECK(false);
            continue;
        }
        // Coordinates go through same(), because the cases expect a NaN, an infinity and a -0.0 in
        // places where comparing vectors with == would fail or would miss the sign.
        const bool ok = same(m.positions, c.positions) && faces_of(m) == c.faces &&
                        same(m.normals, c.normals) && same(m.uvs, c.uvs) &&
                        m.skipped_faces == c.skipped &&
                        (c.name.empty() ? m.objects.empty()
                                        : m.objects.size() == 1 && m.objects[0].name == c.name);
        if (!ok) std::fprintf(stderr, "read wrong: %s\n", c.what);
        CHECK(ok);
    }
}

// ASCII coordinates must read as the float nearest to the decimal, exactly
// as the general parser reads them, also where the nearest double is a
// midpoint between two floats.
// Free text where a header keyword belongs (Blender 2.47 wrote its name
// there) is skipped, with one note for all such lines.
void skips_header_lines_of_free_text() {
    const std::string body =
        "element vertex 1\nproperty float x\nproperty float y\n"
        "property float z\n";
    MeshData d = read(head("ascii", "Created by Blender3D 247\n" + body) + "1 2 3\n");
    CHECK(d.vertex_count() == 1 && d.positions[2] == 3.0f);
    CHECK(d.notes.size() == 1 &&
          d.notes[0] ==
              "line 3: skipped a header line that is neither a keyword nor a comment "
              "('Created by Blender3D 247')");
    d = read(head("ascii", body + "elephant 3\n\xff\n") + "1 2 3\n");
    CHECK(d.notes.size() == 1 && d.notes[0] ==
                                     "line 7: skipped 2 header lines that are neither a keyword "
                                     "nor a comment (the first: 'elephant 3')");
    // The same header without free text must give no note.
    CHECK(read(head("ascii", body) + "1 2 3\n").notes.empty());
}

void reads_decimals_exactly() {
    // 16777217 lies halfway between the floats 16777216 and 16777218 and goes to the even one,
    // 16777216; 16777219 in the same way goes up to 16777220. The last word is half a step above
    // the largest float. The others cover signs, missing digits before or after the point, leading
    // zeros, more than fifteen digits, hexadecimal, and names such as inf.
    std::vector<std::string> words = {"16777217.0",
                                      "16777217",
                                      "8388608.5",
                                      "-8388609.5",
                                      "16777219.0",
                                      "16777217.0000001",
                                      "16777216.9999999",
                                      "33554434.0",
                                      "0.1",
                                      "-0.0",
                                      "0",
                                      "1.",
                                      ".5",
                                      "-.5",
                                      "007.25",
                                      "123456789012345",
                                      "1234567890123456",
                                      "999999999999999.9",
                                      "0.99999997",
                                      "0.99999998",
                                      "1.00000006",
                                      "0.000000000000001",
                                      "3.4028235e38",
                                      "1e-45",
                                      "+2.5",
                                      "0x1.8p1",
                                      "inf",
                                      "-nan",
                                      "340282356779733661637539395458142568448"};
    // A fixed seed gives the same words on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) {
        std::string w = rng() % 2 ? "-" : "";
        const int digits = 1 + int(rng() % 17);
        // A point at 0 or at `digits` is never written by the loop below, so such a word comes out
        // as a whole number. Forms such as ".5" and "1." are therefore listed by hand above.
        const int point = int(rng() % std::uint32_t(digits + 1));
        for (int k = 0; k < digits; ++k) {
            if (k == point && k > 0) w += '.';
            w += char('0' + rng() % 10);
        }
        words.push_back(w);
    }
    // Midpoints between neighbouring floats, and decimals just beside them.
    for (int i = 0; i < 4000; ++i) {
        // f lies between 2^10 and 2^40. The random fraction has 23 bits, as many as a float
        // stores, so neither the sum nor ldexp rounds it.
        const float f =
            std::ldexp(1.0f + float(rng() % 8388608) / 8388608.0f, 10 + int(rng() % 30));
        // A midpoint needs one bit more than a float has, so the double holds it exactly.
        const double mid = (double(f) + double(std::nextafter(f, INFINITY))) / 2;
        char text[80];
        // Twenty decimals are enough to print the midpoint in full: at 2^10 the step between
        // floats is 2^-13, and half of it, 2^-14, ends after 14 decimals.
        std::snprintf(text, sizeof text, "%.20f", mid);
        // The text has a point in it, so removing zeros stops there at the latest and cannot eat
        // into the whole part.
        std::string w = text;
        while (w.back() == '0') w.pop_back();
        if (w.back() == '.') w.pop_back();
        words.push_back(w);
        // Just below and just above the midpoint. 1024.00006103515625, halfway between 1024 and
        // the next float, also gives 1024.00006103515624 and, with a 1 added at the end,
        // 1024.000061035156251. A final 0 has no lower digit, so such a word gets no lower
        // neighbour.
        if (w.back() > '0') words.push_back(w.substr(0, w.size() - 1) + char(w.back() - 1));
        words.push_back(w + (w.find('.') == std::string::npos ? ".1" : "1"));
    }
    // Fifteen-digit decimals nearest to midpoints between small floats: a
    // few of them are within half a double step of the midpoint.
    for (int i = 0; i < 20000; ++i) {
        // f lies between 1/8 and 16. A decimal very near a midpoint can become the midpoint itself
        // when it is rounded to a double; which side it was on is then lost, and rounding again to
        // a float may pick the wrong neighbour.
        const float f = std::ldexp(1.0f + float(rng() % 8388608) / 8388608.0f, int(rng() % 7) - 3);
        const double mid = (double(f) + double(std::nextafter(f, INFINITY))) / 2;
        char text[80];
        // One decimal fewer from 10 upwards keeps the total at fifteen digits, counting those
        // before the point.
        std::snprintf(text, sizeof text, "%.*f", mid < 10 ? 14 : 13, mid);
        words.push_back(text);
    }
    std::string file = head("ascii", "element vertex " + std::to_string(words.size()) + "\n" +
                                         "property float x\nproperty float y\nproperty float z\n");
    // Each word becomes the x of a vertex of its own, so vertex i belongs to words[i].
    for (const std::string& w : words) file += w + " 0 0\n";
    const MeshData m = read(file);
    CHECK(m.vertex_count() == words.size());
    // The second bound keeps the loop inside positions if the count check above has failed.
    for (std::size_t i = 0; i < words.size() && i < m.vertex_count(); ++i) {
        float want = 0;
        // parse_real sets the standard here: the test asks that the two ways of reading a number
        // agree on every bit.
        parse_real(words[i].data(), words[i].data() + words[i].size(), want);
        const float got = m.positions[3 * i];
        if (std::memcmp(&want, &got, sizeof got) != 0 && !(std::isnan(want) && std::isnan(got))) {
            // Nine significant digits tell any two different floats apart, so the two numbers
            // printed never look the same unless they are.
            std::fprintf(stderr, "%s read as %.9g, not %.9g\n", words[i].c_str(), got, want);
            CHECK(false);
        }
    }
}

struct BadCase {
    const char* what;
    std::string file;
    std::string place;    // the message starts with this
    std::string message;  // and has this in it
};

const char* const xyz = "property float x\nproperty float y\nproperty float z\n";

void refuses_malformed_files() {
    const std::string vertices3 = std::string("element vertex 3\n") + xyz;
    const std::string tri_ascii = "0 0 0\n1 0 0\n0 1 0\n";
    Bytes tri;
    tri.put(0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f);
    // The count type is char, which is signed, so that the byte 255 can stand for a list of -1
    // entries.
    const std::string le =
        head("binary_little_endian",
             vertices3 + "element face 2\nproperty list char int vertex_indices\n");
    // Binary errors in a face list give the byte where the list starts, not the byte of the bad
    // entry. For face 0 that is the header's length plus the 36 bytes of the three vertices.
    const std::string first_face = std::to_string(le.size() + tri.s.size());
    // A triangle in this file takes one count byte and three entries of four bytes, 13 in all.
    const std::string second_face = std::to_string(le.size() + tri.s.size() + 13);
    auto faces = [](std::initializer_list<int> v) {
        Bytes b;
        for (int x : v) b.put(std::uint8_t(x));
        return b.s;
    };
    Bytes good_face;
    good_face.put(std::uint8_t(3), std::int32_t(0), std::int32_t(1), std::int32_t(2));
    // With uint counts and entries a file can hold numbers beyond the range of int32. 0x80000000
    // must be reported as vertex 2147483648, not as a negative number, and 0xFFFFFFF0 as a list of
    // 4294967280 entries.
    const std::string le_uint =
        head("binary_little_endian",
             vertices3 + "element face 1\nproperty list uint uint vertex_indices\n");

    // Files that pass the header's checks and end early all the same.
    const std::string short_vertex =
        head("binary_little_endian",
             "element vertex 3\nproperty list uchar float w\n" + std::string(xyz)) +
        Bytes().put(std::uint8_t(2), 1.0f, 2.0f, 0.0f, 0.0f, 0.0f).s +
        Bytes().put(std::uint8_t(0), 0.0f, 0.0f, 0.0f).s +
        Bytes().put(std::uint8_t(0), 0.0f, 0.0f).s;
    // Two faces need at least 5 bytes each, a count and the flags, so the 32 bytes after the
    // vertices are enough for the declared count. The last two of them are only half of the flags
    // of face 1, where the reader must notice the end.
    const std::string short_face =
        head("binary_little_endian", vertices3 +
                                         "element face 2\nproperty list uchar int vertex_indices\n"
                                         "property int flags\n") +
        tri.s + good_face.s + Bytes().put(0).s + good_face.s + "\x01\x02";
    Bytes junk;
    junk.big = true;
    // Three records of 7, 3 and 9 bytes, the last without its short. The plain 5 and 6 are ints,
    // as the list's type asks.
    junk.put(std::uint8_t(1), 5, std::int16_t(1), std::uint8_t(0), std::int16_t(2), std::uint8_t(2),
             5, 6);
    // The file has no element that a mesh needs, yet the reader must still walk through this one
    // and report that it is cut short.
    const std::string short_junk =
        head("binary_big_endian",
             "element junk 3\nproperty list uchar int data\nproperty short s\n") +
        junk.s;
    // Without a vertex element the mesh has no vertices, so even vertex 0 is out of range.
    const std::string no_vertices =
        head("binary_little_endian", "element face 1\nproperty list uchar int vertex_indices\n");

    const std::vector<BadCase> cases = {
        {"empty", "", "byte 0: ", "not a PLY file"},
        {"bad magic", "PLY\nformat ascii 1.0\n", "byte 0: ", "not a PLY file"},
        {"magic with more", "ply format ascii 1.0\n", "byte 0: ", "not a PLY file"},
        {"only the magic", "ply", "line 1: ", "no end_header"},
        {"no end_header", "ply\nformat ascii 1.0\nelement vertex 0\n", "line 3: ", "no end_header"},
        {"end_header only in a comment", "ply\nformat ascii 1.0\ncomment end_header\n",
         "line 3: ", "no end_header"},
        {"no format", "ply\nelement vertex 0\nend_header\n", "line 3: ", "no format"},
        {"unknown format", "ply\nformat binary_middle_endian 1.0\nend_header\n",
         "line 2: ", "unknown format"},
        {"version", "ply\nformat ascii 2.0\nend_header\n", "line 2: ", "version"},
        {"unknown type", head("ascii", "element vertex 1\nproperty float32 x\nproperty half y\n"),
         "line 5: ", "unknown property type 'half'"},
        {"float list count",
         head("ascii", vertices3 + "element face 0\nproperty list float int vertex_indices\n"),
         "line 8: ", "count type"},
        {"float face entries",
         head("ascii", vertices3 + "element face 0\nproperty list uchar float vertex_indices\n") +
             tri_ascii,
         "line 8: ", "not vertex numbers"},
        {"property first", head("ascii", "property float x\nelement vertex 0\n"),
         "line 3: ", "before any element"},
        {"element line", head("ascii", "element vertex\n"), "line 3: ", "a name and a count"},
        {"property line", head("ascii", "element vertex 1\nproperty float x y\n"),
         "line 4: ", "a type and a name"},
        {"list line", head("ascii", "element face 1\nproperty list uchar vertex_indices\n"),
         "line 4: ", "a count type"},
        {"negative count", head("ascii", "element vertex -1\n"), "line 3: ", "negative"},
        {"fractional count", head("ascii", "element vertex 2.7\n"),
         "line 3: ", "'2.7', not a whole number"},
        {"infinite count", head("ascii", "element vertex inf\n"), "line 3: ", "not a whole number"},
        {"nan count", head("ascii", "element vertex nan\n"), "line 3: ", "not a whole number"},
        {"exponent count", head("ascii", "element vertex 1e3\n"), "line 3: ", "not a whole number"},
        {"count beyond 64 bits", head("ascii", "element vertex 99999999999999999999\n"),
         "line 3: ", "too large"},
        {"no z", head("ascii", "element vertex 0\nproperty float x\nproperty float y\n"),
         "line 3: ", "the vertex element has no x, y and z"},
        {"x a list",
         head("ascii",
              "element vertex 0\nproperty list uchar float x\nproperty float y\n"
              "property float z\n"),
         "line 4: ", "is a list"},
        {"face without index list", head("ascii", "element face 1\nproperty int flags\n"),
         "line 3: ", "no vertex_indices list"},
        {"face with no properties", head("ascii", "element face 5000000000000\n"),
         "line 3: ", "no vertex_indices list"},
        {"index list a scalar", head("ascii", "element face 1\nproperty int vertex_indices\n"),
         "line 4: ", "is not a list"},
        {"two vertex elements", head("ascii", vertices3 + vertices3) + tri_ascii,
         "line 7: ", "second"},
        {"ascii count beyond the bytes",
         head("ascii", "element vertex 5\n" + std::string(xyz)) + "0 0 0 1 1 1 2 2 2 3 3 3",
         "line 3: ", "more than the 23 bytes"},
        {"binary count beyond the bytes",
         head("binary_little_endian", "element vertex 3\n" + std::string(xyz)) +
             tri.s.substr(0, 35),
         "line 3: ", "declares 3 records"},
        {"huge counts after a small one",
         head("binary_little_endian", vertices3 + "element face 4611686018427387904\n"
                                                  "property list uchar int vertex_indices\n") +
             tri.s,
         "line 7: ", "declares 4611686018427387904 records"},
        {"binary ends inside a vertex", short_vertex,
         "byte " + std::to_string(short_vertex.size()) + ": ", "the file ends inside vertex 2"},
        {"binary ends inside the second face", short_face,
         "byte " + std::to_string(short_face.size()) + ": ", "the file ends inside face 1"},
        {"binary list count -1", le + tri.s + good_face.s + faces({255, 0, 0, 0, 0, 0}),
         "byte " + second_face + ": ", "face 1 has a list of -1 entries"},
        {"binary list count beyond the bytes",
         le_uint + tri.s + Bytes().put(0xFFFFFFF0u, 0u, 1u, 2u).s,
         "byte " + std::to_string(le_uint.size() + tri.s.size()) + ": ",
         "the list of face 0 has 4294967280 entries, more than the rest"},
        {"binary entry beyond the vertices",
         le + tri.s + good_face.s + Bytes().put(std::uint8_t(3), 0, 1, 3).s,
         "byte " + second_face + ": ", "face 1 names vertex 3, but the file has 3 vertices"},
        {"binary negative entry", le + tri.s + Bytes().put(std::uint8_t(3), 0, -1, 2).s,
         "byte " + first_face + ": ", "face 0 names vertex -1"},
        {"binary uint entry beyond int32", le_uint + tri.s + Bytes().put(3u, 0u, 1u, 0x80000000u).s,
         "byte " + std::to_string(le_uint.size() + tri.s.size()) + ": ",
         "face 0 names vertex 2147483648, but the file has 3 vertices"},
        {"binary entries of a mesh with no vertices", no_vertices + good_face.s,
         "byte " + std::to_string(no_vertices.size()) + ": ",
         "names vertex 0, but the file has 0 vertices"},
        {"ascii ends inside a vertex",
         head("ascii", "element vertex 3\n" + std::string(xyz) +
                           "element other 1\n"
                           "property uchar a\nproperty uchar b\nproperty uchar c\n") +
             "0 0 0\n1 0 0\n0 1          \n",
         "line 14: ", "the file ends inside vertex 2"},
        {"ascii ends inside a face",
         head("ascii", vertices3 + "element face 2\nproperty list uchar int vertex_indices\n"
                                   "property float quality\n") +
             tri_ascii + "3 0 1 2 0.5\n3 0 1 2",
         "line 15: ", "the file ends inside face 1"},
        {"ascii list count -1",
         head("ascii", vertices3 + "element face 2\nproperty list char int vertex_indices\n") +
             tri_ascii + "3 0 1 2\n-1 0 1 2 0 0 0 0 0",
         "line 14: ", "face 1 has a list of -1 entries"},
        {"ascii list count inf",
         head("ascii", vertices3 + "element face 2\nproperty list uchar int vertex_indices\n") +
             tri_ascii + "3 0 1 2\ninf 0 1 2 0 0 0 0 0",
         "line 14: ", "'inf', not a whole number"},
        {"ascii list count nan",
         head("ascii", vertices3 + "element face 2\nproperty list uchar int vertex_indices\n") +
             tri_ascii + "nan 0 1 2\n3 0 1 2 0 0 0 0 0",
         "line 13: ", "'nan', not a whole number"},
        {"ascii list count 2.7",
         head("ascii", vertices3 + "element face 2\nproperty list uchar int vertex_indices\n") +
             tri_ascii + "3 0 1 2\n2.7 0 1 2 0 0 0 0 0",
         "line 14: ", "'2.7', not a whole number"},
        {"ascii list count beyond the bytes",
         head("ascii", vertices3 + "element face 2\nproperty list uchar int vertex_indices\n") +
             tri_ascii + "3 0 1 2\n9 0 1 2 0 0 0 0\n",
         "line 14: ", "the list of face 1 has 9 entries, more than the rest"},
        {"ascii list count in a skipped element",
         head("ascii", "element junk 2\nproperty list uchar int data\n" + vertices3) +
             "1 5\n1.5 5\n" + tri_ascii,
         "line 11: ", "the list count of junk 1 is '1.5'"},
        {"ascii entry beyond the vertices",
         head("ascii", vertices3 + "element face 2\nproperty list uchar int vertex_indices\n") +
             tri_ascii + "3 0 1 2\n3 0\n7 2 0 0 0 0 0 0 0 0",
         "line 15: ", "face 1 names vertex 7, but the file has 3 vertices"},
        {"ascii strip entry below -1",
         head("ascii", vertices3 + "element tristrips 1\nproperty list int int vertex_indices\n") +
             tri_ascii + "4 0 1 -2 2",
         "line 13: ", "tristrips 0 names vertex -2"},
        {"ascii entry not a number",
         head("ascii", vertices3 + "element face 1\nproperty list uchar int vertex_indices\n") +
             tri_ascii + "3 0 1 two 0 0 0 0",
         "line 13: ", "face 0 has 'two' where a vertex number should be"},
        {"ascii value not a number", head("ascii", vertices3) + "0 0 0\n1 0 0\n0 1 0x\n",
         "line 10: ", "vertex 2 has '0x' where a number should be"},
        {"ascii fraction in an int property",
         head("ascii", "element vertex 1\nproperty int x\nproperty float y\nproperty float z\n") +
             "1.5 0 0\n",
         "line 8: ", "'1.5' where a whole number should be"},
        {"binary skipped element ends early", short_junk,
         "byte " + std::to_string(short_junk.size()) + ": ", "the file ends inside junk 2"},
    };
    for (const BadCase& c : cases) {
        // A file that reads without error gives "", which starts with none of the places, so
        // wrongly accepting a file fails the check as well.
        const std::string got = error_of(c.file);
        const bool ok = starts_with(got, c.place) && got.find(c.message) != std::string::npos;
        if (!ok)
            std::fprintf(stderr, "%s: wanted \"%s...%s\", got \"%s\"\n", c.what, c.place.c_str(),
                         c.message.c_str(), got.c_str());
        CHECK(ok);
    }
}

// What every successful read must give, however damaged the file was.
bool consistent(const MeshData& m) {
    if (m.positions.size() % 3 != 0) return false;
    const std::size_t n = m.vertex_count();
    // Normals, like texture coordinates below, are either absent altogether or there for each
    // vertex; a part of them is never right.
    if (!m.normals.empty() && m.normals.size() != 3 * n) return false;
    if (!m.uvs.empty() && m.uvs.size() != 2 * n) return false;
    // The leading 0 must be there even in a mesh without faces.
    if (m.offsets.empty() || m.offsets[0] != 0) return false;
    // A negative last offset becomes a huge number in the cast and so fails as well.
    if (std::uint64_t(m.offsets.back()) != m.indices.size()) return false;
    // Three or more corners for each face also means that the offsets only rise. With the first at
    // 0 and the last at the number of indices, each face's range lies inside the array.
    for (std::size_t f = 0; f + 1 < m.offsets.size(); ++f)
        if (m.offsets[f + 1] - m.offsets[f] < 3) return false;
    for (std::int32_t v : m.indices)
        if (v < 0 || std::size_t(v) >= n) return false;
    return true;
}

void survives_random_damage() {
    MeshData m = full_mesh();
    std::vector<std::string> files;
    // The first two files come from the writer. The two built by hand below add what it does not
    // produce here: big-endian data, strips, an unknown element and a second list in the face
    // records.
    for (bool binary : {true, false}) {
        std::string out;
        write_ply(view_of(m), out, binary);
        files.push_back(out);
    }
    Bytes big;
    big.big = true;
    for (int i = 0; i < 6; ++i) big.put(double(i), double(-i), 0.5);
    big.put(std::int16_t(3), std::int32_t(0), std::int32_t(1), std::int32_t(2));
    big.put(std::int16_t(4), std::int32_t(2), std::int32_t(3), std::int32_t(4), std::int32_t(5));
    // The int32 8 at the end already belongs to the next element: it is the count of the strip
    // whose eight entries the next line writes, with a restart among them.
    big.put(std::int8_t(1), 2.5f, std::int32_t(8));
    for (int v : {0, 1, 2, 3, -1, 4, 5, 0}) big.put(std::int32_t(v));
    files.push_back(head("binary_big_endian",
                         "element vertex 6\nproperty double x\nproperty double y\n"
                         "property double z\nelement face 2\n"
                         "property list short int vertex_indices\nelement extra 1\n"
                         "property list char float f\nelement tristrips 1\n"
                         "property list int int vertex_indices\n") +
                    big.s);
    files.push_back(head("ascii",
                         "element vertex 4\nproperty float x\nproperty float y\nproperty float z\n"
                         "property uchar red\nelement face 3\nproperty list uchar int "
                         "vertex_indices\nproperty list uchar float texcoord\n"
                         "element tristrips 1\nproperty list int int vertex_indices\n") +
                    "0 0 0 1\n1 0 0 2\n1 1 0 3\n0 1 0 4\n3 0 1 2 0\n4 0 1 2 3 2 0.5 0.5\n"
                    "2 0 1 0\n6 0 1 2 -1 2 3\n");

    std::mt19937 rng(12345);
    // The array has a zero byte in its middle, so its length must come from sizeof, less the
    // terminator; strlen would stop too early.
    const char pieces[] = " \n\r0123456789-+.e\xff\x00\x7f";
    int reads = 0, errors = 0;
    for (const std::string& original : files) {
        // The undamaged file must read first. A FileError here is not caught and ends the program,
        // so later errors in this file can only come from the edits.
        CHECK(consistent(read(original)));
        for (int round = 0; round < 3000; ++round) {
            std::string s = original;
            const int edits = 1 + int(rng() % 4);
            // An earlier edit may have left the string empty, and then rng() % s.size() would
            // divide by zero.
            for (int k = 0; k < edits && !s.empty(); ++k) {
                const std::size_t at = rng() % s.size();
                switch (rng() % 6) {
                    case 0:
                        s[at] = char(rng());
                        break;
                    case 1:
                        s[at] = pieces[rng() % (sizeof pieces - 1)];
                        break;
                    case 2:
                        // Cuts the file off at a random place, possibly at 0, which leaves
                        // nothing.
                        s.resize(at);
                        break;
                    case 3:
                        // erase stops at the end of the string, so the length need not be limited
                        // here.
                        s.erase(at, 1 + rng() % 8);
                        break;
                    case 4:
                        s.insert(at, 1, pieces[rng() % (sizeof pieces - 1)]);
                        break;
                    default:
                        // Flips a single bit, which can turn a digit or a count into a near
                        // neighbour that still looks plausible.
                        s[at] ^= char(1 << (rng() % 8));
                        break;
                }
            }
            try {
                // An exact copy, so that AddressSanitizer sees any read past the end.
                std::vector<char> copy(s.begin(), s.end());
                // A std::string keeps a terminator behind its contents, which would hide a read
                // one byte too far; the vector has no such byte. If the edits removed everything,
                // the reader gets a size of 0 and a pointer that may be null.
                const MeshData r = read_ply(copy.data(), copy.size());
                CHECK(consistent(r));
                ++reads;
            } catch (const FileError& e) {
                const std::string what = e.what();
                // However the file is damaged, the message must say where, in lines or in bytes.
                // Exceptions of other types, such as a failed allocation for a huge count, are not
                // caught and end the program.
                CHECK(starts_with(what, "line ") || starts_with(what, "byte "));
                ++errors;
            }
        }
    }
    // Out of 12000 damaged files, some must read and some must fail. A reader that refused
    // everything, or accepted everything, would otherwise pass the loop above.
    CHECK(reads > 100 && errors > 100);  // the damage hit both ways
}

}  // namespace

int main() {
    round_trips_are_exact();
    reads_what_other_programs_write();
    skips_header_lines_of_free_text();
    reads_decimals_exactly();
    refuses_malformed_files();
    survives_random_damage();
    // A failed check does not stop the run, so one run reports the failures of all six tests, and
    // the exit code tells the caller about them.
    if (failures) {
        std::fprintf(stderr, "%d check(s) failed\n", failures);
        return EXIT_FAILURE;
    }
    std::puts("ply tests passed");
    return EXIT_SUCCESS;
}
