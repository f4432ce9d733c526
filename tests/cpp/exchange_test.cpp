// The native file readers and writers: what they make of well-formed files
// in their many spellings, what they say about broken ones, and that what
// they write reads back the same.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "check.h"
#include "quarvel/core/exchange/gltf.h"
#include "quarvel/core/exchange/off.h"
#include "quarvel/core/exchange/stl.h"

using namespace Quarvel::Exchange;
using namespace std::string_literals;

namespace {

// Runs `read` and checks that it fails with a message starting with `prefix`.
void check_error(const std::string& what, const std::function<void()>& read,
                 const std::string& prefix) {
    // This text stays when read returns normally, so a missing error fails the comparison below
    // and shows up in the report. Exceptions of other types than FileError are not caught here and
    // end the run.
    std::string message = "(no error)";
    try {
        read();
    } catch (const FileError& e) {
        message = e.what();
    }
    // compare clamps its range to the message's length, so a message shorter than the prefix
    // counts as different instead of being out of range. Text after the prefix is left open, which
    // lets the tables below give just the start of a long message.
    if (message.compare(0, prefix.size(), prefix) != 0) {
        std::fprintf(stderr, "%s: got \"%s\", expected \"%s...\"\n", what.c_str(), message.c_str(),
                     prefix.c_str());
        ++failures;
    }
}

// The length goes along with the pointer, so zero bytes inside a binary file reach the reader
// instead of ending the text. The qualified name picks the library's reader over this wrapper.
MeshData read_stl(const std::string& s) { return Quarvel::Exchange::read_stl(s.data(), s.size()); }
MeshData read_off(const std::string& s) { return Quarvel::Exchange::read_off(s.data(), s.size()); }

// Compares representations: 0 and -0 differ, and a NaN equals a NaN with the same bits. Plain ==
// answers the opposite in both cases, so it could not prove an exact round trip.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, 4) == 0; }

// A small soup of mixed faces, as a writer gets it.
struct Soup {
    std::vector<float> positions;
    std::vector<std::int32_t> indices;
    // The leading 0 makes face f the entries from offsets[f] up to offsets[f + 1]. There is one
    // offset more than there are faces, also in a soup without faces.
    std::vector<std::int64_t> offsets{0};
    // Each holds a name, its first face and its first vertex: {"last", 2, 9} starts at face 2 and
    // vertex 9.
    std::vector<MeshData::Object> objects;

