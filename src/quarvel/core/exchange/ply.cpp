// PLY reading and writing; ply.h says what is read and written.
//
// The header is read a line at a time and checked as a whole before any of
// the body is touched: every declared record count is compared with the
// bytes after the header (a binary record takes at least the bytes of its
// scalars and list counts, an ASCII value at least one character and one
// separator), so that
// nothing is allocated for records the file cannot hold.  The body is then
// read element by element in the order the header declares them, straight
// out of the caller's buffer.
//
// Binary vertices without lists are fixed-size records and are gathered a
// column at a time.  Binary faces whose only list is the index list are read
// in runs of records with the same corner count: once a record's count is
// known, the following records are copied without bounds checks for as long
// as their count bytes are the same.  Output arrays are written through raw
// pointers into vectors that are grown ahead of the writes (Sink below).

#include "quarvel/core/exchange/ply.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quarvel/core/exchange/text.h"

namespace Quarvel::Exchange {
namespace {

constexpr bool host_big_endian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// Face entries are stored as int32, so no vertex beyond this can be named.
constexpr std::uint64_t max_vertices = std::uint64_t(std::numeric_limits<std::int32_t>::max()) + 1;

enum class Type : std::uint8_t { Int8, UInt8, Int16, UInt16, Int32, UInt32, Float32, Float64 };

constexpr std::size_t size_of(Type t) {
    switch (t) {
        case Type::Int8:
        case Type::UInt8:
            return 1;
        case Type::Int16:
        case Type::UInt16:
            return 2;
        case Type::Int32:
        case Type::UInt32:
        case Type::Float32:
            return 4;
        case Type::Float64:
            return 8;
    }
    return 1;
}

constexpr bool is_integer(Type t) { return t < Type::Float32; }

const char* type_name(Type t) {
    static const char* const names[] = {"char", "uchar", "short", "ushort",
                                        "int",  "uint",  "float", "double"};
    return names[static_cast<int>(t)];
}

bool parse_type(std::string_view s, Type& t) {
    struct Name {
        std::string_view name;
        Type type;
    };
    static const Name names[] = {
        {"char", Type::Int8},      {"int8", Type::Int8},       {"uchar", Type::UInt8},
        {"uint8", Type::UInt8},    {"short", Type::Int16},     {"int16", Type::Int16},
        {"ushort", Type::UInt16},  {"uint16", Type::UInt16},   {"int", Type::Int32},
        {"int32", Type::Int32},    {"uint", Type::UInt32},     {"uint32", Type::UInt32},
        {"float", Type::Float32},  {"float32", Type::Float32}, {"double", Type::Float64},
        {"float64", Type::Float64}};
    for (const Name& n : names) {
        if (n.name == s) {
            t = n.type;
            return true;
        }
    }
    return false;
}

// Calls fn with a value of the C++ type that `t` stands for.
template <typename Fn>
decltype(auto) with_type(Type t, Fn&& fn) {
    switch (t) {
        case Type::Int8:
            return fn(std::int8_t{});
        case Type::UInt8:
            return fn(std::uint8_t{});
        case Type::Int16:
            return fn(std::int16_t{});
        case Type::UInt16:
            return fn(std::uint16_t{});
        case Type::Int32:
            return fn(std::int32_t{});
        case Type::UInt32:
            return fn(std::uint32_t{});
        case Type::Float32:
            return fn(float{});
        case Type::Float64:
            break;
    }
    return fn(double{});
}

template <typename Fn>
decltype(auto) with_swap(bool swap, Fn&& fn) {
    if (swap) return fn(std::true_type{});
    return fn(std::false_type{});
}

template <std::size_t N>
struct Bits;
template <>
struct Bits<1> {
    using type = std::uint8_t;
    static type swap(type v) { return v; }
};
template <>
struct Bits<2> {
    using type = std::uint16_t;
    static type swap(type v) { return __builtin_bswap16(v); }
};
template <>
struct Bits<4> {
    using type = std::uint32_t;
    static type swap(type v) { return __builtin_bswap32(v); }
};
template <>
struct Bits<8> {
    using type = std::uint64_t;
    static type swap(type v) { return __builtin_bswap64(v); }
};

// The value of type T stored at p, with its bytes reversed when `Swap`.
template <typename T, bool Swap>
inline T load(const char* p) {
    T v;
    if constexpr (Swap && sizeof(T) > 1) {
        typename Bits<sizeof(T)>::type u;
        std::memcpy(&u, p, sizeof u);
        u = Bits<sizeof(T)>::swap(u);
        std::memcpy(&v, &u, sizeof v);
    } else {
        std::memcpy(&v, p, sizeof v);
    }
    return v;
}

// An integer of type t (never a float type) at p.
std::int64_t load_int(Type t, const char* p, bool swap) {
    return with_type(t, [&](auto tag) -> std::int64_t {
        using T = decltype(tag);
        if constexpr (std::is_integral_v<T>) {
            return swap ? load<T, true>(p) : load<T, false>(p);
        } else {
            return 0;
        }
    });
}

// The bits of a face entry as an unsigned number that is below the vertex
// count exactly when the entry names a vertex: negative entries wrap to huge.
template <typename T>
inline std::uint64_t entry_bits(T v) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}

inline bool is_sep(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline bool is_digit(char c) { return unsigned(c - '0') < 10; }

// parse_int, with plain runs of digits (what face lists are made of) read
// here without the general parser.
inline const char* read_int(const char* p, const char* end, std::int64_t& out) {
    const char* q = p;
    std::uint64_t v = 0;
    while (q < end && is_digit(*q) && q - p < 18) v = v * 10 + unsigned(*q++ - '0');
    if (q == p || (q < end && !is_sep(*q))) return parse_int(p, end, out);
    out = std::int64_t(v);
    return q;
}

// parse_real, with plain decimals ("-12.375", at most 15 digits, no
// exponent) read here without the general parser.  Their digits make an
// exact double, as does 10^k for k <= 15, so one division gives the double
// nearest to the value, and rounding that to float gives the float nearest
// to the value unless the double fell exactly on a midpoint between two
// floats: a midpoint is itself a double, so rounding to double cannot carry
// the value across one, only onto it.  Those go to the general parser.
inline const char* read_real(const char* p, const char* end, float& out) {
    static constexpr double powers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const char* q = p;
    const bool negative = q < end && *q == '-';
    q += negative;
    const char* digits = q;
    std::uint64_t v = 0;
    while (q < end && is_digit(*q)) v = v * 10 + unsigned(*q++ - '0');
    std::ptrdiff_t count = q - digits;
    std::ptrdiff_t fraction = 0;
    if (q < end && *q == '.') {
        const char* f = ++q;
        while (q < end && is_digit(*q)) v = v * 10 + unsigned(*q++ - '0');
        fraction = q - f;
        count += fraction;
    }
    if (count == 0 || count > 15 || (q < end && !is_sep(*q))) return parse_real(p, end, out);
    const double d = double(v) / powers[fraction];
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    constexpr std::uint64_t below_float = (std::uint64_t(1) << 29) - 1;  // mantissa bits
    if ((bits & below_float) == std::uint64_t(1) << 28) return parse_real(p, end, out);
    out = negative ? -float(d) : float(d);
    return q;
}

// A word from the file for an error message: at most 32 bytes, and anything
// that is not printable ASCII shown as '?', so that the message is text.
std::string printable(std::string_view s) {
    std::string r;
    const std::size_t n = std::min<std::size_t>(s.size(), 32);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        r += c >= 0x20 && c < 0x7f ? char(c) : '?';
    }
    if (s.size() > n) r += "...";
    return r;
}

std::string shown(std::string_view s) { return "'" + printable(s) + "'"; }

// The blank-separated words of [b, e): stores up to `max` of them and
// returns how many there are.
int split(const char* b, const char* e, std::string_view* words, int max) {
    int n = 0;
    for (;;) {
        while (b < e && is_blank(*b)) ++b;
        if (b == e) return n;
        const char* s = b;
        while (b < e && !is_blank(*b)) ++b;
        if (n < max) words[n] = std::string_view(s, std::size_t(b - s));
        ++n;
    }
}

struct Property {
    std::string_view name;
    Type type = Type::Float32;  // of the value, or of each list entry
    Type count_type = Type::UInt8;
    bool list = false;
    std::size_t line = 0;
};

struct Element {
    std::string_view name;
    std::size_t count = 0;
    std::size_t line = 0;
    std::vector<Property> properties;

