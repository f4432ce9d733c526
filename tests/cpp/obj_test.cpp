// Native tests of the OBJ reader and writer: exact round trips, tolerant and
// strict input, vertex splitting by attributes, points and polylines, and
// random damage to a valid file (run under the sanitizers).  With --bench it
// times reading and writing a 1M-quad grid instead.
#include "quarvel/core/exchange/obj.h"

#include <algorithm>
#include <chrono>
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

using namespace Quarvel::Exchange;

namespace {

// The length is passed along with the pointer, so zero bytes inside the text reach the reader
// instead of ending it.
MeshData read(const std::string& text) { return read_obj(text.data(), text.size()); }

// The view holds raw pointers into `d`, so `d` must outlive it and its arrays must not grow or be
// replaced meanwhile. An empty normal or uv array becomes a null pointer; `round_trip` relies on
// this to get the corner forms without those parts.
MeshView view_of(const MeshData& d) {
    MeshView v;
    v.positions = d.positions.data();
    v.normals = d.normals.empty() ? nullptr : d.normals.data();
    v.uvs = d.uvs.empty() ? nullptr : d.uvs.data();
    v.vertex_count = d.vertex_count();
    v.indices = d.indices.data();
    v.offsets = d.offsets.data();
    v.face_count = d.face_count();
    v.objects = d.objects;
    return v;
}

// `write_obj` appends to its output, so each call starts from a fresh string.
std::string write(const MeshData& d) {
    std::string out;
    write_obj(view_of(d), out);
    return out;
}

// Comparing bytes tells -0.0 from 0.0, which == would not. The `empty` test comes first because
// `data()` of an empty vector may be null, and `memcmp` must not be given a null pointer.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Equal, with any NaN equal to any NaN (the text form keeps no payload).
bool same_values(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // A NaN against a number is a difference. Once this line has passed, testing `a[i]` alone
        // in the next one is enough to know that both are numbers.
        if (std::isnan(a[i]) != std::isnan(b[i])) return false;
        if (!std::isnan(a[i]) && std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return false;
    }
    return true;
}

// Order counts: the lists must agree entry by entry, and names are compared as raw bytes.
bool same_objects(const std::vector<MeshData::Object>& a, const std::vector<MeshData::Object>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].first_face != b[i].first_face ||
            a[i].first_vertex != b[i].first_vertex) {
            return false;
        }
    }
    return true;
}

// Only the normals go through `same_values`, since a NaN there marks a vertex without a normal;
// positions and uvs must match bit for bit. `notes` is not compared, so a test that cares about it
// has to look at it itself.
bool same_mesh(const MeshData& a, const MeshData& b) {
    return same_bits(a.positions, b.positions) && same_values(a.normals, b.normals) &&
           same_bits(a.uvs, b.uvs) && a.indices == b.indices && a.offsets == b.offsets &&
           same_objects(a.objects, b.objects) && a.skipped_faces == b.skipped_faces;
}

// The message of the FileError that reading `text` throws ("" if none).
std::string error_of(const std::string& text) {
    // A text that reads without error gives "", so comparing the result with an expected message
    // also catches input that was wrongly accepted. Exceptions other than `FileError` pass through
    // and end the run.
    try {
        read(text);
    } catch (const FileError& e) {
        return e.what();
    }
    return "";
}

bool starts_with(const std::string& s, const std::string& prefix) {
    // `compare` limits the length to what `s` has, so a string shorter than the prefix just
    // compares unequal and nothing throws.
    return s.compare(0, prefix.size(), prefix) == 0;
}
bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

// Structural soundness of whatever the reader returned.
bool sound(const MeshData& d) {
    const std::size_t n = d.vertex_count();
    if (d.positions.size() != 3 * n) return false;
    // An attribute array is either absent or has an entry for every vertex; nothing in between is
    // accepted.
    if (!d.normals.empty() && d.normals.size() != 3 * n) return false;
    if (!d.uvs.empty() && d.uvs.size() != 2 * n) return false;
    // A mesh without faces still has the one offset 0, so an empty array is an error. The cast
    // turns a negative last offset into a huge number, which then fails the comparison with the
    // index count.
    if (d.offsets.empty() || d.offsets[0] != 0 ||
        std::uint64_t(d.offsets.back()) != d.indices.size())
        return false;
    // Offsets must rise strictly, which rules out empty faces: {0, 3, 5} is a triangle and a pair,
    // while {0, 3, 3} fails. Writing the bound as `f + 1 <` avoids subtracting from an unsigned
    // size.
    for (std::size_t f = 0; f + 1 < d.offsets.size(); ++f) {
        if (d.offsets[f + 1] <= d.offsets[f]) return false;
    }
    for (std::int32_t i : d.indices) {
        // The sign is tested first because the cast to an unsigned type would hide it.
        if (i < 0 || std::size_t(i) >= n) return false;
    }
    // Objects must come in face order. Two may start at the same face, and one may start at
    // `face_count()`, which is how an object without faces at the end of the file appears.
    std::int64_t face = 0;
    for (const auto& o : d.objects) {
        if (o.first_face < face || std::uint64_t(o.first_face) > d.face_count()) return false;
        face = o.first_face;
    }
    return true;
}