    void face(std::initializer_list<std::int32_t> corners) {
        indices.insert(indices.end(), corners);
        offsets.push_back(std::int64_t(indices.size()));
    }
    // The view holds pointers into this soup's positions, indices and offsets. The soup must
    // outlive it and must not grow while the view is in use, since growth may move the vectors'
    // storage.
    MeshView view() const {
        MeshView v;
        v.positions = positions.data();
        v.vertex_count = positions.size() / 3;
        v.indices = indices.data();
        v.offsets = offsets.data();
        v.face_count = offsets.size() - 1;
        v.objects = objects;
        return v;
    }
};

// A unit square as a quad, a concave pentagon beside it, a triangle without
// area, and a face too short to write.
Soup mixed_soup() {
    Soup s;
    s.positions = {0, 0, 0, 1,     0,      0,      1, 1, 0, 0, 1,    0,           // square 0-3
                   2, 0, 0, 4,     0,      0,      4, 2, 0, 3, 0.5f, 0, 2, 2, 0,  // notched 4-8
                   5, 5, 5, -0.0f, 1e-30f, 3.4e38f};                              // 9, 10
    s.face({0, 1, 2, 3});
    // Corner 7 at (3, 0.5) is the notch. A fan from corner 4 would turn one triangle over there,
    // so this face shows whether a writer really handles concave polygons.
    s.face({4, 5, 6, 7, 8});
    // Naming vertex 9 twice takes away the area whatever the coordinates are. Vertex 10 brings a
    // negative zero, a tiny value and one near the top of the float range, for the writers to keep
    // exactly.
    s.face({9, 9, 10});
    s.face({0, 1});
    return s;
}

// ---------------------------------------------------------------- STL

std::string binary_stl(const std::string& header, const std::vector<std::array<float, 9>>& facets,
                       std::int64_t count = -1, const std::string& tail = "") {
    // Builds 80 header bytes, a 4-byte count, then 50 bytes per facet: 12 for the normal, 36 for
    // the points and 2 zeros. Two facets make 84 + 2 * 50 = 184 bytes. Numbers are copied in the
    // machine's byte order, which is the format's on little-endian machines. The resize also cuts
    // a header longer than 80.
    std::string s = header;
    s.resize(80, '\0');
    // A negative count stands for the true number of facets; other values are written as given, so
    // a test can announce a wrong one. The parameter has 64 bits so that 0xFFFFFFFF stays positive
    // and is not mistaken for the default.
    const std::uint32_t n = count < 0 ? std::uint32_t(facets.size()) : std::uint32_t(count);
    s.append(reinterpret_cast<const char*>(&n), 4);
    for (const auto& f : facets) {
        const float normal[3] = {0, 0, 1};
        s.append(reinterpret_cast<const char*>(normal), 12);
        s.append(reinterpret_cast<const char*>(f.data()), 36);
        s.append(2, '\0');
    }
    return s + tail;
}

// Layout, letter case and number form must not change the mesh. The six corners merge into four
// vertices numbered by first appearance, so the second triangle, 0 0 0, 1 1 0, 0 1 0, becomes 0,
// 2, 3.
void stl_ascii_spellings() {
    struct Case {
        const char* what;
        std::string text;
    };
    // Each spells the same two triangles of the unit square.
    const std::vector<Case> cases{
        {"plain",
         "solid square\n"
         "  facet normal 0 0 1\n    outer loop\n"
         "      vertex 0 0 0\n      vertex 1 0 0\n      vertex 1 1 0\n"
         "    endloop\n  endfacet\n"
         "  facet normal 0 0 1\n    outer loop\n"
         "      vertex 0 0 0\n      vertex 1 1 0\n      vertex 0 1 0\n"
         "    endloop\n  endfacet\n"
         "endsolid square\n"},
        {"capitals, tabs, CRLF, blank lines, other number forms, no end of line",
         "\r\n  SOLID\tsquare \r\n\r\n"
         "FACET NORMAL 0 0 1\r\nOUTER LOOP\r\n"
         "VERTEX -0 +0.0 0e5\r\nVertex 1. 0x0p0 -0.0\r\n\tvertex 0x1p0 1e0 0\r\n"
         "ENDLOOP\r\nENDFACET\r\n"
         "facet normal -nan(ind) 1.#QNAN inf\nouter loop\n"
         "vertex 0 0 0\nvertex 1 1 0\nvertex .0 10e-1 0\nendloop\nendfacet\n"
         "EndSolid square"},
        {"one word after another, no normal, no endsolid",
         "solid square\nfacet outer loop vertex 0 0 0 vertex 1 0 0 vertex 1 1 0 endloop endfacet "
         "facet normal 0 0 1 outer loop vertex 0 0 0 vertex 1 1 0 vertex 0 1 0 endloop endfacet\n"},
    };
    for (const Case& c : cases) {
        const MeshData m = read_stl(c.text);
        // Vector comparison uses float ==, under which -0 equals 0. The second case needs that, as
        // it writes its first corner with -0; its second facet then names the same corner with a
        // plain 0, and the two must still merge into vertex 0.
        const std::vector<float> positions{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
        const std::vector<std::int32_t> indices{0, 1, 2, 0, 2, 3};
        const std::vector<std::int64_t> offsets{0, 3, 6};
        // Facet normals are read past and not stored. The forms -nan(ind), 1.#QNAN and inf in the
        // second case must therefore be accepted as numbers and yet leave normals empty.
        const bool ok = m.positions == positions && m.indices == indices && m.offsets == offsets &&
                        m.objects.size() == 1 && m.objects[0].name == "square" &&
                        m.normals.empty() && m.uvs.empty();
        if (!ok) std::fprintf(stderr, "ASCII STL case: %s\n", c.what);
        CHECK(ok);
    }
}

void stl_ascii_solids_and_polygons() {
    const MeshData m = read_stl(
        "solid first one\n"
        "facet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 1 1 0\nvertex 0 1 0\n"
        "endloop\nendfacet\n"
        "facet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nendloop\nendfacet\n"
        "endsolid first one\n"
        "solid\n"
        "facet normal 0 0 1\nouter loop\nvertex 1 0 0\nvertex 1 1 0\nvertex 2 0 0\n"
        "endloop\nendfacet\n"
        "endsolid\n"
        "solid empty\nendsolid empty\n");
    // The second solid gets its own copies of the points it shares with the
    // first, and the short loop leaves no vertices behind.
    CHECK(m.vertex_count() == 7);
    // Merging stops at the border of a solid: the point 1 0 0 is vertex 1 in the first solid and
    // vertex 4 in the second. The four-point loop stays one face of four corners and is not cut
    // into triangles, hence the offsets 0, 4, 7.
    CHECK((m.indices == std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6}));
    CHECK((m.offsets == std::vector<std::int64_t>{0, 4, 7}));
    CHECK(m.skipped_faces == 1);
    CHECK(m.objects.size() == 3);
    // CHECK counts a failure and goes on, so the entries are looked at just when all three exist.
    // The same guard stands before other indexed checks in this file.
    if (m.objects.size() == 3) {
        CHECK(m.objects[0].name == "first one" && m.objects[0].first_face == 0 &&
              m.objects[0].first_vertex == 0);
        CHECK(m.objects[1].name.empty() && m.objects[1].first_face == 1 &&
              m.objects[1].first_vertex == 4);
        // A solid without facets still becomes an object. It starts at the totals reached so far,
        // 2 faces and 7 vertices, which makes its range empty.
        CHECK(m.objects[2].name == "empty" && m.objects[2].first_face == 2 &&
              m.objects[2].first_vertex == 7);
    }
}

void stl_ascii_errors() {
    const std::string head = "solid s\nfacet normal 0 0 1\nouter loop\n";
    const std::string tail = "endloop\nendfacet\nendsolid s\n";
    const std::string v3 = "vertex 0 0 0\nvertex 1 0 0\nvertex 1 1 0\n";
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases{
        {head + "vertex 0 0\nvertex 1 0 0\nvertex 1 1 0\n" + tail,
         "line 5: expected a number, found 'vertex'"},
        {head + "vertex 0 0 0,5\n" + tail, "line 4: expected a number, found '0,5'"},
        {head + "vertex 0 0 1e\n" + tail, "line 4: expected a number"},
        {head + "vertex 0 0 0 0\n" + tail, "line 4: expected 'vertex' or 'endloop', found '0'"},
        {head + v3 + "endfacet\n", "line 7: expected 'vertex' or 'endloop', found 'endfacet'"},
        {head + v3 + "endloop\n", "line 8: expected 'endfacet', found the end of the file"},
        {head + v3, "line 7: expected 'vertex' or 'endloop', found the end of the file"},
        {"solid s\nfacet normal 0 0 1\nouter\n" + v3 + tail, "line 4: expected 'outer loop'"},
        {"solid s\nfacet normal 0 1\nouter loop\n" + v3 + tail,
         "line 3: expected 'outer loop', found 'loop'"},
        {"solid s\nfacets normal 0 0 1\n",
         "line 2: expected 'facet' or 'endsolid', found 'facets'"},
        {head + v3 + tail + "\n\nfacet\n", "line 12: expected 'solid', found 'facet'"},
        {"solid s\nendsolid s\n\x01\x02\x7f", "line 3: expected 'solid', found '\?\?\?'"},
        {"solid s\nendsolid\n" + std::string(100, 'x'),
         "line 3: expected 'solid', found '" + std::string(40, 'x') + "...'"},
    };
    for (const Case& c : cases) {
        check_error("ASCII STL", [&] { read_stl(c.text); }, c.message);
    }
}

void stl_binary() {
    using F = std::array<float, 9>;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The second triangle writes some zeros as -0. Its first corner must still merge with vertex 0
    // of the first triangle, so zeros of either sign have to count as the same coordinate.
    const std::vector<F> square{{0, 0, 0, 1, 0, 0, 1, 1, 0}, {-0.0f, 0, 0, 1, 1, 0, 0, 1, -0.0f}};

    // The s suffix keeps the zero byte and what follows it in the string. The object's name is the
    // text after "quarvel ", up to that zero and without the trailing blanks.
    MeshData m = read_stl(binary_stl("quarvel my part  \t\0junk"s, square));
    CHECK((m.positions == std::vector<float>{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}));
    CHECK((m.indices == std::vector<std::int32_t>{0, 1, 2, 0, 2, 3}));
    CHECK((m.offsets == std::vector<std::int64_t>{0, 3, 6}));
    CHECK(m.objects.size() == 1 && m.objects[0].name == "my part");
    CHECK(m.normals.empty());

    // A header that starts like ASCII STL does not matter when the size fits.
    m = read_stl(binary_stl("solid facet endsolid\nfacet\n", square));
    // The file has 184 bytes, just what its count of 2 calls for, and that outweighs the ASCII
    // words. No object appears because the header does not begin with "quarvel ".
    CHECK(m.vertex_count() == 4 && m.face_count() == 2 && m.objects.empty());

    // Bitwise equal points merge, NaN included; nearly equal ones do not.
    m = read_stl(binary_stl("", {{nan, 0, 0, 1, 0, 0, 1, 1, 0},
                                 {nan, 0, 0, 1, 1, 0, std::nextafter(1.0f, 2.0f), 1, 0}}));
    // Corners 1 and 4 join through their equal NaN bits, and 1 1 0 is shared as well. The last
    // point lies one float step beside 1 1 0 and stays apart as vertex 3. Comparing with == alone
    // would give five vertices, since NaN is unequal to itself.
    CHECK(m.vertex_count() == 4);
    CHECK((m.indices == std::vector<std::int32_t>{0, 1, 2, 0, 2, 3}));

    // No triangles at all; padding shorter than one record.
    CHECK(read_stl(binary_stl("", {})).face_count() == 0);
    m = read_stl(binary_stl("", square, -1, std::string(49, '\0')));
    CHECK(m.face_count() == 2 && m.vertex_count() == 4);

    // Many distinct points, so that the table has to grow.
    std::vector<F> strip;
    for (int i = 0; i < 5000; ++i) {
        const float x = float(i);
        strip.push_back({x, 0, 0, x + 1, 0, 0, x, 1, 0});
        strip.push_back({x + 1, 0, 0, x + 1, 1, 0, x, 1, 0});
    }
    m = read_stl(binary_stl("", strip));
    // The strip has 5000 squares between 5001 columns of two points each, hence 10002 vertices.
    // Its 10000 triangles have 30000 corners. The loops below start with ok already false when a
    // size is wrong, so they do not index vectors of unexpected length.
    bool ok = m.vertex_count() == 10002 && m.indices.size() == 30000;
    for (std::size_t t = 0; ok && t < strip.size(); ++t) {
        for (std::size_t k = 0; k < 9; ++k) {
            // k counts the nine floats of a facet: k / 3 is the corner and k % 3 the coordinate. k
            // = 7 is y of corner 2.
            const std::size_t v = std::size_t(m.indices[t * 3 + k / 3]);
            ok = ok && m.positions[v * 3 + k % 3] == strip[t][k];
        }
    }
    CHECK(ok);

    struct Case {
        std::string file;
        std::string message;
    };
    // The sizes follow from 84 + 50 * count: 3 triangles need 234 bytes, and an announced 1 leaves
    // the bytes from 134 on unexplained. The count 4294967295 needs 214748364834 bytes, which
    // 32-bit arithmetic would wrap to a small number. Fifty extra bytes are refused, where the 49
    // above passed as padding. Files under 84 bytes without ASCII facets are not taken for STL at
    // all.
    const std::vector<Case> cases{
        {binary_stl("", square, 3),
         "byte 80: the header announces 3 triangles (needs 234 bytes) "
         "but the file has 184"},
        {binary_stl("", square, 0xFFFFFFFF),
         "byte 80: the header announces 4294967295 triangles (needs 214748364834 bytes)"},
        {binary_stl("", square, -1, std::string(50, ' ')),
         "byte 184: 50 bytes follow the 2 triangles that the header announces"},
        {binary_stl("", square, 1), "byte 134: 50 bytes follow the 1 triangles"},
        {std::string(83, '\0'), "byte 0: not an STL file"},
        {"", "byte 0: not an STL file"},
        {"solid x\n", "byte 0: not an STL file"},
        {"solid x\nvertex 1 2 3\n" + std::string(100, ' '), "byte 80: the header announces"},
    };
    for (const Case& c : cases) check_error("binary STL", [&] { read_stl(c.file); }, c.message);
}

// Every triangle read back, as its three points, in order.
std::vector<float> triangle_points(const MeshData& m) {
    // Writes each corner out as its coordinates, so comparisons do not depend on how the reader
    // merged and numbered vertices. With triangles alone, triangle t begins at float t * 9.
    std::vector<float> points;
    for (std::size_t f = 0; f < m.face_count(); ++f) {
        for (std::int64_t i = m.offsets[f]; i < m.offsets[f + 1]; ++i) {
            const float* p = m.positions.data() + std::size_t(m.indices[std::size_t(i)]) * 3;
            points.insert(points.end(), p, p + 3);
        }
    }
    return points;
}

// Repeats far apart in the file, in both forms and in several solids: every
// point is one vertex per solid (the binary file has one), numbered by first
// appearance.  Both objects use the same points.
void stl_merging_far_apart() {
    constexpr std::int32_t n = 30000;  // points per object
    Soup soup;
    for (std::int32_t v = 0; v < 2 * n; ++v) {
        // Vertices v and v + n get the same position, since both give the same w. The remainder
        // and quotient by 173 put each w at its own grid place: w = 200 lies at (27, 1, 0). Odd w
        // get a negative zero in z, which has to come back with its sign.
        const std::int32_t w = v % n;
        soup.positions.insert(soup.positions.end(),
                              {float(w % 173), float(w / 173), w % 2 ? -0.0f : 0});
    }
    // Each object's faces visit its points in a scattered order, twice.
    for (int object = 0; object < 2; ++object) {
        for (std::int32_t i = 0; i < n; ++i) {
            // 7919 and 104729 share no factor with 30000, so over the loop a, b and c each reach
            // every point of the object once, with uses of one point scattered through the file.
            // The products need 64 bits: 29999 * 104729 is over three thousand million, more than
            // a 32-bit int holds.
            const std::int32_t a = object * n + std::int32_t((std::int64_t(i) * 7919) % n);
            const std::int32_t b = object * n + std::int32_t((std::int64_t(i) * 7919 + 1) % n);
            const std::int32_t c = object * n + std::int32_t((std::int64_t(i) * 104729 + 5) % n);
            soup.face({a, b, c});
        }
    }
    soup.objects = {{"one", 0, 0}, {"two", n, n}};
    for (const bool binary : {true, false}) {
        std::string out;
        write_stl(soup.view(), out, binary);
        const MeshData m = read_stl(out);
        CHECK(m.face_count() == std::size_t(2 * n));
        // Both objects have the same 30000 points. The binary file has no solids to keep them
        // apart and gives 30000 vertices, while the text file gives 60000.
        CHECK(m.vertex_count() == std::size_t(binary ? n : 2 * n));
        // Same points face by face, and first appearances in order.
        bool same = m.indices.size() == soup.indices.size();
        std::int32_t seen = 0;
        for (std::size_t i = 0; same && i < m.indices.size(); ++i) {
            const float* p = &m.positions[std::size_t(m.indices[i]) * 3];
            const float* q = &soup.positions[std::size_t(soup.indices[i]) * 3];
            same = same_bits(p[0], q[0]) && same_bits(p[1], q[1]) && same_bits(p[2], q[2]);
            // seen is the next vertex number not used yet. An index equal to it is a first
            // appearance and raises it; a larger one means that a number was passed over, and the
            // next line catches that. Indices 0, 1, 0, 2 pass, but 0, 2 fail at the 2, as seen is
            // still 1.
            if (m.indices[i] == seen) ++seen;
            same = same && m.indices[i] < seen;
        }
        CHECK(same);
        if (!binary) {
            CHECK(m.objects.size() == 2 && m.objects[1].first_vertex == n);
        }
    }
}

void stl_written_reads_back() {
    Soup soup = mixed_soup();
    soup.objects = {{"part", 0, 0}};
    for (const bool binary : {true, false}) {
        // The writers append: what the string already holds must stay in front, so the file starts
        // at byte 4.
        std::string out = "kept";
        write_stl(soup.view(), out, binary);
        CHECK(out.compare(0, 4, "kept") == 0);
        const MeshData m = read_stl(out.substr(4));
        // Quad: 2, pentagon: 3, flat triangle: 1; the two-entry face is left out.
        CHECK(m.face_count() == 6);
        CHECK(m.objects.size() == 1 && m.objects[0].name == "part");
        // The points come back bit for bit, and in the faces' winding.
        const std::vector<float> points = triangle_points(m);
        CHECK(points.size() == 18 * 3);
        if (points.size() == 18 * 3) {
            // The quad's first triangle is expected to be corners 0, 1, 2, whose coordinates are
            // the first nine floats of the table.
            CHECK(std::equal(points.begin(), points.begin() + 9, soup.positions.begin()));
            const float last[] = {5, 5, 5, 5, 5, 5, -0.0f, 1e-30f, 3.4e38f};
            bool same = true;
            // The flat triangle is the sixth, so its floats begin at 5 * 9 = 45. It needs
            // same_bits because == would accept 0 for its -0.
            for (std::size_t k = 0; k < 9; ++k) same = same && same_bits(points[45 + k], last[k]);
            CHECK(same);
        }
        // All of the pentagon's triangles face +z, as it does.
        for (std::size_t f = 2; f < 5 && m.face_count() == 6; ++f) {
            const float* a = &points[f * 9];
            // This is z of the cross product of edges a-b and a-c, positive for a triangle that
            // runs counterclockwise seen from +z. A fan from corner 4 would fail it: triangle 4,
            // 6, 7 has the edges (2, 2) and (1, 0.5), giving 2 * 0.5 - 2 * 1 = -1.
            const double cz = (double(a[3]) - a[0]) * (double(a[7]) - a[1]) -
                              (double(a[4]) - a[1]) * (double(a[6]) - a[0]);
            CHECK(cz > 0);
        }
    }
}

void stl_facet_normals() {
    Soup soup = mixed_soup();
    std::string out;
    write_stl(soup.view(), out, true);
    CHECK(out.size() == 84 + 6 * 50);
    // The soup has no objects and so no name, and the header is the prefix filled up with blanks.
    CHECK(out.compare(0, 80, "quarvel " + std::string(72, ' ')) == 0);
    for (std::size_t t = 0; t < 6 && out.size() == 384; ++t) {
        float n[3];
        // Copied out because facet records are not aligned for floats: the second starts at byte
        // 84 + 50 = 134, which is no multiple of 4.
        std::memcpy(n, out.data() + 84 + t * 50, 12);
        if (t < 5) {
            CHECK(n[0] == 0 && n[1] == 0 && n[2] == 1);
        } else {
            CHECK(n[0] == 0 && n[1] == 0 && n[2] == 0);  // no area: zero, not NaN
        }
        // The normal and the three points take 12 + 36 = 48 bytes, so the record's two closing
        // bytes are 48 and 49.
        CHECK(out[84 + t * 50 + 48] == 0 && out[84 + t * 50 + 49] == 0);
    }
    // Unit length for a large tilted triangle whose cross product would
    // overflow in float.
    Soup big;
    // The edges are (3e38, 0, 0) and (0, 2e38, 2e38), with the cross product (0, -6e76, 6e76). A
    // float ends near 3.4e38, but a double holds this and its squared length, and the unit normal
    // comes out as about (0, -0.7071, 0.7071).
    big.positions = {0, 0, 0, 3e38f, 0, 0, 0, 2e38f, 2e38f};
    big.face({0, 1, 2});
    out.clear();
    write_stl(big.view(), out, true);
    float n[3];
    std::memcpy(n, out.data() + 84, 12);
    CHECK(n[0] == 0 && std::abs(n[1] + std::sqrt(0.5f)) < 1e-6f &&
          std::abs(n[2] - std::sqrt(0.5f)) < 1e-6f);
    out.clear();
    write_stl(big.view(), out, false);
    // Text shows the sign of a zero, so this also demands that x is written as 0 and not as -0,
    // which the == on n[0] above cannot tell apart.
    CHECK(out.find("facet normal 0 -0.70710677 0.70710677\n") != std::string::npos);
}

void stl_names() {
    struct Case {
        std::string name;
        std::string header_text;  // after "quarvel ", before the padding
    };
    const std::string e_acute = "\xc3\xa9";
    std::string long_name;
    for (int i = 0; i < 40; ++i) long_name += e_acute;  // 80 bytes
    // The header's 80 bytes less the 8 of "quarvel " leave 72 for a name. In two-byte characters
    // that is 36 whole ones. With an a in front, byte 72 would be the first half of a character,
    // so the cut moves back and 71 bytes remain. The name "solid" checks that the word causes no
    // trouble in a binary file.
    const std::vector<Case> cases{
        {"solid", "solid"},
        {std::string(100, 'a'), std::string(72, 'a')},
        {long_name, long_name.substr(0, 72)},
        {"a" + long_name, "a" + long_name.substr(0, 70)},  // not half of an é
    };
    for (const Case& c : cases) {
        Soup soup = mixed_soup();
        soup.objects = {{c.name, 0, 0}};
        std::string out;
        write_stl(soup.view(), out, true);
        std::string header = "quarvel " + c.header_text;
        header.resize(80, ' ');
        CHECK(out.compare(0, 80, header) == 0);
        const MeshData m = read_stl(out);
        // What returns is the name as cut for the header, with the blanks that fill it removed.
        CHECK(m.objects.size() == 1 && m.objects[0].name == c.header_text);
    }

    // Several objects: one solid each, names made printable.
    Soup soup = mixed_soup();
    // A line end inside a name would end the solid's opening line early, so control characters are
    // written as underscores. The unnamed object gets the bare word solid, with no blank after it.
    soup.objects = {{"a\tb\nc", 0, 0}, {"", 1, 4}, {"last", 2, 9}};
    std::string out;
    write_stl(soup.view(), out, false);
    CHECK(out.compare(0, 12, "solid a_b_c\n") == 0);
    CHECK(out.find("\nendsolid a_b_c\nsolid\n") != std::string::npos);
    const std::string end = "endfacet\nendsolid last\n";
    CHECK(out.size() > end.size() && out.compare(out.size() - end.size(), end.size(), end) == 0);
    const MeshData m = read_stl(out);
    CHECK(m.objects.size() == 3 && m.face_count() == 6);
    if (m.objects.size() == 3) {
        CHECK(m.objects[0].name == "a_b_c" && m.objects[0].first_face == 0);
        // First faces now count triangles. The quad gave 2 and the pentagon 3, so the objects that
        // began at faces 1 and 2 of the soup begin at 2 and 5. The two-entry face belonged to the
        // last object and adds nothing.
        CHECK(m.objects[1].name.empty() && m.objects[1].first_face == 2);
        CHECK(m.objects[2].name == "last" && m.objects[2].first_face == 5);
    }
}

// Shortest round-trip text: every float comes back as it was.
void stl_ascii_floats_round_trip() {
    Soup soup;
    // A fixed start value gives the same floats on every run. The sequence relies on unsigned
    // arithmetic, which wraps without overflow being an error.
    std::uint32_t bits = 12345;
    for (int i = 0; i < 3000; ++i) {
        bits = bits * 1664525u + 1013904223u;
        float v;
        std::memcpy(&v, &bits, 4);
        // Bit patterns that mean infinity or NaN are replaced by the loop number, so the text form
        // is tested with finite values of widely different sizes.
        if (!std::isfinite(v)) v = float(i);
        soup.positions.push_back(v);
    }
    // Each face takes two new vertices and repeats the second, so 1000 vertices make 500
    // triangles. They have no area, and the writer must put them out all the same.
    for (std::int32_t v = 0; v < 1000; v += 2) soup.face({v, v + 1, v + 1});
    std::string out;
    write_stl(soup.view(), out, false);
    const MeshData m = read_stl(out);
    const std::vector<float> points = triangle_points(m);
    bool same = points.size() == 500 * 9;
    for (std::size_t t = 0; same && t < 500; ++t) {
        for (std::size_t k = 0; k < 9; ++k) {
            // Triangle t has the corners 2t, 2t + 1, 2t + 1: its first three floats come from the
            // even vertex and the other six from the odd one. For t = 3 and k = 7 that is vertex
            // 7, coordinate 1.
            const std::size_t v = t * 2 + (k < 3 ? 0 : 1);
            same = same_bits(points[t * 9 + k], soup.positions[v * 3 + k % 3]);
        }
    }
    CHECK(same);
}

// ---------------------------------------------------------------- OFF

void off_spellings() {
    struct Case {
        const char* what;
        std::string text;
    };
    // Each spells a unit square and a triangle on its top edge.
    const std::vector<Case> cases{
        {"plain", "OFF\n5 2 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n0.5 2 0\n4 0 1 2 3\n3 3 2 4\n"},
        {"counts on the keyword line, no edge count",
         "OFF 5 2\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n0.5 2 0\n4 0 1 2 3\n3 3 2 4\n"},
        {"counts glued to the keyword",
         "OFF5 2 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n.5 2 0\n"
         "4 0 1 2 3\n3 3 2 4"},
        {"comments, blank lines, CRLF, tabs",
         "# made by hand\r\n\r\nOFF # keyword\r\n# counts next\r\n\t5  2\t0 # edges\r\n"
         "0 0 0\r\n# between vertices\r\n1 0 0#glued comment\r\n+1 1e0 -0\r\n\r\n0 0x1p0 0\r\n"
         "5e-1 2 0\r\n4 0 1 2 3 # a quad\r\n\r\n3 3 2 4\r\n# the end\r\n"},
        {"colours after faces and vertices, a face over two lines",
         "OFF\n5 2 0\n0 0 0 255 0 0\n1 0 0 0 255 0 1\n1 1 0\n0 1 0\n0.5 2 0\n"
         "4 0 1\n # wrapped\n 2 3 1.0 0.5 0.5 1.0\n3 3 2 4 7\n# edges would follow\n1 2\n"},
        {"COFF",
         "COFF\n5 2 6\n0 0 0 1 0 0 1\n1 0 0 1 1 1\n1 1 0 0.5 0.5 0.5 0.5\n0 1 0 1 0 0\n"
         "0.5 2 0 9 9 9\n4 0 1 2 3\n3 3 2 4\n"},
    };
    // Colours leave no trace in the result. After a face's last corner the rest of its line is
    // passed over, otherwise the 7 behind "3 3 2 4" would be taken for the start of more data. A
    // face cut short by a line end goes on to the next line until its corners are complete.
    const std::vector<float> positions{0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0.5f, 2, 0};
    const std::vector<std::int32_t> indices{0, 1, 2, 3, 3, 2, 4};
    const std::vector<std::int64_t> offsets{0, 4, 7};
    for (const Case& c : cases) {
        const MeshData m = read_off(c.text);
        const bool ok = m.positions == positions && m.indices == indices && m.offsets == offsets &&
                        m.normals.empty() && m.uvs.empty() && m.objects.empty() &&
                        m.skipped_faces == 0;
        if (!ok) std::fprintf(stderr, "OFF case: %s\n", c.what);
        CHECK(ok);
    }
}

void off_attributes_and_short_faces() {
    MeshData m = read_off("NOFF\n3 1 0\n0 0 0 0 0 1\n1 0 0 0 0 -1\n0 1 0 nan 1 0\n3 0 1 2\n");
    // The normal follows the position on each line, and vertex v owns floats 3v to 3v + 2. The
    // word nan must be accepted as a coordinate: it stands in x of vertex 2, which is float 6.
    CHECK(m.normals.size() == 9 && m.uvs.empty());
    if (m.normals.size() == 9) {
        CHECK(m.normals[2] == 1 && m.normals[5] == -1 && std::isnan(m.normals[6]) &&
              m.normals[7] == 1);
    }
    m = read_off("STOFF\n3 1 0\n0 0 0 0.25 0.5\n1 0 0 1 0\n0 1 0 0 1 77\n3 0 1 2\n");
    // Without a C in the keyword the texture coordinates are the first two values after the
    // position, so the 77 is passed over and not taken as part of the pair.
    CHECK((m.uvs == std::vector<float>{0.25f, 0.5f, 1, 0, 0, 1}) && m.normals.empty());
    // With a colour between, the texture coordinates are the last two
    // values, whatever the colour's length.
    m = read_off(
        "STCNOFF\n3 1 0\n0 0 0 0 0 1 1 0 0 1 0.25 0.5\n1 0 0 0 0 1 1 1 1 1 0\n"
        "0 1 0 0 0 1 7 0 1\n3 0 1 2\n");
    // The lines hold position, normal, colour and texture coordinates in that order, with colours
    // of four, three and one values. A reader that assumed one fixed colour length would take the
    // wrong pair from at least one of them.
    CHECK((m.uvs == std::vector<float>{0.25f, 0.5f, 1, 0, 0, 1}));
    CHECK(m.normals.size() == 9 && m.positions.size() == 9 && m.positions[7] == 1);

    m = read_off("OFF\n4 5 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n0\n2 0 1\n3 0 1 2\n1 3\n3 0 2 3\n");
    CHECK((m.indices == std::vector<std::int32_t>{0, 1, 2, 0, 2, 3}));
    CHECK((m.offsets == std::vector<std::int64_t>{0, 3, 6}));
    // The faces of 0, 2 and 1 corners are counted here and add neither indices nor an offset.
    // Their vertex numbers still have to be consumed so that the next face starts at its own
    // count.
    CHECK(m.skipped_faces == 3);

    // No faces, no vertices.
    m = read_off("OFF\n0 0 0\n");
    CHECK(m.vertex_count() == 0 && m.face_count() == 0);
}

void off_errors() {
    // Announced counts are first held against the bytes that follow them, so a very short file
    // would fail there. This comment line adds bytes but no values and lets a case reach the error
    // it is about.
    const std::string pad = "\n# padding to get past the size check ......................\n";
    const std::string tri = "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n";
    struct Case {
        std::string text;
        std::string message;
    };
    // The keyword's letters have a fixed order, so STNCOFF is refused although STCNOFF can be
    // read. Of the two huge counts, the one with 20 digits does not fit 64 bits and is quoted as a
    // bad number. 9223372036854775807 does fit a signed 64-bit integer, so the size check must
    // refuse it without overflowing on the way.
    const std::vector<Case> cases{
        {"", "line 1: not an OFF file"},
        {"ply\nformat ascii 1.0\n", "line 1: not an OFF file"},
        {"# comment\n\n  OBJ\n", "line 3: not an OFF file"},
        {"OFFICE 1 2 3\n", "line 1: not an OFF file"},
        {"STNCOFF\n", "line 1: not an OFF file"},
        {"OFF BINARY\n", "line 1: binary OFF is not supported"},
        {"4OFF\n3 1 0\n", "line 1: only three-dimensional OFF can be read, not 4OFF"},
        {"STC4nOFF\n", "line 1: only three-dimensional OFF can be read, not STC4nOFF"},
        {"OFF\n", "line 2: the file ends before the numbers of vertices, faces and edges"},
        {"OFF\n3\n",
         "line 2: expected the numbers of vertices, faces and edges, found the line end"},
        {"OFF\n3 1 0 0\n", "line 2: expected the numbers of vertices, faces and edges, found '0'"},
        {"OFF\n-1 0 0\n", "line 2: expected the numbers of vertices, faces and edges, found '-1'"},
        {"OFF\n3 1.5 0\n",
         "line 2: expected the numbers of vertices, faces and edges, found '1.5'"},
        {"OFF 99999999999999999999 1 0\n",
         "line 1: expected the numbers of vertices, faces and "
         "edges, found '99999999999999999999'"},
        {"OFF\n1000000000 1 0\n0 0 0\n",
         "line 2: the header announces 1000000000 vertices and 1 "
         "faces, more than the 6 bytes after it can hold"},
        {"OFF 0 9223372036854775807 0\n",
         "line 1: the header announces 0 vertices and "
         "9223372036854775807 faces"},
        {"OFF\n1 0 0\n0 0\n" + pad, "line 3: expected a vertex coordinate, found the line end"},
        {"OFF\n1 0 0\n0 0 x\n" + pad, "line 3: expected a vertex coordinate, found 'x'"},
        {"OFF\n1 0 0\n0 0 1,5\n" + pad, "line 3: expected a vertex coordinate, found '1,5'"},
        {"NOFF\n1 0 0\n0 0 0 1 0\n" + pad, "line 3: expected a normal coordinate, found the line"},
        {"STCOFF\n1 0 0\n0 0 0 1 0\n" + pad, "line 3: expected a colour and two texture"},
        {"STOFF\n1 0 0\n0 0 0 1 z\n" + pad, "line 3: expected a texture coordinate, found 'z'"},
        {"OFF\n2 0 0\n0 0 0\n" + pad, "line 6: the file ends after 1 of 2 vertices"},
        {tri + "3 0 1 3\n", "line 6: face 0 names vertex 3, but there are 3 vertices"},
        {tri + "3 0 -1 2\n", "line 6: face 0 names vertex -1, but there are 3 vertices"},
        {tri + "3 0 1 2.0\n", "line 6: expected a vertex number, found '2.0'"},
        {tri + "3 0 1\n", "line 7: the file ends inside face 0"},
        {tri + "x 0 1 2\n", "line 6: expected the number of corners of face 0, found 'x'"},
        {tri + "-3 0 1 2\n", "line 6: expected the number of corners of face 0, found '-3'"},
        {"OFF\n3 2 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", "line 7: the file ends after 1 of 2 faces"},
    };
    for (const Case& c : cases) check_error("OFF", [&] { read_off(c.text); }, c.message);
}

void off_written_reads_back() {
    Soup soup = mixed_soup();
    std::vector<float> normals, uvs;
    for (std::size_t v = 0; v < 11; ++v) {
        // The values are awkward in text: thirds without a short decimal form, 1e-40, which lies
        // below the normal float range, and one NaN at vertex 4. That NaN is component 2, so its
        // index is 4 * 3 + 2 = 14.
        normals.insert(normals.end(), {0.1f * float(v), -1.0f / 3, v == 4 ? NAN : 1e-40f});
        uvs.insert(uvs.end(), {float(v) / 7, 1 - float(v) / 9});
    }
    struct Case {
        bool normals, uvs;
        const char* keyword;
    };
    for (const Case& c : {Case{false, false, "OFF\n"}, Case{true, false, "NOFF\n"},
                          Case{false, true, "STOFF\n"}, Case{true, true, "STNOFF\n"}}) {
        MeshView view = soup.view();
        // A null pointer tells the writer that the attribute is absent. The keyword must then lack
        // the matching letters, and the reader must return an empty vector for it.
        view.normals = c.normals ? normals.data() : nullptr;
        view.uvs = c.uvs ? uvs.data() : nullptr;
        std::string out = "kept";
        write_off(view, out);
        CHECK(out.compare(0, 4, "kept") == 0);
        out.erase(0, 4);
        CHECK(out.compare(0, std::strlen(c.keyword), c.keyword) == 0);
        // The counts are 11 vertices, 3 faces and 0 edges; the fourth face has two entries and is
        // left out. The last 0 of the compared text is already the first coordinate.
        CHECK(out.compare(std::strlen(c.keyword), 8, "11 3 0\n0") == 0);
        const MeshData m = read_off(out);
        bool same = m.positions.size() == soup.positions.size();
        for (std::size_t i = 0; same && i < m.positions.size(); ++i) {
            same = same_bits(m.positions[i], soup.positions[i]);
        }
        CHECK(same);
        same = m.normals.size() == (c.normals ? normals.size() : 0);
        for (std::size_t i = 0; same && i < m.normals.size(); ++i) {
            // The text nan carries no payload bits, so at index 14 any NaN is accepted. Everywhere
            // else the bits must match.
            same = same_bits(m.normals[i], normals[i]) || (std::isnan(m.normals[i]) && i == 14);
        }
        CHECK(same);
        CHECK(m.uvs == (c.uvs ? uvs : std::vector<float>{}));
        // OFF holds polygons, so unlike in STL the quad and the pentagon stay whole. The repeated
        // corner 9 is kept as well, since the flat face still has three entries.
        CHECK((m.indices == std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 10}));
        CHECK((m.offsets == std::vector<std::int64_t>{0, 4, 9, 12}));
    }
}