    int find(std::string_view n) const {
        for (std::size_t i = 0; i < properties.size(); ++i)
            if (properties[i].name == n) return int(i);
        return -1;
    }
    bool has_lists() const {
        for (const Property& p : properties)
            if (p.list) return true;
        return false;
    }
    // Bytes of a binary record whose lists are all empty.
    std::size_t min_bytes() const {
        std::size_t n = 0;
        for (const Property& p : properties) n += size_of(p.list ? p.count_type : p.type);
        return n;
    }
};

// Appends to a vector through a raw pointer.  The vector is kept sized to
// what has been allocated, so that the hot loops write without a capacity
// check per value; finish() trims it to what was written.
template <typename T>
class Sink {
public:
    explicit Sink(std::vector<T>& v) : v_(v), used_(v.size()) {}

    // Room for n more values.  `most` (at least n) is the most that the rest
    // of the file could still give; it caps the geometric growth so that a
    // vector is never much larger than the file can fill.
    T* room(std::size_t n, std::size_t most) {
        if (v_.size() - used_ < n) grow(n, most);
        return v_.data() + used_;
    }
    void commit(T* until) { used_ = std::size_t(until - v_.data()); }
    void finish() { v_.resize(used_); }

private:
    void grow(std::size_t n, std::size_t most) {
        const std::size_t wanted = std::max(v_.size(), std::size_t(4096));
        v_.resize(used_ + std::max(n, std::min(most, wanted)));
    }

    std::vector<T>& v_;
    std::size_t used_;
};

enum class Encoding { Ascii, Little, Big };

// Roles of vertex properties: where in a record's eight outputs each goes.
enum Role : int { x_role = 0, normal_role = 3, uv_role = 6, color_role = 8, no_role = -1 };
constexpr int role_count = 12;

class Reader {
public:
    Reader(const char* data, std::size_t size) : data_(data), end_(data + size) {}

    MeshData read();

private:
    void read_header();
    void check_header();

    std::size_t line_of(const char* at) const {
        return 1 + std::size_t(std::count(data_, at, '\n'));
    }
    [[noreturn]] void fail_line(std::size_t line, const std::string& what) const {
        throw FileError("line " + std::to_string(line) + ": " + what);
    }
    [[noreturn]] void fail_byte(const char* at, const std::string& what) const {
        throw FileError("byte " + std::to_string(at - data_) + ": " + what);
    }
    [[noreturn]] void fail_at(const char* at, const std::string& what) const {
        if (encoding_ == Encoding::Ascii) fail_line(line_of(at), what);
        fail_byte(at, what);
    }
    // "face 12": record i of element e, counted from 0.
    std::string record(const Element& e, std::size_t i) const {
        return printable(e.name) + " " + std::to_string(i);
    }
    [[noreturn]] void fail_end(const Element& e, std::size_t i) const {
        const std::string what = "the file ends inside " + record(e, i);
        if (encoding_ == Encoding::Ascii) fail_line(line_of(end_ > data_ ? end_ - 1 : end_), what);
        fail_byte(end_, what);
    }
    [[noreturn]] void fail_entry(const Element& e, std::size_t i, const char* at,
                                 std::int64_t v) const {
        std::string what = record(e, i) + " names vertex " + std::to_string(v);
        if (v >= 0 && std::uint64_t(v) < vertex_count_) {
            what += ", beyond the " + std::to_string(max_vertices) + " vertices a mesh can hold";
        } else {
            what += ", but the file has " + std::to_string(vertex_count_) + " vertices";
        }
        fail_at(at, what);
    }
    [[noreturn]] void fail_long_list(const Element& e, std::size_t i, const char* at,
                                     std::int64_t n) const {
        fail_at(at, "the list of " + record(e, i) + " has " + std::to_string(n) +
                        " entries, more than the rest of the file holds");
    }

    // ASCII: the start of the next word, which must exist.
    const char* word(const char* p, const Element& e, std::size_t i) const {
        while (p < end_ && is_sep(*p)) ++p;
        if (p == end_) fail_end(e, i);
        return p;
    }
    const char* skip_word(const char* p) const {
        while (p < end_ && !is_sep(*p)) ++p;
        return p;
    }
    std::string_view word_at(const char* p) const {
        return std::string_view(p, std::size_t(skip_word(p) - p));
    }
    const char* ascii_count(const char* p, const Element& e, std::size_t i, std::size_t& n) const;
    const char* ascii_value(const char* p, Type t, const Element& e, std::size_t i, float& v) const;
    const char* ascii_index(const char* p, const Element& e, std::size_t i, std::int64_t& v) const;
    const char* ascii_skip(const char* p, const Property& pr, const Element& e,
                           std::size_t i) const;

    // Binary: calls visit(property, first byte, entries) for each property
    // of record i at p (entries: 1 for a scalar, the count for a list, whose
    // entries start at the given byte) and returns the end of the record.
    template <typename Visit>
    const char* walk(const Element& e, std::size_t i, const char* p, Visit&& visit) const;

