#pragma once
// Two independent pieces of one operation, run on two threads.

#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>

namespace Quarvel::Core {

// Below this many elements (corners, say) a second thread costs more than
// it saves.
constexpr std::int64_t parallel_threshold = 200'000;

// Runs `first` on the calling thread and `second` on a new one when
// `parallel` (and a thread can be had), else one after the other; returns
// when both are done, and then rethrows what either threw, `first`'s
// exception ahead of `second`'s.  The two must not touch the same data.
template <typename First, typename Second>
void side_by_side(First&& first, Second&& second, bool parallel) {
    std::exception_ptr first_error, second_error;
    std::thread beside;
    if (parallel) {
        try {
            beside = std::thread([&] {
                try {
                    second();
                } catch (...) {
                    second_error = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
            parallel = false;  // no thread to be had: the caller does both
        }
    }
    try {
        first();
    } catch (...) {
        first_error = std::current_exception();
    }
    if (parallel) {
        beside.join();
    } else if (!first_error) {
        second();
    }
    if (first_error) std::rethrow_exception(first_error);
    if (second_error) std::rethrow_exception(second_error);
}

}  // namespace Quarvel::Core