// ---------------------------------------------------------------- glTF

// Bytes laid out by hand, values at any alignment.
struct Bytes {
    std::vector<std::uint8_t> data;

    // Appends without padding and returns the object, so calls for different types chain into one
    // record. T is named at each call, which lets int literals such as -2 stand in a list of
    // floats and fixes the width of the small integers.
    template <typename T>
    Bytes& put(std::initializer_list<T> values) {
        for (T v : values) {
            const std::size_t at = data.size();
            // The place is kept as an index because resize may move the storage. memcpy is used
            // because that place need not be aligned for T.
            data.resize(at + sizeof v);
            std::memcpy(data.data() + at, &v, sizeof v);
        }
        return *this;
    }
};

void gltf_gather_floats() {
    // One byte of padding, then three interleaved vertices of a float
    // position and a normalised byte normal with a fourth byte (16 bytes
    // each), then integer columns of each type.
    Bytes b;
    // The padding byte moves everything off alignment. The three records start at bytes 1, 17 and
    // 33, and their normals 12 bytes later at 13, 29 and 45. The columns that follow start at 49,
    // 52, 58 and 64, and the buffer ends at 76.
    b.put<std::uint8_t>({0xEE});
    b.put<float>({1.5f, -2, 3}).put<std::int8_t>({127, -127, -128, 0});
    b.put<float>({4, 5, 6e30f}).put<std::int8_t>({0, 64, -64, 1});
    b.put<float>({-0.0f, 8, 9}).put<std::int8_t>({-1, 1, 0, 0});
    const std::size_t u8 = b.data.size();
    b.put<std::uint8_t>({255, 0, 51});
    const std::size_t i16 = b.data.size();
    b.put<std::int16_t>({32767, -32768, 16384});
    const std::size_t u16 = b.data.size();
    b.put<std::uint16_t>({65535, 0, 1});
    const std::size_t u32 = b.data.size();
    // A float has 24 significant bits, so neither 4294967295 nor 16777217 can be held exactly. The
    // uint case expects the neighbours that rounding picks, 4294967296 and 16777216.
    b.put<std::uint32_t>({4294967295u, 0, 16777217});
    const std::size_t size = b.data.size();

    struct Case {
        const char* what;
        // Offset and stride are in bytes. Stride 0 means that elements follow one another
        // directly, so three packed floats take 12 bytes, while 16 steps from one interleaved
        // record to the next.
        std::size_t offset, stride, count;
        int type, components;
        bool normalized;
        std::vector<float> expected;
    };
    // Normalised signed values are divided by the type's largest value and held at -1: a byte of
    // -128 would give -1.008 and becomes -1, just like -127. Unsigned ones are divided by 255 or
    // 65535, so 51 gives 0.2. The expected quotients are computed in double and rounded to float
    // once, since the comparison is by bits. With a count of 0 nothing is read, and even an offset
    // past the end is accepted.
    const std::vector<Case> cases{
        {"interleaved float positions",
         1,
         16,
         3,
         5126,
         3,
         false,
         {1.5f, -2, 3, 4, 5, 6e30f, -0.0f, 8, 9}},
        {"packed floats, unaligned", 1, 0, 3, 5126, 1, false, {1.5f, -2, 3}},
        {"whole records as floats", 1, 16, 2, 5126, 3, false, {1.5f, -2, 3, 4, 5, 6e30f}},
        {"normalised byte normals",
         13,
         16,
         3,
         5120,
         4,
         true,
         {1, -1, -1, 0, 0, float(64 / 127.0), float(-64 / 127.0), float(1 / 127.0),
          float(-1 / 127.0), float(1 / 127.0), 0, 0}},
        {"plain bytes", 13, 16, 1, 5120, 4, false, {127, -127, -128, 0}},
        {"normalised ubyte", u8, 0, 3, 5121, 1, true, {1, 0, 0.2f}},
        {"plain ubyte", u8, 1, 3, 5121, 1, false, {255, 0, 51}},
        {"normalised short", i16, 0, 1, 5122, 3, true, {1, -1, float(16384 / 32767.0)}},
        {"plain short", i16, 2, 3, 5122, 1, false, {32767, -32768, 16384}},
        {"normalised ushort", u16, 0, 3, 5123, 1, true, {1, 0, float(1 / 65535.0)}},
        {"uint", u32, 0, 3, 5125, 1, false, {4294967296.0f, 0, 16777216}},
        {"nothing, from past the end", size + 5, 0, 0, 5126, 3, false, {}},
    };
    for (const Case& c : cases) {
        std::vector<float> out(c.expected.size() + 1, 42.0f);
        // The last argument is the accessor's number, which appears in error messages.
        gather_floats(b.data.data(), size, c.offset, c.stride, c.count, c.type, c.components,
                      c.normalized, out.data(), 0);
        bool same = out.back() == 42.0f;  // nothing written past the end
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            same = same && same_bits(out[i], c.expected[i]);
        }
        if (!same) std::fprintf(stderr, "glTF gather: %s\n", c.what);
        CHECK(same);
    }

    // A 4x4 matrix: sixteen components per element.
    Bytes m;
    // 32 floats are two elements of 16 components, so out[17] is the second component of the
    // second matrix.
    for (int i = 0; i < 32; ++i) m.put<float>({float(i)});
    std::vector<float> out(32);
    gather_floats(m.data.data(), m.data.size(), 0, 0, 2, 5126, 16, false, out.data(), 0);
    CHECK(out[0] == 0 && out[17] == 17 && out[31] == 31);
}