    const char* skip(const Element& e, const char* p) const;
    const char* vertices(const Element& e, const char* p);
    const char* binary_vertex_columns(const Element& e, const char* p);
    void scale_colors();
    const char* faces(const Element& e, const char* p);
    template <std::size_t CountSize, typename Item, bool Swap>
    const char* binary_face_runs(const Element& e, const char* p);
    const char* strips(const Element& e, const char* p);
    void emit_strip();

    const char* data_;
    const char* end_;
    const char* body_ = nullptr;
    Encoding encoding_ = Encoding::Ascii;
    bool swap_ = false;
    std::vector<Element> elements_;
    std::string name_;
    bool named_ = false;
    std::size_t stray_lines_ = 0;  // header lines of free text, skipped
    std::size_t stray_line_ = 0;
    std::string stray_text_;

    int vertex_element_ = -1;
    int face_element_ = -1;
    int strip_element_ = -1;
    std::vector<int> roles_;  // per vertex property
    bool normals_ = false;
    bool uvs_ = false;
    int colors_ = 0;  // 0, or 3 (red, green, blue) or 4 (and alpha)
    float color_scale_[4] = {1, 1, 1, 1};
    int face_list_ = -1;
    bool face_runs_ = false;  // the face element's only list is the index list
    std::size_t face_pre_ = 0;
    std::size_t face_post_ = 0;
    int strip_list_ = -1;

    std::uint64_t vertex_count_ = 0;
    std::uint64_t entry_limit_ = 0;  // face entries must be below this

    MeshData out_;
    std::vector<std::int32_t> strip_;      // one tristrip's entries, -1 at restarts
    std::vector<std::int32_t> triangles_;  // of all tristrips, three entries each
};

void Reader::read_header() {
    const char* p = data_;
    std::size_t line = 0;
    bool have_format = false;
    for (;;) {
        if (p == end_) {
            if (line == 0) fail_byte(data_, "not a PLY file");
            fail_line(line, "the header has no end_header line");
        }
        ++line;
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end_ - p)));
        const char* line_end = nl ? nl : end_;
        const char* next = nl ? nl + 1 : end_;
        const char* text_end = line_end;
        while (text_end > p && is_space(text_end[-1])) --text_end;
        std::string_view w[6];
        const int n = split(p, text_end, w, 6);

        if (line == 1) {
            if (n != 1 || w[0] != "ply" || w[0].data() != p) fail_byte(data_, "not a PLY file");
        } else if (n == 0 || w[0] == "obj_info") {
        } else if (w[0] == "comment") {
            // "comment name <rest>": the rest, blanks included, is the object
            // name; only the carriage return of a CRLF line end is left out.
            const char* s = w[0].data() + w[0].size();
            while (s < text_end && is_blank(*s)) ++s;
            const char* e = line_end;
            if (e > s && e[-1] == '\r') --e;
            if (!named_ && e - s > 5 && std::memcmp(s, "name", 4) == 0 && is_blank(s[4])) {
                name_.assign(s + 5, e);
                named_ = true;
            }
        } else if (w[0] == "format") {
            if (have_format) fail_line(line, "a second format line");
            if (n != 3) fail_line(line, "a format line needs an encoding and a version");
            if (w[1] == "ascii") {
                encoding_ = Encoding::Ascii;
            } else if (w[1] == "binary_little_endian") {
                encoding_ = Encoding::Little;
            } else if (w[1] == "binary_big_endian") {
                encoding_ = Encoding::Big;
            } else {
                fail_line(line, "unknown format " + shown(w[1]));
            }
            double version = 0;
            const char* ve = w[2].data() + w[2].size();
            if (parse_real(w[2].data(), ve, version) != ve || version != 1.0)
                fail_line(line, "unsupported PLY version " + shown(w[2]));
            have_format = true;
        } else if (w[0] == "element") {
            if (n != 3) fail_line(line, "an element line needs a name and a count");
            std::int64_t count = 0;
            const char* ce = w[2].data() + w[2].size();
            const char* q = parse_int(w[2].data(), ce, count);
            if (q != ce) {
                const bool digits =
                    w[2].find_first_not_of("+-0123456789") == std::string_view::npos;
                fail_line(line, "the count of element " + shown(w[1]) + " is " + shown(w[2]) +
                                    (digits ? ", too large" : ", not a whole number"));
            }
            if (count < 0) fail_line(line, "element " + shown(w[1]) + " has a negative count");
            Element e;
            e.name = w[1];
            e.count = std::size_t(count);
            e.line = line;
            elements_.push_back(std::move(e));
        } else if (w[0] == "property") {
            if (elements_.empty()) fail_line(line, "a property line before any element line");
            Property pr;
            pr.line = line;
            if (n >= 2 && w[1] == "list") {
                if (n != 5)
                    fail_line(line,
                              "a list property line needs a count type, an entry type "
                              "and a name");
                if (!parse_type(w[2], pr.count_type))
                    fail_line(line, "unknown property type " + shown(w[2]));
                if (!is_integer(pr.count_type))
                    fail_line(line, "the count type of a list must be an integer type, not " +
                                        shown(w[2]));
                if (!parse_type(w[3], pr.type))
                    fail_line(line, "unknown property type " + shown(w[3]));
                pr.list = true;
                pr.name = w[4];
            } else {
                if (n != 3) fail_line(line, "a property line needs a type and a name");
                if (!parse_type(w[1], pr.type))
                    fail_line(line, "unknown property type " + shown(w[1]));
                pr.name = w[2];
            }
            elements_.back().properties.push_back(pr);
        } else if (w[0] == "end_header") {
            if (n != 1) fail_line(line, "unexpected words after end_header");
            if (!have_format) fail_line(line, "the header has no format line");
            body_ = next;
            if (stray_lines_ != 0) {
                out_.notes.push_back(
                    "line " + std::to_string(stray_line_) + ": skipped " +
                    (stray_lines_ == 1 ? std::string("a header line")
                                       : std::to_string(stray_lines_) + " header lines") +
                    " that " + (stray_lines_ == 1 ? "is" : "are") +
                    " neither a keyword nor a comment (" +
                    (stray_lines_ == 1 ? "" : "the first: ") + shown(stray_text_) + ")");
            }
            swap_ = encoding_ != Encoding::Ascii && (encoding_ == Encoding::Big) != host_big_endian;
            check_header();
            return;
        } else {
            // Free text where a keyword belongs (some writers put their own
            // name there): other readers skip it, and so does this one.
            if (stray_lines_++ == 0) {
                stray_line_ = line;
                stray_text_ = std::string(p, text_end);
            }
        }
        p = next;
    }
}