// A mesh with every kind of face and awkward floats; each vertex is named by
// some face of 3 or more corners, so that its normal and uv survive.
MeshData sample_mesh(bool normals, bool uvs) {
    MeshData d;
    const float odd[] = {0.0f,     -0.0f,           1.0f / 3.0f,
                         1e-45f,   1.17549435e-38f, 3.40282347e38f,
                         -2.5e-7f, 123456.789f,     std::numeric_limits<float>::infinity(),
                         0.1f,     -7.0f,           16777217.0f};
    // The fixed seed gives the same mesh in every run of one build, so a failure can be repeated.
    std::mt19937 rng(7);
    const std::size_t count = 40;
    for (std::size_t i = 0; i < 3 * count; ++i) {
        // The 12 odd values fill the positions of vertices 0 to 3; the rest are random. The bound
        // must stay equal to the length of `odd`.
        d.positions.push_back(i < 12 ? odd[i]
                                     : std::uniform_real_distribution<float>(-100, 100)(rng));
    }
    if (normals) {
        for (std::size_t i = 0; i < 3 * count; ++i)
            d.normals.push_back(std::uniform_real_distribution<float>(-1, 1)(rng));
        // Index 5 is 3 * 1 + 2, the z of vertex 1. Its x and y stay ordinary numbers, so
        // `same_mesh` also asks for those two back unchanged.
        d.normals[5] = std::numeric_limits<float>::quiet_NaN();  // a vertex without normal
    }
    if (uvs) {
        for (std::size_t i = 0; i < 2 * count; ++i)
            d.uvs.push_back(std::uniform_real_distribution<float>(0, 1)(rng));
    }
    // Appends one face and records where it ends. This counts on a new `MeshData` already holding
    // the leading offset 0.
    auto face = [&](std::vector<std::int32_t> list) {
        d.indices.insert(d.indices.end(), list.begin(), list.end());
        d.offsets.push_back(std::int64_t(d.indices.size()));
    };
    // `i` runs 0, 3, ... 36, giving 13 triangles over vertices 0 to 38. Vertex 39 is left over and
    // gets its face of 3 or more corners from the quad that follows.
    for (std::int32_t i = 0; i + 2 < std::int32_t(count); i += 3) face({i, i + 1, i + 2});
    face({0, 39, 38, 37});
    face({5, 6, 7, 8, 9});
    // Faces of one or two indices have to be written as points and polylines: the reader drops an
    // `f` with fewer than 3 corners and counts it in `skipped_faces`, which `same_mesh` compares.
    face({4});
    face({3, 30});
    face({1, 2, 3});
    face({39});
    return d;
}