void gltf_gather_indices() {
    Bytes b;
    b.put<std::uint8_t>({7, 200, 3});
    b.put<std::uint16_t>({65535, 9, 1, 2});  // at byte 3: unaligned
    // The columns start at bytes 0, 3 and 11, and the buffer ends at 23, the offset of the empty
    // case below. 4000000000 is too large for a signed 32-bit integer and shows that indices stay
    // unsigned.
    b.put<std::uint32_t>({4000000000u, 5, 6});
    struct Case {
        std::size_t offset, stride, count;
        int type;
        std::vector<std::uint32_t> expected;
    };
    // A stride larger than the element skips what lies between: from byte 3 in steps of 4, the
    // shorts 65535 and 1 are taken and 9 is left out.
    const std::vector<Case> cases{
        {0, 0, 3, 5121, {7, 200, 3}},
        {0, 2, 2, 5121, {7, 3}},
        {3, 0, 4, 5123, {65535, 9, 1, 2}},
        {3, 4, 2, 5123, {65535, 1}},
        {11, 0, 3, 5125, {4000000000u, 5, 6}},
        {11, 8, 2, 5125, {4000000000u, 6}},
        {23, 0, 0, 5125, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint32_t> out(c.expected.size() + 1, 42);
        gather_indices(b.data.data(), b.data.size(), c.offset, c.stride, c.count, c.type,
                       out.data(), 0);
        out.pop_back();
        CHECK(out == c.expected);
    }
}

void gltf_gather_errors() {
    std::vector<std::uint8_t> buffer(40);
    // The messages below spell this value and its fractions out as numbers, which takes a size_t
    // of 64 bits.
    const std::size_t huge = std::numeric_limits<std::size_t>::max();
    struct Case {
        std::size_t offset, stride, count;
        int type, components;
        std::string message;
    };
    // An access needs offset + (count - 1) * stride + element size bytes: 3 elements of 12 every
    // 16 need 44, more than 40. The huge cases would slip through if that sum wrapped. For huge /
    // 4 + 2 elements of 4 bytes the true total is 2^64 + 4, which wraps to 4, and offset huge - 3
    // plus 4 bytes wraps to 0. A stride below the element size, an unknown type and a component
    // count outside 1 to 16 are refused too.
    const std::vector<Case> cases{
        {0, 16, 3, 5126, 3,
         "accessor 7: 3 elements of 12 bytes every 16 bytes from byte 0 do not "
         "fit in the buffer of 40 bytes"},
        {0, 0, 4, 5126, 3, "accessor 7: 4 elements of 12 bytes every 12 bytes from byte 0"},
        {29, 0, 1, 5126, 3, "accessor 7: 1 elements of 12 bytes every 12 bytes from byte 29"},
        {41, 0, 1, 5121, 1, "accessor 7: 1 elements of 1 bytes every 1 bytes from byte 41"},
        {huge, 0, 1, 5121, 1, "accessor 7: 1 elements"},
        {huge - 3, 0, 1, 5126, 1, "accessor 7: 1 elements"},
        {0, 0, huge, 5126, 3, "accessor 7: 18446744073709551615 elements"},
        {0, 0, huge / 4 + 2, 5126, 1, "accessor 7: 4611686018427387905 elements"},
        {0, huge / 2, 3, 5121, 1, "accessor 7: 3 elements of 1 bytes every 9223372036854775807"},
        {0, 8, 1, 5126, 3, "accessor 7: the byte stride 8 is shorter than an element (12 bytes)"},
        {0, 0, 1, 5124, 1, "accessor 7: unknown component type 5124"},
        {0, 0, 1, 5126, 0, "accessor 7: 0 components per element; 1 to 16 are possible"},
        {0, 0, 1, 5126, 17, "accessor 7: 17 components per element"},
    };
    std::vector<float> out(64, 42.0f);
    for (const Case& c : cases) {
        check_error(
            "glTF gather",
            [&] {
                gather_floats(buffer.data(), buffer.size(), c.offset, c.stride, c.count, c.type,
                              c.components, false, out.data(), 7);
            },
            c.message);
    }
    // Every refusal must come before the first value is stored, so the output still holds nothing
    // but its fill value.
    CHECK(std::all_of(out.begin(), out.end(), [](float v) { return v == 42.0f; }));
    // Exactly fitting: the last element needs its own bytes, not a stride.
    gather_floats(buffer.data(), buffer.size(), 0, 16, 3, 5126, 2, false, out.data(), 7);
    // This ends at 28 + 3 * 4 = 40, and the call above at 2 * 16 + 8 = 40. If either were refused,
    // its exception would leave the test uncaught and end the run.
    gather_floats(buffer.data(), buffer.size(), 28, 0, 3, 5126, 1, false, out.data(), 7);

    std::vector<std::uint32_t> indices(64);
    check_error(
        "glTF indices",
        [&] { gather_indices(buffer.data(), buffer.size(), 0, 0, 1, 5126, indices.data(), 2); },
        "accessor 2: indices must be unsigned bytes, shorts or ints (5121, 5123, 5125), not "
        "component type 5126");
    // Signed bytes are a valid type for gather_floats but not here, since an index cannot be
    // negative.
    check_error(
        "glTF indices",
        [&] { gather_indices(buffer.data(), buffer.size(), 0, 0, 1, 5120, indices.data(), 2); },
        "accessor 2: indices must be");
    // The offset counts as well: ten ints would just fit in 40 bytes, but from byte 2 they end at
    // 42.
    check_error(
        "glTF indices",
        [&] { gather_indices(buffer.data(), buffer.size(), 2, 0, 10, 5125, indices.data(), 2); },
        "accessor 2: 10 elements of 4 bytes every 4 bytes from byte 2 do not fit");
    check_error(
        "glTF indices",
        [&] { gather_indices(buffer.data(), buffer.size(), 0, 1, 2, 5123, indices.data(), 2); },
        "accessor 2: the byte stride 1 is shorter than an element (2 bytes)");
}

}  // namespace

// Runs every test even after failures, so one run reports them all. The tests build their own data
// and share just the failures counter, so their order is free; the exit status tells the caller
// whether that counter stayed at 0.
int main() {
    stl_ascii_spellings();
    stl_ascii_solids_and_polygons();
    stl_ascii_errors();
    stl_binary();
    stl_merging_far_apart();
    stl_written_reads_back();
    stl_facet_normals();
    stl_names();
    stl_ascii_floats_round_trip();
    off_spellings();
    off_attributes_and_short_faces();
    off_errors();
    off_written_reads_back();
    gltf_gather_floats();
    gltf_gather_indices();
    gltf_gather_errors();
    if (failures) {
        std::fprintf(stderr, "%d check(s) failed\n", failures);
        return EXIT_FAILURE;
    }
    std::puts("exchange tests passed");
    return EXIT_SUCCESS;
}