void Reader::check_header() {
    const std::size_t left = std::size_t(end_ - body_);
    // What the declared records need at least, summed over the elements:
    // bytes for binary files, values for ASCII ones.
    std::size_t needed = 0;
    const std::size_t budget = encoding_ == Encoding::Ascii ? (left + 1) / 2 : left;
    for (std::size_t k = 0; k < elements_.size(); ++k) {
        const Element& e = elements_[k];
        auto index_list = [&](const char* what) {
            int i = e.find("vertex_indices");
            if (i < 0) i = e.find("vertex_index");
            if (i < 0) {
                if (e.count > 0)
                    fail_line(e.line, "the " + std::string(what) +
                                          " element has no "
                                          "vertex_indices list");
                return -1;
            }
            const Property& pr = e.properties[std::size_t(i)];
            if (!pr.list)
                fail_line(pr.line, "the " + std::string(what) + " property " + shown(pr.name) +
                                       " is not a list");
            if (!is_integer(pr.type))
                fail_line(pr.line, "the " + std::string(what) + " list " + shown(pr.name) +
                                       " holds " + type_name(pr.type) +
                                       " values, not vertex numbers");
            return i;
        };
        if (e.name == "vertex") {
            if (vertex_element_ >= 0) fail_line(e.line, "a second vertex element");
            vertex_element_ = int(k);
            roles_.assign(e.properties.size(), no_role);
            const char* xyz[] = {"x", "y", "z"};
            int at[3];
            for (int c = 0; c < 3; ++c) {
                at[c] = e.find(xyz[c]);
                if (at[c] < 0) fail_line(e.line, "the vertex element has no x, y and z");
                const Property& pr = e.properties[std::size_t(at[c])];
                if (pr.list)
                    fail_line(pr.line, "the vertex property " + std::string(xyz[c]) + " is a list");
            }
            for (int c = 0; c < 3; ++c) roles_[std::size_t(at[c])] = x_role + c;
            // Optional groups count only when all their members are scalars.
            auto group = [&](const char* const* names, int size, int role) {
                int found[3];
                for (int c = 0; c < size; ++c) {
                    found[c] = e.find(names[c]);
                    if (found[c] < 0 || e.properties[std::size_t(found[c])].list) return false;
                }
                for (int c = 0; c < size; ++c) {
                    if (roles_[std::size_t(found[c])] != no_role) return false;
                }
                for (int c = 0; c < size; ++c) roles_[std::size_t(found[c])] = role + c;
                return true;
            };
            const char* normal[] = {"nx", "ny", "nz"};
            normals_ = group(normal, 3, normal_role);
            const char* uv[][2] = {
                {"s", "t"}, {"u", "v"}, {"texture_u", "texture_v"}, {"texture_s", "texture_t"}};
            for (const auto& names : uv) {
                if ((uvs_ = group(names, 2, uv_role))) break;
            }
            // Colours: red, green, blue and maybe alpha (or diffuse_red and
            // its kin), bytes and shorts scaled to [0, 1], other integers
            // read as bytes, floats as they are.
            const char* rgba[][4] = {{"red", "green", "blue", "alpha"},
                                     {"diffuse_red", "diffuse_green", "diffuse_blue", "alpha"},
                                     {"r", "g", "b", "a"}};
            for (const auto& names : rgba) {
                if (group(names, 3, color_role)) {
                    colors_ = group(names + 3, 1, color_role + 3) ? 4 : 3;
                    break;
                }
            }
            for (std::size_t q = 0; q < e.properties.size(); ++q) {
                const int r = roles_[q];
                if (r < color_role) continue;
                const Type t = e.properties[q].type;
                color_scale_[r - color_role] = t == Type::UInt16 || t == Type::Int16
                                                   ? 1.0f / 65535.0f
                                               : is_integer(t) ? 1.0f / 255.0f
                                                               : 1.0f;
            }
            vertex_count_ = e.count;
            entry_limit_ = std::min<std::uint64_t>(e.count, max_vertices);
        } else if (e.name == "face") {
            if (face_element_ >= 0) fail_line(e.line, "a second face element");
            face_element_ = int(k);
            face_list_ = index_list("face");
            face_runs_ = true;
            bool after = false;
            for (std::size_t i = 0; i < e.properties.size(); ++i) {
                const Property& pr = e.properties[i];
                if (int(i) == face_list_) {
                    after = true;
                } else if (pr.list) {
                    face_runs_ = false;
                } else {
                    (after ? face_post_ : face_pre_) += size_of(pr.type);
                }
            }
        } else if (e.name == "tristrips") {
            if (strip_element_ >= 0) fail_line(e.line, "a second tristrips element");
            strip_element_ = int(k);
            strip_list_ = index_list("tristrips");
        }

        if (e.properties.empty()) continue;
        const std::size_t per_record =
            encoding_ == Encoding::Ascii ? e.properties.size() : e.min_bytes();
        if (e.count > (budget - needed) / per_record) {
            fail_line(e.line, "element " + shown(e.name) + " declares " + std::to_string(e.count) +
                                  " records, more than the " + std::to_string(left) +
                                  " bytes after the header can hold");
        }
        needed += e.count * per_record;
    }
}

template <typename Visit>
const char* Reader::walk(const Element& e, std::size_t i, const char* p, Visit&& visit) const {
    for (std::size_t k = 0; k < e.properties.size(); ++k) {
        const Property& pr = e.properties[k];
        const std::size_t left = std::size_t(end_ - p);
        if (!pr.list) {
            const std::size_t s = size_of(pr.type);
            if (left < s) fail_end(e, i);
            visit(k, p, std::size_t(1));
            p += s;
            continue;
        }
        const std::size_t cs = size_of(pr.count_type);
        if (left < cs) fail_end(e, i);
        const std::int64_t n = load_int(pr.count_type, p, swap_);
        if (n < 0) fail_byte(p, record(e, i) + " has a list of " + std::to_string(n) + " entries");
        const std::size_t is = size_of(pr.type);
        if (std::uint64_t(n) > (left - cs) / is) fail_long_list(e, i, p, n);
        visit(k, p + cs, std::size_t(n));
        p += cs + std::size_t(n) * is;
    }
    return p;
}

const char* Reader::ascii_count(const char* p, const Element& e, std::size_t i,
                                std::size_t& n) const {
    const char* at = word(p, e, i);
    std::int64_t v = 0;
    p = read_int(at, end_, v);
    if (!p)
        fail_at(at, "the list count of " + record(e, i) + " is " + shown(word_at(at)) +
                        ", not a whole number");
    if (v < 0) fail_at(at, record(e, i) + " has a list of " + std::to_string(v) + " entries");
    // Each entry needs a separator and at least one character.
    if (std::uint64_t(v) > std::size_t(end_ - p) / 2) fail_long_list(e, i, at, v);
    n = std::size_t(v);
    return p;
}

