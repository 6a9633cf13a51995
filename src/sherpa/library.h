#pragma once
// The speech toolkit's shared library as the core uses it: the one version our declarations in
// c_api.h match, and the boundary that keeps the library's C++ exceptions out of our code.
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "support/result.h"

namespace corvel::sherpa {

inline constexpr const char* kRequiredVersion = "1.13.8";

// Succeeds when the loaded library is version 1.13.8; checked once, at the first call. Every
// object of the toolkit is made only after this has succeeded.
Result<void> ensure_library();

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

// Runs `call` on the toolkit; an exception it throws becomes the failure's text. A call that
// answers a Result keeps it as it is.
template <class Call>
auto guarded(Call&& call) {
  using Answer = std::invoke_result_t<Call>;
  using Out = std::conditional_t<IsResult<Answer>::value, Answer, Result<Answer>>;
  try {
    if constexpr (std::is_void_v<Answer>) {
      std::forward<Call>(call)();
      return Out(success());
    } else {
      return Out(std::forward<Call>(call)());
    }
  } catch (const std::exception& exception) {
    return Out(fail(exception.what()));
  } catch (...) {
    return Out(fail("unknown error in the speech toolkit"));
  }
}

}  // namespace corvel::sherpa
