#pragma once
// Expected failures travel as values: Result<T> holds a T or an Error with a one-line message.

#include <boost/system/result.hpp>

#include <stdexcept>
#include <string>
#include <utility>

namespace tarnoki::common {

struct Error {
    // Not constructible from a bare string, so that Result<std::string> can be built from its value implicitly.
    struct FromMessage {};
    Error() = default;
    Error(FromMessage, std::string m) : message(std::move(m)) {}

    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
};

// Called by Result<T>::value() on an error; found by argument-dependent lookup.
[[noreturn]] inline void throw_exception_from_error(const Error& e, const boost::source_location&) {
    throw std::runtime_error(e.message);
}

template <class T>
using Result = boost::system::result<T, Error>;

inline Error make_error(std::string message) { return Error(Error::FromMessage{}, std::move(message)); }

}  // namespace tarnoki::common