const char* Reader::ascii_value(const char* p, Type t, const Element& e, std::size_t i,
                                float& v) const {
    const char* at = word(p, e, i);
    if (is_integer(t)) {
        std::int64_t n = 0;
        p = read_int(at, end_, n);
        v = static_cast<float>(n);
    } else {
        p = read_real(at, end_, v);
    }
    if (!p)
        fail_at(at, record(e, i) + " has " + shown(word_at(at)) + " where " +
                        (is_integer(t) ? "a whole number" : "a number") + " should be");
    return p;
}

const char* Reader::ascii_index(const char* p, const Element& e, std::size_t i,
                                std::int64_t& v) const {
    const char* at = word(p, e, i);
    p = read_int(at, end_, v);
    if (!p)
        fail_at(at,
                record(e, i) + " has " + shown(word_at(at)) + " where a vertex number should be");
    return p;
}

const char* Reader::ascii_skip(const char* p, const Property& pr, const Element& e,
                               std::size_t i) const {
    if (!pr.list) return skip_word(word(p, e, i));
    std::size_t n = 0;
    p = ascii_count(p, e, i, n);
    for (std::size_t j = 0; j < n; ++j) p = skip_word(word(p, e, i));
    return p;
}

const char* Reader::skip(const Element& e, const char* p) const {
    if (encoding_ == Encoding::Ascii) {
        for (std::size_t i = 0; i < e.count; ++i)
            for (const Property& pr : e.properties) p = ascii_skip(p, pr, e, i);
        return p;
    }
    if (!e.has_lists()) {
        const std::size_t size = e.min_bytes();
        const std::size_t fit = std::size_t(end_ - p) / size;
        if (e.count > fit) fail_end(e, fit);
        return p + e.count * size;
    }
    for (std::size_t i = 0; i < e.count; ++i)
        p = walk(e, i, p, [](std::size_t, const char*, std::size_t) {});
    return p;
}

// dst[i * width] = source value i, for the n values `stride` bytes apart.
template <typename T, bool Swap>
void gather(const char* src, std::size_t stride, std::size_t n, float* dst, std::size_t width) {
    for (std::size_t i = 0; i < n; ++i, src += stride, dst += width)
        *dst = static_cast<float>(load<T, Swap>(src));
}

const char* Reader::binary_vertex_columns(const Element& e, const char* p) {
    const std::size_t size = e.min_bytes();
    const std::size_t fit = std::size_t(end_ - p) / size;
    if (e.count > fit) fail_end(e, fit);
    const std::size_t n = e.count;
    if (n == 0) return p;

    std::size_t offset[role_count] = {};
    Type type[role_count] = {};
    std::size_t at = 0;
    for (std::size_t k = 0; k < e.properties.size(); ++k) {
        const int r = roles_[k];
        if (r != no_role) {
            offset[r] = at;
            type[r] = e.properties[k].type;
        }
        at += size_of(e.properties[k].type);
    }

    auto columns = [&](float* dst, int first, std::size_t width, std::size_t dst_width) {
        // Native floats side by side: copy whole groups, or the whole block
        // when the record holds nothing else.
        bool packed = !swap_ && dst_width == width;
        for (std::size_t c = 0; c < width; ++c) {
            packed = packed && type[first + int(c)] == Type::Float32 &&
                     offset[first + int(c)] == offset[first] + 4 * c;
        }
        const char* src = p + offset[first];
        if (packed && size == 4 * width) {
            std::memcpy(dst, src, n * size);
        } else if (packed) {
            for (std::size_t i = 0; i < n; ++i)
                std::memcpy(dst + i * width, src + i * size, 4 * width);
        } else {
            for (std::size_t c = 0; c < width; ++c) {
                const int r = first + int(c);
                with_type(type[r], [&](auto tag) {
                    with_swap(swap_, [&](auto swap) {
                        gather<decltype(tag), decltype(swap)::value>(p + offset[r], size, n,
                                                                     dst + c, dst_width);
                    });
                });
            }
        }
    };
    columns(out_.positions.data(), x_role, 3, 3);
    if (normals_) columns(out_.normals.data(), normal_role, 3, 3);
    if (uvs_) columns(out_.uvs.data(), uv_role, 2, 2);
    if (colors_) {
        columns(out_.colors.data(), color_role, std::size_t(colors_), 4);
        scale_colors();
    }
    return p + n * size;
}

void Reader::scale_colors() {
    float* c = out_.colors.data();
    const float* s = color_scale_;
    const std::size_t n = out_.colors.size() / 4;
    if (colors_ == 3) {
        for (std::size_t i = 0; i < n; ++i, c += 4) {
            c[0] *= s[0];
            c[1] *= s[1];
            c[2] *= s[2];
            c[3] = 1.0f;
        }
    } else if (s[0] != 1.0f || s[1] != 1.0f || s[2] != 1.0f || s[3] != 1.0f) {
        for (std::size_t i = 0; i < n; ++i, c += 4) {
            c[0] *= s[0];
            c[1] *= s[1];
            c[2] *= s[2];
            c[3] *= s[3];
        }
    }
}

const char* Reader::vertices(const Element& e, const char* p) {
    const std::size_t n = e.count;
    out_.positions.resize(3 * n);
    if (normals_) out_.normals.resize(3 * n);
    if (uvs_) out_.uvs.resize(2 * n);
    if (colors_) out_.colors.resize(4 * n);
    if (encoding_ != Encoding::Ascii && !e.has_lists()) return binary_vertex_columns(e, p);

    float* pos = out_.positions.data();
    float* nor = out_.normals.data();
    float* uv = out_.uvs.data();
    float* col = out_.colors.data();
    float v[role_count] = {};
    for (std::size_t i = 0; i < n; ++i) {
        if (encoding_ == Encoding::Ascii) {
            for (std::size_t k = 0; k < e.properties.size(); ++k) {
                const Property& pr = e.properties[k];
                const int r = roles_[k];
                p = r == no_role ? ascii_skip(p, pr, e, i) : ascii_value(p, pr.type, e, i, v[r]);
            }
        } else {
            p = walk(e, i, p, [&](std::size_t k, const char* at, std::size_t) {
                const int r = roles_[k];
                if (r == no_role) return;
                v[r] = with_type(e.properties[k].type, [&](auto tag) {
                    using T = decltype(tag);
                    return static_cast<float>(swap_ ? load<T, true>(at) : load<T, false>(at));
                });
            });
        }
        std::memcpy(pos + 3 * i, v + x_role, 3 * sizeof(float));
        if (normals_) std::memcpy(nor + 3 * i, v + normal_role, 3 * sizeof(float));
        if (uvs_) std::memcpy(uv + 2 * i, v + uv_role, 2 * sizeof(float));
        if (colors_) std::memcpy(col + 4 * i, v + color_role, 4 * sizeof(float));
    }
    if (colors_) scale_colors();
    return p;
}