void round_trip() {
    // The two low bits choose the attributes: 0 has none, 1 normals, 2 uvs, 3 both, so each corner
    // form is exercised.
    for (int variant = 0; variant < 4; ++variant) {
        const bool normals = variant & 1, uvs = variant & 2;
        MeshData d = sample_mesh(normals, uvs);
        const std::string text = write(d);
        CHECK(starts_with(text, "# written by quarvel\n"));
        MeshData back = read(text);
        CHECK(same_mesh(d, back));
        // Writing the mesh that was read must give the same text again, byte for byte.
        CHECK(write(back) == text);
    }

    // Objects, names with odd bytes kept exactly.
    MeshData d = sample_mesh(true, true);
    // Entries are name, first face, first vertex. The second starts at vertex 9 like the third, so
    // it owns no vertices; the third starts at face 5 like the fourth, so it owns no faces. Both
    // must still come back in place.
    d.objects = {{"Cube", 0, 0},
                 {"W\xc3\xbcrfel mit  Leerzeichen", 3, 9},
                 {"latin\xe9\xff\x80 \"q\" back\\slash", 5, 9},
                 {"empty", 5, 15},
                 {"last", 7, 20}};
    MeshData back = read(write(d));
    CHECK(same_mesh(d, back));

    // Before the first object: vertices and faces under no `o`; an unnamed
    // first object comes back only when faces precede the first `o`.
    d.objects = {{"a", 0, 6}, {"b", 4, 12}};
    // Here six vertices come before `o a` but no faces do, so the reader must not add an unnamed
    // object in front.
    back = read(write(d));
    CHECK(same_mesh(d, back));
    // Faces 0 to 3 precede `o b`, and that is what makes the reader recreate the unnamed object at
    // 0, 0.
    d.objects = {{"", 0, 0}, {"b", 4, 12}};
    back = read(write(d));
    CHECK(same_mesh(d, back));

    // Bytes the reader would not give back are written as '_'.
    d.objects = {
        {"a\nb\rc\td\x01\x7f#e", 0, 0}, {" lead and trail ", 2, 3}, {"end\\", 3, 4}, {"#", 4, 5}};
    const std::string text = write(d);
    // The newline, return, tab, \x01, \x7f and '#' each turn into one '_', so the name keeps its
    // length.
    CHECK(contains(text, "o a_b_c_d___e\n"));
    // Only the outer blanks are replaced, because the reader trims those; the blanks between words
    // are kept.
    CHECK(contains(text, "o _lead and trail_\n"));
    // Left as it was, a backslash at the end would join the next line to the `o` statement.
    CHECK(contains(text, "o end_\n"));
    back = read(text);
    CHECK(back.objects.size() == 4 && back.objects[0].name == "a_b_c_d___e" &&
          back.objects[1].name == "_lead and trail_" && back.objects[2].name == "end_" &&
          back.objects[3].name == "_");

    // Writing appends, and the forms of the corners follow the arrays.
    MeshData tri;
    tri.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    tri.indices = {0, 1, 2};
    tri.offsets = {0, 3};
    std::string out = "keep\n";
    // `out` already holds text, and the header must follow it with that text untouched.
    write_obj(view_of(tri), out);
    CHECK(out == "keep\n# written by quarvel\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    tri.normals = {0, 0, 1, 0, 0, 1, 0, 0, 1};
    CHECK(contains(write(tri), "\nf 1//1 2//2 3//3\n"));
    tri.uvs = {0, 0, 1, 0, 0, 1};
    CHECK(contains(write(tri), "\nvt 1 0\n"));
    CHECK(contains(write(tri), "\nf 1/1/1 2/2/2 3/3/3\n"));
    // With the normals cleared, `view_of` passes null for them and the corners shrink from v/vt/vn
    // to v/vt.
    tri.normals.clear();
    CHECK(contains(write(tri), "\nf 1/1 2/2 3/3\n"));

    // Empty faces are not written; an empty mesh is just the header.
    MeshData empty;
    CHECK(write(empty) == "# written by quarvel\n");
    CHECK(same_mesh(read(write(empty)), empty));
}

// Inputs that differ from the plain form only in ways the reader tolerates.
void tolerant_inputs() {
    const std::string plain = "v 1 2 3\nv 4 5 6\nv 7 8 9\nf 1 2 3\n";
    const MeshData expected = read(plain);
    // The reference mesh is checked by itself first; otherwise the variants below could all agree
    // with a wrong result.
    CHECK(expected.vertex_count() == 3 && expected.face_count() == 1 &&
          expected.positions[4] == 5.0f);
    CHECK(expected.normals.empty() && expected.uvs.empty() && expected.objects.empty());
    // Each entry must read as exactly the `plain` mesh. In the sixth, blanks may follow the
    // backslash, and the joined line has a fourth number that is ignored. In the ninth, only two
    // vertices precede the face, so -2 and -1 are vertices 1 and 2 while 3 refers forward. The
    // last has corners with an empty uv part.
    const std::string same[] = {
        "v\t1 2 3\n  v  4\t\t5 6\nv 7 8 9\nf\t1\t2  3",
        "\xEF\xBB\xBFv 1 2 3\nv 4 5 6\nv 7 8 9\nf 1 2 3\n",
        "v 1 2 3\r\nv 4 5 6\r\nv 7 8 9\r\nf 1 2 3\r\n",
        "v 1 2 3\rv 4 5 6\rv 7 8 9\rf 1 2 3\r",
        "v 1 \\\n2 3\nv 4 5 6\nv 7 8 9\nf 1 2\\\r\n3\n",
        "v 1 2 3\nv 4 5 6\\  \n 6\nv 7 8 9\nf \\\n1 \\\n\\\n 2 3\n",
        "v 1e0 +2 3.\nv 0.4e1 5.000 6\nv 7 8 0.09e2\nf 1 2 3\n",
        "v 1 2 3\nv 4 5 6\nv 7 8 9\nf -3 -2 -1\n",
        "v 1 2 3\nv 4 5 6\nf -2 -1 3\nv 7 8 9\n",
        "f 1 2 3\nv 1 2 3\nv 4 5 6\nv 7 8 9\n",
        "# comment \xff\nv 1 2 3 # x y\nv 4 5 6#\nv 7 8 9\nf 1 2 3#4\n#\n",
        "mtllib a b.mtl\nusemtl mat\xe9\xff\ng grp\x80\ns 1\nvp 1 2\nfoo bar\nv 1 2 3\nv 4 5 6\nv "
        "7 8 9\nf 1 2 3\n",
        "v 1 2 3 1\nv 4 5 6 0.5 0.5 0.5\nv 7 8 9 1 0 0 1\nf 1 2 3",
        "\n\n   \nv 1 2 3\n\t\nv 4 5 6\n\v\fv 7 8 9\f\nf 1/ 2/ 3/\n\n\n",
    };
    for (std::size_t i = 0; i < sizeof same / sizeof same[0]; ++i) {
        // The exception is caught inside the loop so that one rejected input does not hide the
        // results of the others; its message is printed with the index, which counts from 0.
        std::string message;
        bool equal = false;
        try {
            equal = same_mesh(read(same[i]), expected);
        } catch (const FileError& e) {
            message = e.what();
        }
        if (!equal) {
            std::fprintf(stderr, "tolerant input %zu read differently %s\n", i, message.c_str());
        }
        CHECK(equal);
    }
    // A backslash that ends a comment does not continue it.
    CHECK(error_of(plain + "# the end \\\nv 1") == "line 6: vertex needs 3 numbers, got 1");

    // Number forms that strtod accepts.
    MeshData d = read("v 2.e+1 +1 1E5\nv inf -inf nan\nv 0x1p-2 -0 1e-50\n");
    CHECK(d.positions[0] == 20.0f && d.positions[1] == 1.0f && d.positions[2] == 1e5f);
    CHECK(std::isinf(d.positions[3]) && d.positions[4] < 0 && std::isnan(d.positions[5]));
    // The hexadecimal form 0x1p-2 is 1/4, -0 keeps its sign, and 1e-50 is below the smallest float
    // and so becomes 0 rather than an error.
    CHECK(d.positions[6] == 0.25f && std::signbit(d.positions[7]) && d.positions[8] == 0.0f);

    // Texture coordinates: missing v is 0, w ignored.
    d = read("v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0.5\nvt 0.25 0.75 1\nf 1/1 2/2 3/2\n");
    // Vertex 0 takes `vt 0.5` with v filled in as 0. Vertices 1 and 2 both name the second line,
    // whose third number leaves no trace.
    CHECK(d.uvs == (std::vector<float>{0.5f, 0.0f, 0.25f, 0.75f, 0.25f, 0.75f}));
    CHECK(d.normals.empty());

    // Negative indices count back from what is defined before the line,
    // separately for each kind.
    d = read(
        "v 0 0 0\nv 1 0 0\nvn 0 0 1\nvt 0 0\nvt 1 1\nv 0 1 0\nvn 1 0 0\nf -3/-2/-2 -2/-1/-1 "
        "-1/-1/-1\n");
    // Before the `f` line there are 3 vertices, 2 uvs and 2 normals, so -3/-2/-2 is vertex 0 with
    // uv (0, 0) and normal (0, 0, 1), and the other two corners take the second uv and normal.
    CHECK(d.indices == (std::vector<std::int32_t>{0, 1, 2}));
    CHECK(d.uvs == (std::vector<float>{0, 0, 1, 1, 1, 1}));
    CHECK(d.normals == (std::vector<float>{0, 0, 1, 1, 0, 0, 1, 0, 0}));

    // Names: raw bytes, outer blanks trimmed, '#' starts a comment.
    d = read("o  my \xe9 name\t # comment\nv 0 0 0\no\no \\\n joined\n");
    // A bare `o` starts an object with an empty name, and a continued `o` takes its name from the
    // next line.
    CHECK(d.objects.size() == 3 && d.objects[0].name == "my \xe9 name" &&
          d.objects[1].name.empty() && d.objects[2].name == "joined");
    CHECK(d.objects[1].first_vertex == 1 && d.objects[2].first_face == 0);

    // Unknown keywords that start like known ones.
    d = read("vx 1\nvtt 2\nfo 1 2 3\nobject x\npoint 1\nline 1 2\nv 0 0 0\n");
    CHECK(d.vertex_count() == 1 && d.face_count() == 0 && d.objects.empty());

    // Even empty input must satisfy `sound`, which means offsets of {0} and not an empty array. A
    // byte order mark alone counts as empty too.
    d = read("");
    CHECK(d.vertex_count() == 0 && d.face_count() == 0 && sound(d));
    d = read("\xEF\xBB\xBF");
    CHECK(d.vertex_count() == 0 && sound(d));
}

// Broken files: the message gives the line of the statement and the kind.
void strict_errors() {
    const std::string tri = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
    // `message` is compared with a `std::string`, so the characters are compared and not the
    // pointers.
    struct Case {
        std::string text;
        const char* message;
    };
    const Case cases[] = {
        {tri + "f 1 2 4\n", "line 4: face corner names vertex 4, but the file has 3"},
        {tri + "f 0 1 2\n", "line 4: face corner names vertex 0, but OBJ counts from 1"},
        {tri + "f 1 2 -4\n",
         "line 4: face corner names vertex -4, but only 3 are defined before it"},
        {"f -1 -2 -3\n" + tri,
         "line 1: face corner names vertex -1, but only 0 are defined before it"},
        {tri + "vn 0 0 1\nf 1//-2 2//1 3//1\n",
         "line 5: face corner names normal -2, but only 1 are defined before it"},
        {tri + "f 1.5 2 3\n", "line 4: face corner '1.5' is not an index"},
        {tri + "f a b c\n", "line 4: face corner 'a' is not an index"},
        {tri + "f 1/2/3/4 2 3\n", "line 4: face corner '1/2/3/4' is not an index"},
        {tri + "f 1 2 3,\n", "line 4: face corner '3,' is not an index"},
        {tri + "f 1 2 12345678901234567890\n",
         "line 4: face corner '12345678901234567890' is out of range"},
        {tri + "f 1 2 3 4000000000\n",
         "line 4: face corner names vertex 4000000000, but the file has 3"},
        {tri + "p 5\n", "line 4: point names vertex 5, but the file has 3"},
        {tri + "l 1 -9\n",
         "line 4: polyline entry names vertex -9, but only 3 are defined before it"},
        {"v 1 2\n", "line 1: vertex needs 3 numbers, got 2"},
        {"v\n", "line 1: vertex needs 3 numbers, got 0"},
        {"v 1 2 abc\n", "line 1: vertex has 'abc' where a number should be"},
        {"v 1 2 3 x\n", "line 1: vertex has 'x' where a number should be"},
        {"v 1,2,3\n", "line 1: vertex has '1,2,3' where a number should be"},
        {"v 1 2 3\xff\n", "line 1: vertex has '3?' where a number should be"},
        {"vn 1 2\n", "line 1: normal needs 3 numbers, got 2"},
        {"vt\n", "line 1: texture coordinate needs a number, got 0"},
        {"vt 0.5 q\n", "line 1: texture coordinate has 'q' where a number should be"},
        {"v 1 2 --3\n", "line 1: vertex has '--3' where a number should be"},
        // Line numbers: physical lines, CRLF and CR as one, the statement's
        // first line for continued statements.
        {"v 0 0 0\r\n\r\nv 1\r\n", "line 3: vertex needs 3 numbers, got 1"},
        {"v 0 0 0\r\rv 1\r", "line 3: vertex needs 3 numbers, got 1"},
        {"v 0 0 0\nv 1 \\\n 2 \\\n\nv 1 2 3\nv 1 2 q\n", "line 2: vertex needs 3 numbers, got 2"},
        {"v 0 0 0\nv 1 \\\n 2 \\\n 3\nv 1 2 q\n",
         "line 5: vertex has 'q' where a number should be"},
        // Forward references: the first line naming a missing item, of any kind.
        {"f 1/1 2/2 3/3\nf 1 2 9\nv 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvt 0 0\nvt 0 0\n",
         "line 2: face corner names vertex 9, but the file has 3"},
        {"f 1 2 3\nf 1/1/1 2/2/2 3/3/4\nf 5 6 7\n" + tri +
             "vt 0 0\nvt 0 0\nvt 0 0\nvn 0 0 1\nvn 0 0 1\nvn 0 0 1\n",
         "line 3: face corner names vertex 5, but the file has 3"},
        // Even faces that are dropped must name existing vertices.
        {tri + "f 1 9\n", "line 4: face corner names vertex 9, but the file has 3"},
    };
    for (const Case& c : cases) {
        const std::string message = error_of(c.text);
        // The whole message has to match, so changing any wording in the reader means changing
        // this table as well.
        if (message != c.message) {
            std::fprintf(stderr, "expected \"%s\", got \"%s\"\n", c.message, message.c_str());
        }
        CHECK(message == c.message);
    }
}

// Texture coordinates and normals named past the file's last (as VTK
// writes them) are dropped from their corners, with a note per kind.
void dropped_references() {
    const std::string tri = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
    MeshData d = read(tri + "vt 0 0\nvt 1 1\nvt 2 2\nf 1/1 2/7 3/3\nf 1/9 2/2 3/3\n");
    CHECK(d.face_count() == 2 && d.notes.size() == 1 &&
          d.notes[0] == "line 7: dropped 2 references to texture coordinates beyond the file's 3");
    // A dropped reference leaves its corner as if it named no uv. Vertex 1 therefore takes (1, 1)
    // from 2/2 in the second face and is not split, so there are still 3 vertices and 6 uv
    // numbers.
    CHECK(d.uvs.size() == 6 && d.uvs[2] == 1.0f && d.uvs[4] == 2.0f);
    d = read(tri + "f 1//1 2//1 3//1\n");
    // With every normal reference dropped, no normal array is made at all.
    CHECK(d.face_count() == 1 && d.normals.empty() && d.notes.size() == 1 &&
          d.notes[0] == "line 4: dropped 3 references to normals beyond the file's 0");
    d = read(tri + "vn 0 0 1\nf 1/1/1 2/1/1 3/1/2\n");
    // Each kind gets its own note, texture coordinates first, and a count of one uses the singular
    // wording.
    CHECK(d.notes.size() == 2 &&
          d.notes[0] == "line 5: dropped 3 references to texture coordinates beyond the file's 0" &&
          d.notes[1] == "line 5: dropped 1 reference to a normal beyond the file's 1");
    // This index does not fit 32 bits, yet as a uv it is dropped with a note like any other that
    // is too large, and the face stays.
    d = read(tri + "vt 0 0\nf 1/1 2/1 3/99999999999\n");
    CHECK(d.face_count() == 1 && d.notes.size() == 1);
    CHECK(read(tri + "vt 0 0\nf 1/1 2/1 3/1\n").notes.empty());
}

// Blender's flat cube: 8 positions, 6 normals, every corner v//vn.
const char flat_cube[] =
    "# Blender 4.2\no Cube\n"
    "v 1 1 -1\nv 1 -1 -1\nv 1 1 1\nv 1 -1 1\nv -1 1 -1\nv -1 -1 -1\nv -1 1 1\nv -1 -1 1\n"
    "vn -0 1 -0\nvn -0 -0 1\nvn -1 -0 -0\nvn -0 -1 -0\nvn 1 -0 -0\nvn -0 -0 -1\n"
    "s 0\n"
    "f 1//1 5//1 7//1 3//1\nf 4//2 3//2 7//2 8//2\nf 8//3 7//3 5//3 6//3\n"
    "f 6//4 2//4 4//4 8//4\nf 2//5 1//5 3//5 4//5\nf 6//6 5//6 1//6 2//6\n";

void vertex_splitting() {
    MeshData d = read(flat_cube);
    CHECK(sound(d));
    // Each of the 8 positions is shared by 3 faces with different normals, so it needs 3 vertices:
    // 8 * 3 = 24, with 72 normal components.
    CHECK(d.vertex_count() == 24 && d.face_count() == 6 && d.normals.size() == 72 && d.uvs.empty());
    // File vertices keep their numbers and get the normal of their first face.
    CHECK(d.indices[0] == 0 && d.indices[1] == 4 && d.indices[2] == 6 && d.indices[3] == 2);
    // The file writes this normal as -0 1 -0; == takes -0 as equal to 0.
    CHECK(d.normals[0] == 0 && d.normals[1] == 1 && d.normals[2] == 0);
    // Every corner's vertex has its face's normal and its position.
    const float face_normals[6][3] = {{0, 1, 0},  {0, 0, 1}, {-1, 0, 0},
                                      {0, -1, 0}, {1, 0, 0}, {0, 0, -1}};
    // Corner numbers as they stand in the `f` lines, counting from 1; the loop below subtracts 1.
    const int file_corners[6][4] = {{1, 5, 7, 3}, {4, 3, 7, 8}, {8, 7, 5, 6},
                                    {6, 2, 4, 8}, {2, 1, 3, 4}, {6, 5, 1, 2}};
    const MeshData file = read(
        "v 1 1 -1\nv 1 -1 -1\nv 1 1 1\nv 1 -1 1\nv -1 1 -1\nv -1 -1 -1\nv -1 1 1\nv -1 -1 1\n");
    for (int f = 0; f < 6; ++f) {
        for (int k = 0; k < 4; ++k) {
            // Every face is a quad, so corner `k` of face `f` is at 4 * f + k without going
            // through `offsets`.
            const std::size_t c = std::size_t(d.indices[std::size_t(4 * f + k)]);
            const std::size_t v = std::size_t(file_corners[f][k] - 1);
            for (int a = 0; a < 3; ++a) {
                CHECK(d.normals[3 * c + std::size_t(a)] == face_normals[f][a]);
                CHECK(d.positions[3 * c + std::size_t(a)] ==
                      file.positions[3 * v + std::size_t(a)]);
            }
        }
    }
    std::vector<std::int32_t> sorted = d.indices;
    std::sort(sorted.begin(), sorted.end());
    CHECK(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());  // 24 distinct
    CHECK(d.objects.size() == 1 && d.objects[0].name == "Cube");

    // Smooth: one normal per position, no split.
    std::string smooth =
        "v 1 1 -1\nv 1 -1 -1\nv 1 1 1\nv 1 -1 1\nv -1 1 -1\nv -1 -1 -1\nv -1 1 1\nv -1 -1 1\n";
    // Each normal carries its own number as z, so a normal given to the wrong vertex would show:
    // vertex 7 must have z 7.
    for (int i = 0; i < 8; ++i) smooth += "vn 0.5 0.5 " + std::to_string(i) + "\n";
    smooth += "f 1//1 5//5 7//7 3//3\nf 4//4 3//3 7//7 8//8\nf 8//8 7//7 5//5 6//6\n";
    smooth += "f 6//6 2//2 4//4 8//8\nf 2//2 1//1 3//3 4//4\nf 6//6 5//5 1//1 2//2\n";
    d = read(smooth);
    CHECK(d.vertex_count() == 8 && d.normals.size() == 24 && d.normals[3 * 7 + 2] == 7.0f);
    CHECK(d.indices[1] == 4 && d.indices[23] == 1);

    // Different normal lines with the same value do not split.
    d = read(
        "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nvn 0 0 1\nvn 0 0 1\nvt 0 0\nvt 0 0\n"
        "f 1/1/1 2/1/1 3/1/1\nf 2/2/2 4/2/2 3/2/2\n");
    // The second face names the shared vertices 2 and 3 with other line numbers but equal values.
    // Matching by line number would split both and give 6 vertices instead of 4.
    CHECK(d.vertex_count() == 4 && d.indices == (std::vector<std::int32_t>{0, 1, 2, 1, 3, 2}));

    // A uv seam splits; a later corner with the same combination reuses the copy.
    d = read(
        "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nvt 0 0\nvt 1 0\nvt 0 1\nvt 1 1\nvt 0.5 0.5\n"
        "f 1/1 2/2 3/3\nf 2/5 4/4 3/3\nf 4/4 2/5 1/1\n");
    // File vertex 2 has uv 2 in the first face and uv 5 in the second, so a copy is appended after
    // the 4 file vertices as index 4. The third face names 2/5 again and gets the same copy.
    CHECK(d.vertex_count() == 5 &&
          d.indices == (std::vector<std::int32_t>{0, 1, 2, 4, 3, 2, 3, 4, 0}));
    // Copy 4 starts at position 12 and uv 8. It repeats the position (1, 0) with the new uv, while
    // the original vertex 1 keeps its u of 1.
    CHECK(d.positions[12] == 1 && d.positions[13] == 0 && d.uvs[8] == 0.5f && d.uvs[2] == 1.0f);
    CHECK(d.normals.empty());

    // A corner that names nothing agrees with anything and takes what the
    // vertex has; one that names only a uv matches a copy by uv.
    d = read(
        "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0.25 0.5\nvn 0 0 1\nvn 0 0 -1\n"
        "f 1 2 3\nf 1/1 2/1 3/1\nf 1//1 2//1 3//1\nf 1//2 2/1/2 3\nf 3/1 2 1//2\n");
    // After three faces, vertices 0 to 2 hold uv 1 and normal 1. In the fourth, 1//2 disagrees on
    // the normal and makes copy 3, 2/1/2 makes copy 4, and the bare 3 stays vertex 2. In the
    // fifth, 3/1 and the bare 2 fit the original vertices, and 1//2 finds copy 3 again.
    CHECK(d.vertex_count() == 5 &&
          d.indices == (std::vector<std::int32_t>{0, 1, 2, 0, 1, 2, 0, 1, 2, 3, 4, 2, 2, 1, 3}));
    CHECK(d.uvs[0] == 0.25f && d.uvs[9] == 0.5f);  // vertex 0 and copy 4 (of vertex 1)
    CHECK(d.uvs[6] == 0.0f && d.uvs[7] == 0.0f);   // copy 3 of vertex 0 got no uv
    CHECK(d.normals[2] == 1.0f && d.normals[3 * 3 + 2] == -1.0f && d.normals[3 * 4 + 2] == -1.0f);

    // Only attributes of corners count: unreferenced vn/vt give nothing; a
    // vertex that no corner names gives NaN / 0.
    d = read("v 0 0 0\nv 1 0 0\nv 0 1 0\nv 5 5 5\nvn 0 0 1\nvt 1 1\nf 1//1 2//1 3//1\n");
    // Three corners name a normal, so the array covers all 4 vertices, and entry 9, the x of the
    // unnamed vertex 3, is NaN. No corner names the `vt`, so there is no uv array.
    CHECK(d.vertex_count() == 4 && d.uvs.empty() && d.normals.size() == 12 &&
          std::isnan(d.normals[9]));
    d = read("v 0 0 0\nv 1 0 0\nv 0 1 0\nv 5 5 5\nvn 0 0 1\nvt 1 1\nf 1 2 3\n");
    CHECK(d.uvs.empty() && d.normals.empty());
    // A dropped face's attributes do not count either.
    d = read("v 0 0 0\nv 1 0 0\nv 0 1 0\nvn 0 0 1\nf 1 2 3\nf 1//1 2//1\n");
    CHECK(d.normals.empty() && d.skipped_faces == 1 && d.face_count() == 1);
}

void points_lines_and_short_faces() {
    const std::string quad = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n";
    MeshData d = read(quad + "p 1 2 -1\nl 1 2 3 4\np\nl\nl 3\nf 1 2\nf\nf 1 2 3 4\n");
    CHECK(sound(d));
    // `p` gives one face for each entry and `l` one for each pair of neighbours: 3 points, 3
    // segments and the quad make 7. The bare `p` and `l` and the single `l 3` add nothing and are
    // not counted as skipped; `f 1 2` and the bare `f` are.
    CHECK(d.face_count() == 7 && d.skipped_faces == 2);
    CHECK(d.offsets == (std::vector<std::int64_t>{0, 1, 2, 3, 5, 7, 9, 13}));
    CHECK(d.indices == (std::vector<std::int32_t>{0, 1, 3, 0, 1, 1, 2, 2, 3, 0, 1, 2, 3}));
    // p and l entries may carry texture coordinates.
    d = read(quad + "vt 0 0\nvt 1 1\nl 1/1 2/2\n");
    // Only vertices 0 and 1 are named with a uv, but the array still covers all 4 vertices, hence
    // 8 numbers.
    CHECK(d.face_count() == 1 && d.uvs.size() == 8 && d.uvs[2] == 1.0f);
    // Faces and written forms survive a round trip.
    MeshData back = read(write(read(quad + "p 1 2\nl 1 2 3\nf 1 2 3 4\n")));
    // The polyline comes back as two segments, not one face of 3: two points, two pairs and the
    // quad end at 1, 2, 4, 6 and 10.
    CHECK(back.offsets == (std::vector<std::int64_t>{0, 1, 2, 4, 6, 10}));
}

void objects() {
    MeshData d = read(
        "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\no first\nv 0 0 1\nf 1 2 4\no second\no third\nf 1 2 "
        "3\n");
    // The face before `o first` brings an unnamed object in front of the three named ones.
    CHECK(d.objects.size() == 4);
    CHECK(d.objects[0].name.empty() && d.objects[0].first_face == 0 &&
          d.objects[0].first_vertex == 0);
    CHECK(d.objects[1].name == "first" && d.objects[1].first_face == 1 &&
          d.objects[1].first_vertex == 3);
    // Nothing stands between `o second` and `o third`, so both start at face 2 and vertex 4, and
    // the second is kept although it has no faces.
    CHECK(d.objects[2].name == "second" && d.objects[2].first_face == 2 &&
          d.objects[2].first_vertex == 4);
    CHECK(d.objects[3].name == "third" && d.objects[3].first_face == 2 &&
          d.objects[3].first_vertex == 4);
    // Vertices (but no faces) before the first `o`: no unnamed object.
    d = read("v 0 0 0\nv 1 0 0\nv 0 1 0\no a\nf 1 2 3\n");
    CHECK(d.objects.size() == 1 && d.objects[0].first_vertex == 3 && d.objects[0].first_face == 0);
    CHECK(same_mesh(read(write(d)), d));
}

// Random damage to a valid file: the reader either reads something sound or
// throws FileError, and never touches memory it should not (ASan/UBSan).
void damaged_files_never_crash() {
    MeshData d = sample_mesh(true, true);
    d.objects = {{"one", 0, 0}, {"two", 4, 10}};
    std::string valid = write(d);
    // These lines give the damage more syntax to hit: a `vt` with one number, negative indices, a
    // continued `f` and a trailing comment.
    valid +=
        "vt 0.5\nusemtl x\nl 1/1 2/2 -1/-1\np -1\nf -1//-1 -2//-2 -3//-3 \\\n -4//-4\ng a # b\n";
    std::mt19937 rng(12345);
    // The list has a zero byte in the middle. Picking by `sizeof alphabet - 1` keeps that byte and
    // leaves out only the terminator, where `strlen` would stop early.
    const char alphabet[] = "0123456789 \t\r\n/\\#-+.eEvtnfplo\xef\xbb\xbf\x00\xff";
    int good = 0, bad = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string text = valid;
        const int edits = 1 + int(rng() % 8);
        // An erase or a cut can leave nothing, and the remainder by `text.size()` would then
        // divide by zero, so the loop ends first.
        for (int k = 0; k < edits && !text.empty(); ++k) {
            const std::size_t at = rng() % text.size();
            const char c = alphabet[rng() % (sizeof alphabet - 1)];
            switch (rng() % 4) {
                case 0:
                    text[at] = c;
                    break;
                case 1:
                    text.insert(text.begin() + std::ptrdiff_t(at), c);
                    break;
                case 2:
                    // Removes 1 to 4 characters; `erase` stops at the end of the string if fewer
                    // are left.
                    text.erase(at, 1 + rng() % 4);
                    break;
                default:
                    // Drops everything from `at` on, as in a truncated file.
                    text.resize(at);
                    break;
            }
        }
        // Exact-size copy so that ASan sees any read past the end.
        std::vector<char> bytes(text.begin(), text.end());
        try {
            MeshData m = read_obj(bytes.data(), bytes.size());
            CHECK(sound(m));
            ++good;
        } catch (const FileError& e) {
            // Whatever the damage, the error must name a line.
            CHECK(starts_with(e.what(), "line "));
            ++bad;
        }
    }
    // Keeps the test meaningful: if nearly all of the 4000 damaged texts were accepted, or nearly
    // all rejected, one side of the check would hardly run.
    CHECK(good > 100 && bad > 100);
    // Every prefix of the file.
    for (std::size_t n = 0; n <= valid.size(); ++n) {
        // `n` runs from the empty input to the whole file inclusive. For 0 the vector is empty, so
        // `read_obj` may be given a null pointer with size 0.
        std::vector<char> bytes(valid.begin(), valid.begin() + std::ptrdiff_t(n));
        try {
            CHECK(sound(read_obj(bytes.data(), bytes.size())));
        } catch (const FileError&) {
        }
    }
}

