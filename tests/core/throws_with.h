// Checks that a call throws exactly the given exception type with exactly the given text.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <typeinfo>

namespace halvik::test {

template <class Exception, class Call>
::testing::AssertionResult throwsWith(Call&& call, const std::string& text) {
  try {
    call();
  } catch (const std::exception& e) {
    if (typeid(e) != typeid(Exception))
      return ::testing::AssertionFailure() << "threw " << typeid(e).name() << " (" << e.what() << ")";
    if (e.what() != text) return ::testing::AssertionFailure() << "text was \"" << e.what() << "\"";
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "nothing was thrown";
}

}  // namespace halvik::test