template <std::size_t CountSize, typename Item, bool Swap>
const char* Reader::binary_face_runs(const Element& e, const char* p) {
    using CountBits = typename Bits<CountSize>::type;
    constexpr std::size_t item_size = sizeof(Item);
    const std::size_t pre = face_pre_;
    const std::size_t head = pre + CountSize;
    const std::size_t post = face_post_;
    const Type count_type = e.properties[std::size_t(face_list_)].count_type;
    const bool count_signed =
        count_type == Type::Int8 || count_type == Type::Int16 || count_type == Type::Int32;
    const std::uint64_t limit = entry_limit_;
    const std::size_t count = e.count;

    Sink<std::int32_t> entries(out_.indices);
    Sink<std::int64_t> offsets(out_.offsets);
    std::int64_t total = out_.offsets.back();
    std::size_t f = 0;
    while (f < count) {
        const std::size_t left = std::size_t(end_ - p);
        if (left < head) fail_end(e, f);
        const CountBits bits = load<CountBits, Swap>(p + pre);
        std::int64_t n = bits;
        if (count_signed && (bits >> (8 * CountSize - 1))) n -= std::int64_t(1) << (8 * CountSize);
        if (n < 0)
            fail_byte(p + pre, record(e, f) + " has a list of " + std::to_string(n) + " entries");
        if (std::uint64_t(n) > (left - head) / item_size) fail_long_list(e, f, p + pre, n);
        const std::size_t m = std::size_t(n);
        const std::size_t size = head + m * item_size + post;
        if (left < size) fail_end(e, f);
        if (m < 3) {
            ++out_.skipped_faces;
            p += size;
            ++f;
            continue;
        }
        // Records of this size that fit; the run goes on while the next
        // record's count bytes are the same as this one's.
        const std::size_t most = std::min(count - f, left / size);
        std::int32_t* w = entries.room(most * m, left / item_size);
        std::int64_t* o = offsets.room(most, left / size);
        const char* q = p;
        std::size_t j = 0;
        do {
            const char* items = q + head;
            std::uint64_t bad = 0;
            for (std::size_t k = 0; k < m; ++k) {
                const std::uint64_t v = entry_bits(load<Item, Swap>(items + k * item_size));
                bad |= std::uint64_t(v >= limit);
                w[k] = static_cast<std::int32_t>(v);
            }
            if (bad) {
                for (std::size_t k = 0; k < m; ++k) {
                    const Item v = load<Item, Swap>(items + k * item_size);
                    if (entry_bits(v) >= limit) fail_entry(e, f + j, q, std::int64_t(v));
                }
            }
            w += m;
            total += std::int64_t(m);
            *o++ = total;
            q += size;
            ++j;
        } while (j < most && std::memcmp(q + pre, p + pre, CountSize) == 0);
        entries.commit(w);
        offsets.commit(o);
        f += j;
        p = q;
    }
    entries.finish();
    offsets.finish();
    return p;
}

const char* Reader::faces(const Element& e, const char* p) {
    const Property& list = e.properties[std::size_t(face_list_)];
    if (encoding_ != Encoding::Ascii && face_runs_) {
        return with_type(list.type, [&](auto tag) -> const char* {
            using Item = decltype(tag);
            if constexpr (!std::is_integral_v<Item>) {
                return p;  // refused with the header
            } else {
                return with_swap(swap_, [&](auto swap) {
                    constexpr bool s = decltype(swap)::value;
                    switch (size_of(list.count_type)) {
                        case 1:
                            return binary_face_runs<1, Item, s>(e, p);
                        case 2:
                            return binary_face_runs<2, Item, s>(e, p);
                        default:
                            return binary_face_runs<4, Item, s>(e, p);
                    }
                });
            }
        });
    }

    Sink<std::int32_t> entries(out_.indices);
    Sink<std::int64_t> offsets(out_.offsets);
    std::int64_t total = out_.offsets.back();
    const std::size_t item_size = size_of(list.type);
    const std::size_t list_at = std::size_t(face_list_);
    for (std::size_t f = 0; f < e.count; ++f) {
        if (encoding_ == Encoding::Ascii) {
            for (std::size_t k = 0; k < e.properties.size(); ++k) {
                if (k != list_at) {
                    p = ascii_skip(p, e.properties[k], e, f);
                    continue;
                }
                std::size_t m = 0;
                p = ascii_count(p, e, f, m);
                if (m < 3) {
                    ++out_.skipped_faces;
                    for (std::size_t j = 0; j < m; ++j) p = skip_word(word(p, e, f));
                    continue;
                }
                std::int32_t* w = entries.room(m, std::size_t(end_ - p) / 2);
                for (std::size_t j = 0; j < m; ++j) {
                    std::int64_t v = 0;
                    const char* at = p;
                    p = ascii_index(p, e, f, v);
                    if (std::uint64_t(v) >= entry_limit_) fail_entry(e, f, word(at, e, f), v);
                    w[j] = static_cast<std::int32_t>(v);
                }
                entries.commit(w + m);
                total += std::int64_t(m);
                std::int64_t* o = offsets.room(1, std::size_t(end_ - p) / 8 + 1);
                *o = total;
                offsets.commit(o + 1);
            }
        } else {
            const char* start = p;
            p = walk(e, f, p, [&](std::size_t k, const char* at, std::size_t m) {
                if (k != list_at) return;
                if (m < 3) {
                    ++out_.skipped_faces;
                    return;
                }
                std::int32_t* w = entries.room(m, std::size_t(end_ - at) / item_size);
                for (std::size_t j = 0; j < m; ++j) {
                    const std::int64_t v = load_int(list.type, at + j * item_size, swap_);
                    if (std::uint64_t(v) >= entry_limit_) fail_entry(e, f, start, v);
                    w[j] = static_cast<std::int32_t>(v);
                }
                entries.commit(w + m);
                total += std::int64_t(m);
                std::int64_t* o = offsets.room(1, std::size_t(end_ - at) / item_size + 1);
                *o = total;
                offsets.commit(o + 1);
            });
        }
    }
    entries.finish();
    offsets.finish();
    return p;
}

// Triangles of the strip in strip_: a restart (-1) begins a new strip; each
// second triangle has its first two corners swapped so that all of them
// face the same way, and triangles with a repeated corner are dropped.
void Reader::emit_strip() {
    const std::size_t n = strip_.size();
    // At most n - 2 triangles: room for them at once, so that one long
    // strip does not leave its triangles with up to twice the room.
    const std::size_t most = n > 2 ? 3 * (n - 2) : 0;
    if (triangles_.capacity() - triangles_.size() < most)
        triangles_.reserve(std::max(triangles_.size() + most, 2 * triangles_.capacity()));
    std::size_t i = 0;
    while (i < n) {
        std::size_t j = i;
        while (j < n && strip_[j] != -1) ++j;
        for (std::size_t k = i; k + 2 < j; ++k) {
            const std::int32_t a = strip_[k], b = strip_[k + 1], c = strip_[k + 2];
            if (a == b || b == c || a == c) continue;
            const bool odd = (k - i) % 2 != 0;
            triangles_.push_back(odd ? b : a);
            triangles_.push_back(odd ? a : b);
            triangles_.push_back(c);
        }
        i = j + 1;
    }
}

