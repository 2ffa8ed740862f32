/*
 * Checks that binding a list of names from a shared library either fills every slot or returns an
 * error and fills none. Each case points the two slots of a fresh table at one library and a pair
 * of names. The bad name comes second, so a binder that wrote slots as it went would leave strlen
 * set and be caught.
 */
#include "base/dynamic_library.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>

namespace korvo {
namespace {

struct CFunctions {
  decltype(&::strlen) strlen = nullptr;
  decltype(&::atoi) atoi = nullptr;
};

TEST(DynamicLibrary, BindsEveryNamedFunctionOrNone) {
  struct Case {
    const char* file;
    const char* second;  // name bound to atoi's slot
    bool ok;
    const char* errorPart;
  };
  const Case cases[] = {
      {"libc.so.6", "atoi", true, ""},
      {"libkorvo-no-such-library.so.1", "atoi", false, "load libkorvo-no-such-library.so.1: "},
      {"libc.so.6", "korvo_no_such_function", false, "no function korvo_no_such_function"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + std::string(" ") + c.second);
    CFunctions api;
    // Slots are written through void**, so the table's fields start null to show whether a write
    // happened.
    const DynamicLibrary::Symbol symbols[] = {{"strlen", reinterpret_cast<void**>(&api.strlen)},
                                              {c.second, reinterpret_cast<void**>(&api.atoi)}};
    Error err = DynamicLibrary::bind(c.file, symbols, std::size(symbols));
    EXPECT_EQ(err.ok(), c.ok) << err.message();
    if (c.ok) {
      ASSERT_NE(api.strlen, nullptr);
      EXPECT_EQ(api.strlen("korvo"), 5u);
      EXPECT_EQ(api.atoi("42"), 42);
    } else {
      EXPECT_NE(err.message().find(c.errorPart), std::string::npos) << err.message();
      // A failed bind leaves the table as it was: nothing half-bound.
      EXPECT_EQ(api.strlen, nullptr);
      EXPECT_EQ(api.atoi, nullptr);
    }
  }
}

}  // namespace
}  // namespace korvo
