#pragma once
// The application context built from the generated tables, once per test program.
#include <gtest/gtest.h>

#include "manifest/app_context.hpp"
#include "manifest/gate.hpp"

namespace manifest_test {

inline const manifest::AppContext& built_context() {
  static const manifest::AppContext context = [] {
    auto built = manifest::build_context();
    if (!built) ADD_FAILURE() << built.error();
    return built ? std::move(*built) : manifest::AppContext{};
  }();
  return context;
}

inline const manifest::AccessTable& built_table() {
  static const manifest::AccessTable empty;
  return built_context().access_table ? *built_context().access_table : empty;
}

}  // namespace manifest_test