const char* Reader::strips(const Element& e, const char* p) {
    const Property& list = e.properties[std::size_t(strip_list_)];
    const std::size_t list_at = std::size_t(strip_list_);
    // Unsigned 32-bit lists write the restart as -1 converted to unsigned.
    const std::int64_t restart_bits = list.type == Type::UInt32 ? 0xFFFFFFFF : -1;
    auto add = [&](std::int64_t v, std::size_t i, const char* at) {
        if (v == -1 || v == restart_bits) {
            strip_.push_back(-1);
        } else {
            if (std::uint64_t(v) >= entry_limit_) fail_entry(e, i, at, v);
            strip_.push_back(static_cast<std::int32_t>(v));
        }
    };
    const std::size_t item_size = size_of(list.type);
    for (std::size_t i = 0; i < e.count; ++i) {
        if (encoding_ == Encoding::Ascii) {
            for (std::size_t k = 0; k < e.properties.size(); ++k) {
                if (k != list_at) {
                    p = ascii_skip(p, e.properties[k], e, i);
                    continue;
                }
                std::size_t m = 0;
                p = ascii_count(p, e, i, m);
                strip_.clear();
                for (std::size_t j = 0; j < m; ++j) {
                    std::int64_t v = 0;
                    const char* at = word(p, e, i);
                    p = ascii_index(at, e, i, v);
                    add(v, i, at);
                }
                emit_strip();
            }
        } else {
            const char* start = p;
            p = walk(e, i, p, [&](std::size_t k, const char* at, std::size_t m) {
                if (k != list_at) return;
                strip_.clear();
                for (std::size_t j = 0; j < m; ++j)
                    add(load_int(list.type, at + j * item_size, swap_), i, start);
                emit_strip();
            });
        }
    }
    return p;
}

MeshData Reader::read() {
    read_header();
    if (named_ && !name_.empty()) out_.objects.push_back({name_, 0, 0});
    const char* p = body_;
    for (std::size_t k = 0; k < elements_.size(); ++k) {
        const Element& e = elements_[k];
        if (int(k) == vertex_element_) {
            p = vertices(e, p);
        } else if (e.properties.empty() || e.count == 0) {
            // Nothing to read, however many records it declares.
        } else if (int(k) == face_element_) {
            p = faces(e, p);
        } else if (int(k) == strip_element_) {
            p = strips(e, p);
        } else {
            p = skip(e, p);
        }
    }
    if (!triangles_.empty()) {
        std::int64_t total = out_.offsets.back();
        if (out_.indices.empty()) {
            out_.indices.swap(triangles_);
        } else {
            out_.indices.reserve(out_.indices.size() + triangles_.size());
            out_.indices.insert(out_.indices.end(), triangles_.begin(), triangles_.end());
        }
        const std::size_t count = out_.indices.size() - std::size_t(total);
        std::vector<std::int32_t>().swap(triangles_);
        out_.offsets.reserve(out_.offsets.size() + count / 3);
        for (std::size_t t = 0; t < count; t += 3) out_.offsets.push_back(total += 3);
    }
    return std::move(out_);
}

// ---------------------------------------------------------------------------
// Writing

// Writes n four-byte values (floats or int32) little-endian.
inline char* put_words(char* w, const void* v, std::size_t n) {
    if constexpr (host_big_endian) {
        const char* s = static_cast<const char*>(v);
        for (std::size_t i = 0; i < n; ++i, w += 4, s += 4) {
            std::uint32_t u;
            std::memcpy(&u, s, 4);
            u = __builtin_bswap32(u);
            std::memcpy(w, &u, 4);
        }
        return w;
    } else {
        if (n) std::memcpy(w, v, 4 * n);  // v may be null when n is 0
        return w + 4 * n;
    }
}

std::string header(const MeshView& mesh, bool binary, std::size_t faces, bool wide) {
    std::string h = "ply\nformat ";
    h += binary ? "binary_little_endian 1.0\n" : "ascii 1.0\n";
    h += "comment written by quarvel\n";
    if (!mesh.objects.empty() && !mesh.objects[0].name.empty()) {
        // A header line cannot hold line ends or other control characters.
        h += "comment name ";
        for (char c : mesh.objects[0].name) {
            const unsigned char u = static_cast<unsigned char>(c);
            h += u < 0x20 || u == 0x7f ? '_' : c;
        }
        h += '\n';
    }
    h += "element vertex " + std::to_string(mesh.vertex_count) + "\n";
    h += "property float x\nproperty float y\nproperty float z\n";
    if (mesh.normals) h += "property float nx\nproperty float ny\nproperty float nz\n";
    if (mesh.uvs) h += "property float s\nproperty float t\n";
    if (mesh.colors)
        h +=
            "property uchar red\nproperty uchar green\nproperty uchar blue\nproperty uchar alpha\n";
    h += "element face " + std::to_string(faces) + "\n";
    h += wide ? "property list uint int vertex_indices\n"
              : "property list uchar int vertex_indices\n";
    h += "end_header\n";
    return h;
}

// A colour component in [0, 1] as a byte, rounded; outside clamped, NaN 0.
inline unsigned color_byte(float v) {
    return v > 0.0f ? (v < 1.0f ? static_cast<unsigned>(v * 255.0f + 0.5f) : 255u) : 0u;
}

inline char* put_color(char* w, const float* c) {
    for (int k = 0; k < 4; ++k) *w++ = static_cast<char>(color_byte(c[k]));
    return w;
}

}  // namespace

MeshData read_ply(const char* data, std::size_t size) {
    if (size == 0) throw FileError("byte 0: not a PLY file");
    return Reader(data, size).read();
}

