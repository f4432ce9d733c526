// Buffers come from files: every element is read with memcpy, as nothing
// guarantees its alignment, and the whole range is checked once, before the
// first read, with arithmetic that cannot wrap around.
#include "quarvel/core/exchange/gltf.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace Quarvel::Exchange {

namespace {

// Being noreturn, this lets the checks below call it without a return value or an else branch. The
// accessor number serves only this message and takes no part in locating data.
[[noreturn]] void fail(int accessor, const std::string& what) {
    throw FileError("accessor " + std::to_string(accessor) + ": " + what);
}

// Bytes per component, with 0 standing for an unknown code. gather_floats turns that 0 into an
// error; gather_indices narrows the codes before it calls, so it gets 1, 2 or 4.
std::size_t component_size(int type) {
    switch (type) {
        case 5120:
        case 5121:
            return 1;
        case 5122:
        case 5123:
            return 2;
        case 5125:
        case 5126:
            return 4;
        default:
            return 0;
    }
}

// The stride in effect, after checking that `count` elements of
// `element_size` bytes fit in the buffer.
std::size_t check_range(std::size_t buffer_size, std::size_t byte_offset, std::size_t byte_stride,
                        std::size_t count, std::size_t element_size, int accessor) {
    // A stride of 0 becomes the element size, so the error below can only concern a stride that
    // was given explicitly.
    const std::size_t stride = byte_stride == 0 ? element_size : byte_stride;
    if (stride < element_size) {
        fail(accessor, "the byte stride " + std::to_string(byte_stride) +
                           " is shorter than an element (" + std::to_string(element_size) +
                           " bytes)");
    }
    // Must come before the range test, where count - 1 would wrap around for 0. The offset stays
    // unchecked in this case, so a caller must not read anything.
    if (count == 0) return stride;
    // byte_offset + (count - 1) * stride + element_size <= buffer_size
    const bool fits = byte_offset <= buffer_size && element_size <= buffer_size - byte_offset &&
                      count - 1 <= (buffer_size - byte_offset - element_size) / stride;
    // Each subtraction in the test is guarded by the comparison before it. For 100 bytes, offset
    // 4, stride 16 and elements of 12, (100 - 4 - 12) / 16 is 5, so 6 elements fit, the last
    // ending at byte 96, and 7 do not.
    if (!fits) {
        fail(accessor, std::to_string(count) + " elements of " + std::to_string(element_size) +
                           " bytes every " + std::to_string(stride) + " bytes from byte " +
                           std::to_string(byte_offset) + " do not fit in the buffer of " +
                           std::to_string(buffer_size) + " bytes");
    }
    return stride;
}

template <typename T>
inline T load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Integer components as floats, scaled by `scale` and clamped below at
// `low` (for normalised signed types, where the most negative value would
// otherwise fall just below -1).  The product is taken in double, so that
// it rounds to the float nearest to c / 127 and the like (the division
// itself may be compiled as a multiplication).
template <typename T>
void convert(const std::uint8_t* p, std::size_t stride, std::size_t count, std::size_t components,
             double scale, double low, float* out) {
    // The input advances by the stride in bytes while the output is written without gaps, so
    // padding between elements is dropped.
    for (std::size_t i = 0; i < count; ++i, p += stride) {
        for (std::size_t k = 0; k < components; ++k) {
            *out++ = float(std::max(double(load<T>(p + k * sizeof(T))) * scale, low));
        }
    }
}

}  // namespace

// `out` needs room for count * components floats. All checks come before the first write, so a
// throw leaves it untouched.
void gather_floats(const std::uint8_t* buffer, std::size_t buffer_size, std::size_t byte_offset,
                   std::size_t byte_stride, std::size_t count, int component_type, int components,
                   bool normalized, float* out, int accessor) {
    const std::size_t size = component_size(component_type);
    if (size == 0) fail(accessor, "unknown component type " + std::to_string(component_type));
    if (components < 1 || components > 16) {
        fail(accessor,
             std::to_string(components) + " components per element; 1 to 16 are possible");
    }
    // At most 4 * 16 = 64 bytes per element, so the product cannot overflow.
    const std::size_t n = std::size_t(components);
    const std::size_t element = size * n;
    const std::size_t stride =
        check_range(buffer_size, byte_offset, byte_stride, count, element, accessor);
    if (count == 0) return;
    const std::uint8_t* p = buffer + byte_offset;
    // A lower bound that leaves every integer value as it is, for the cases that need no clamping.
    const double none = -std::numeric_limits<double>::infinity();
    switch (component_type) {
        case 5126:
            // Packed floats go in one copy; count * element cannot overflow, as check_range has
            // bounded it by the buffer size.
            if (stride == element) {
                std::memcpy(out, p, count * element);
            } else {
                for (std::size_t i = 0; i < count; ++i, p += stride, out += n) {
                    std::memcpy(out, p, element);
                }
            }
            break;
        case 5120:
            // Normalised, -127 gives -1 and -128 gives about -1.008, which the bound lifts to -1;
            // not normalised, -128 stays -128.
            convert<std::int8_t>(p, stride, count, n, normalized ? 1.0 / 127 : 1,
                                 normalized ? -1.0 : none, out);
            break;
        case 5121:
            convert<std::uint8_t>(p, stride, count, n, normalized ? 1.0 / 255 : 1, none, out);
            break;
        case 5122:
            convert<std::int16_t>(p, stride, count, n, normalized ? 1.0 / 32767 : 1,
                                  normalized ? -1.0 : none, out);
            break;
        case 5123:
            convert<std::uint16_t>(p, stride, count, n, normalized ? 1.0 / 65535 : 1, none, out);
            break;
        case 5125:
            // Double holds every uint32 exactly, but float does not: 16777217, not normalised,
            // comes out as 16777216.
            convert<std::uint32_t>(p, stride, count, n, normalized ? 1.0 / 4294967295.0 : 1, none,
                                   out);
            break;
    }
}

// `out` needs room for `count` values. They are widened but not compared with any vertex count
// here.
void gather_indices(const std::uint8_t* buffer, std::size_t buffer_size, std::size_t byte_offset,
                    std::size_t byte_stride, std::size_t count, int component_type,
                    std::uint32_t* out, int accessor) {
    if (component_type != 5121 && component_type != 5123 && component_type != 5125) {
        fail(accessor,
             "indices must be unsigned bytes, shorts or ints (5121, 5123, 5125), not "
             "component type " +
                 std::to_string(component_type));
    }
    const std::size_t size = component_size(component_type);
    const std::size_t stride =
        check_range(buffer_size, byte_offset, byte_stride, count, size, accessor);
    const std::uint8_t* p = buffer + byte_offset;
    // Only here does the input already have the layout of `out`, so one copy does; a given stride
    // of 4 and a stride of 0 both arrive as 4.
    if (component_type == 5125 && stride == 4) {
        if (count) std::memcpy(out, p, count * 4);
        return;
    }
    for (std::size_t i = 0; i < count; ++i, p += stride) {
        switch (component_type) {
            case 5121:
                out[i] = *p;
                break;
            case 5123:
                out[i] = load<std::uint16_t>(p);
                break;
            // Reached only by 5125 with a stride above 4, since the first check left three codes
            // and the packed case has returned.
            default:
                out[i] = load<std::uint32_t>(p);
                break;
        }
    }
}

}  // namespace Quarvel::Exchange