// ---------------------------------------------------------------------------

MeshData grid(int n, bool attributes) {
    // Builds n by n quads over (n + 1) * (n + 1) vertices, stored row by row; n = 1000 gives
    // 1,002,001 vertices and 1,000,000 quads. `n` must be positive, since the coordinates are
    // divided by it.
    MeshData d;
    const int side = n + 1;
    // The cast comes first so that the whole product is computed as `size_t` and not as `int`.
    d.positions.reserve(std::size_t(side) * side * 3);
    for (int j = 0; j < side; ++j) {
        for (int i = 0; i < side; ++i) {
            d.positions.push_back(float(i) / float(n));
            d.positions.push_back(float(j) / float(n));
            d.positions.push_back(0.25f * std::sin(float(i) * 0.1f) * std::cos(float(j) * 0.1f));
        }
    }
    if (attributes) {
        for (int j = 0; j < side; ++j) {
            for (int i = 0; i < side; ++i) {
                d.uvs.push_back(float(i) / float(n));
                d.uvs.push_back(float(j) / float(n));
                const float x = std::cos(float(i) * 0.1f), y = std::sin(float(j) * 0.1f);
                // The 1 under the root keeps the length at 1 or more, so the divisions below
                // cannot meet a zero.
                const float l = std::sqrt(x * x + y * y + 1.0f);
                d.normals.push_back(x / l);
                d.normals.push_back(y / l);
                d.normals.push_back(1.0f / l);
            }
        }
    }
    d.indices.reserve(std::size_t(n) * n * 4);
    d.offsets.reserve(std::size_t(n) * n + 1);
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            // `a` is the quad's corner with the lowest index, and the next row starts `side`
            // further on. For n = 2, side is 3, and i = j = 1 gives a = 4 and the quad 4, 5, 8, 7.
            const std::int32_t a = j * side + i;
            d.indices.insert(d.indices.end(), {a, a + 1, a + side + 1, a + side});
            d.offsets.push_back(std::int64_t(d.indices.size()));
        }
    }
    return d;
}