void write_ply(const MeshView& mesh, std::string& out, bool binary, Drain* drain) {
    const std::size_t nv = mesh.vertex_count;
    std::size_t faces = mesh.polygon_count, corners = mesh.polygon_entries;
    bool wide = mesh.wide_polygons;
    if (!mesh.counted) {
        faces = corners = 0;
        wide = false;
        for (std::size_t f = 0; f < mesh.face_count; ++f) {
            const std::size_t n = mesh.face_size(f);
            if (n < 3) continue;
            ++faces;
            corners += n;
            wide = wide || n > 255;
        }
    }
    const std::string head = header(mesh, binary, faces, wide);
    const std::size_t width = 3 + (mesh.normals ? 3 : 0) + (mesh.uvs ? 2 : 0);
    // Bytes of a binary vertex record: the floats, and four colour bytes.
    const std::size_t record = width * 4 + (mesh.colors ? 4 : 0);

    if (binary) {
        // Written in pieces of about `piece` bytes; each is handed to the
        // drain, when there is one, as soon as it is complete.
        constexpr std::size_t piece = std::size_t(1) << 20;
        const std::size_t count_size = wide ? 4 : 1;
        out.reserve(out.size() +
                    (drain ? piece + head.size()
                           : head.size() + nv * record + faces * count_size + corners * 4));
        out += head;
        const auto spill = [&] {
            if (drain && out.size() >= piece) drain->take(out);
        };
        const std::size_t block = std::max<std::size_t>(1, piece / record);
        for (std::size_t i0 = 0; i0 < nv; i0 += block) {
            const std::size_t i1 = std::min(nv, i0 + block), at = out.size();
            out.resize(at + (i1 - i0) * record);
            char* w = out.data() + at;
            if (mesh.colors) {
                for (std::size_t i = i0; i < i1; ++i) {
                    w = put_words(w, mesh.position(i), 3);
                    if (mesh.normals) w = put_words(w, mesh.normal(i), 3);
                    if (mesh.uvs) w = put_words(w, mesh.uv(i), 2);
                    w = put_color(w, mesh.color(i));
                }
            } else if (width == 3 && mesh.packed_positions()) {
                put_words(w, mesh.position(i0), 3 * (i1 - i0));
            } else if (mesh.normals && mesh.uvs) {
                for (std::size_t i = i0; i < i1; ++i) {
                    w = put_words(w, mesh.position(i), 3);
                    w = put_words(w, mesh.normal(i), 3);
                    w = put_words(w, mesh.uv(i), 2);
                }
            } else {
                for (std::size_t i = i0; i < i1; ++i) {
                    w = put_words(w, mesh.position(i), 3);
                    if (mesh.normals) w = put_words(w, mesh.normal(i), 3);
                    if (mesh.uvs) w = put_words(w, mesh.uv(i), 2);
                }
            }
            spill();
        }
        std::size_t written_faces = 0, written_entries = 0;
        const auto limit = static_cast<std::uint32_t>(nv);
        for (std::size_t f0 = 0; f0 < mesh.face_count;) {
            std::size_t f1 = f0, bytes = 0;
            for (; f1 < mesh.face_count && bytes < piece; ++f1) {
                const std::size_t n = mesh.face_size(f1);
                if (n >= 3) bytes += count_size + 4 * n;
            }
            const std::size_t at = out.size();
            // room for a whole four-entry copy past the last face
            out.resize(at + bytes + 16);
            char* w = out.data() + at;
            for (std::size_t f = f0; f < f1; ++f) {
                const std::size_t n = mesh.face_size(f);
                if (mesh.verify) {
                    const std::int32_t* e = mesh.face_entries(f);
                    for (std::size_t k = 0; k < n; ++k)
                        if (static_cast<std::uint32_t>(e[k]) >= limit) throw EntryOutside(f, e[k]);
                }
                if (n < 3) continue;
                ++written_faces;
                written_entries += n;
                if (wide) {
                    const std::int32_t c = static_cast<std::int32_t>(n);
                    w = put_words(w, &c, 1);
                } else {
                    *w++ = static_cast<char>(n);
                }
                if (n <= 4 && mesh.faces && !host_big_endian) {
                    // triangles and quads, the most common faces, with a
                    // copy of a fixed size (what follows is overwritten):
                    // a face record's entries have room for four at least
                    std::memcpy(w, mesh.face_entries(f), 16);
                    w += 4 * n;
                } else {
                    w = put_words(w, mesh.face_entries(f), n);
                }
            }
            out.resize(at + bytes);
            f0 = f1;
            spill();
        }
        if (mesh.verify && (written_faces != faces || written_entries != corners))
            throw MeshChanged();
        if (drain && !out.empty()) drain->take(out);
        return;
    }

    // ASCII: the text is written in pieces of about a megabyte, each into
    // room made for the longest text it could need; making room zero-fills
    // the string, and doing so a piece at a time keeps that in the cache.
    constexpr std::size_t real_chars = 16;  // "-1.17549435e-38" and a separator
    constexpr std::size_t int_chars = 12;   // "-2147483648" and a separator
    constexpr std::size_t slack = 32;       // write_real and write_int may look this far
    // With a drain, each piece goes to it once complete.
    constexpr std::size_t piece = std::size_t(1) << 20;
    out.reserve(out.size() + head.size() +
                (drain ? 2 * piece : nv * width * 10 + faces * 4 + corners * 8));
    out += head;
    std::size_t used = out.size();
    char* w = out.data() + used;
    auto room = [&](std::size_t bytes) {
        used = std::size_t(w - out.data());
        if (drain && used >= piece) {
            out.resize(used);
            drain->take(out);  // leaves `out` empty
            used = 0;
        }
        if (out.size() - used < bytes + slack) {
            out.resize(used + std::max(bytes + slack, std::size_t(1) << 20));
        }
        w = out.data() + used;
    };
    const std::size_t vertex_chars = width * real_chars + (mesh.colors ? 16 : 0) + 1;
    for (std::size_t i = 0; i < nv; ++i) {
        room(vertex_chars);
        const float* v = mesh.position(i);
        for (int c = 0; c < 3; ++c) {
            w = write_real(w, v[c]);
            *w++ = ' ';
        }
        if (mesh.normals) {
            const float* n = mesh.normal(i);
            for (int c = 0; c < 3; ++c) {
                w = write_real(w, n[c]);
                *w++ = ' ';
            }
        }
        if (mesh.uvs) {
            const float* t = mesh.uv(i);
            for (int c = 0; c < 2; ++c) {
                w = write_real(w, t[c]);
                *w++ = ' ';
            }
        }
        if (mesh.colors) {
            const float* c = mesh.color(i);
            for (int k = 0; k < 4; ++k) {
                w = write_int(w, std::int64_t(color_byte(c[k])));
                *w++ = ' ';
            }
        }
        w[-1] = '\n';
    }
    for (std::size_t f = 0; f < mesh.face_count; ++f) {
        const std::size_t n = mesh.face_size(f);
        if (n < 3) continue;
        room((n + 1) * int_chars);
        w = write_int(w, std::int64_t(n));
        const std::int32_t* e = mesh.face_entries(f);
        for (std::size_t k = 0; k < n; ++k) {
            *w++ = ' ';
            w = write_int(w, e[k]);
        }
        *w++ = '\n';
    }
    out.resize(std::size_t(w - out.data()));
    if (drain) drain->take(out);
}

}  // namespace Quarvel::Exchange