template <typename F>
double best_ms(F&& f) {
    // Keeps the fastest of five runs, since other load on the machine only adds time. `f` is
    // called five times, so it must be able to start over by itself.
    double best = 1e30;
    for (int k = 0; k < 5; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

void bench() {
    for (bool attributes : {false, true}) {
        const MeshData d = grid(1000, attributes);
        // The view points into `d`, which therefore has to live through all the timed writes.
        const MeshView view = view_of(d);
        std::string text;
        const double write_ms = best_ms([&] {
            // `clear` alone keeps the capacity; asking for it to be released as well makes every
            // run include the cost of growing the string, not just the first.
            text.clear();
            text.shrink_to_fit();
            write_obj(view, text);
        });
        MeshData back;
        const double read_ms = best_ms([&] { back = read_obj(text.data(), text.size()); });
        const double mb = double(text.size()) / 1e6;
        // Sizes are in millions of bytes and times in milliseconds, so `mb / ms * 1e3` is MB per
        // second: 50 MB in 100 ms is 500 MB/s. The last field shows whether the mesh read back
        // equals the one written.
        std::printf(
            "%s: %zu vertices, %zu quads, %.1f MB: write %.1f ms (%.0f MB/s), read %.1f ms (%.0f "
            "MB/s)%s\n",
            attributes ? "v/vt/vn" : "v/f    ", d.vertex_count(), d.face_count(), mb, write_ms,
            mb / write_ms * 1e3, read_ms, mb / read_ms * 1e3,
            same_mesh(back, d) ? "" : "  MISMATCH");
    }
}

}  // namespace

int main(int argc, char** argv) {
    // With this option only the timing runs, and none of the tests below do.
    if (argc > 1 && std::strcmp(argv[1], "--bench") == 0) {
        bench();
        return EXIT_SUCCESS;
    }
    round_trip();
    tolerant_inputs();
    strict_errors();
    dropped_references();
    vertex_splitting();
    points_lines_and_short_faces();
    objects();
    damaged_files_never_crash();
    // `failures` adds up over all the tests above, so a single failed check anywhere makes the
    // exit status a failure.
    if (failures) {
        std::fprintf(stderr, "%d check(s) failed\n", failures);
        return EXIT_FAILURE;
    }
    std::puts("obj tests passed");
    return EXIT_SUCCESS;
}
