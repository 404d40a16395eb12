/*
 * Runs ParseNamespacedId over tables of accepted and refused IDs and compares the parts, the
 * rebuilt text or the reason given. The failing row's ID is printed with each table check.
 */
#include "platform/ditto/namespaced_id.h"

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace zavo::ditto {
namespace {

// Covers the empty namespace, both separators, further colons in the name and a name beyond ASCII.
TEST(DittoParseNamespacedId, AcceptsValidIds) {
  struct Case {
    const char* id;
    const char* ns;
    const char* name;
  };
  const Case cases[] = {
      {"zavo:SN123", "zavo", "SN123"},
      {":name", "", "name"},
      {"org.eclipse-x_1.y:a:b:c", "org.eclipse-x_1.y", "a:b:c"},
      {"ns:имя€", "ns", "имя€"},
  };
  for (const auto& c : cases) {
    auto id = ParseNamespacedId(c.id);
    // Must be an ASSERT: the lines below dereference the result, which holds no ID after a
    // failure.
    ASSERT_THAT(id, IsOk()) << c.id;
    EXPECT_EQ(id->ns, c.ns);
    EXPECT_EQ(id->name, c.name);
    EXPECT_EQ(id->String(), c.id);
  }
}

TEST(DittoParseNamespacedId, RefusesInvalidIds) {
  struct Case {
    // A std::string, because the last row's ID is put together at run time.
    std::string id;
    const char* reason;
  };
  const Case cases[] = {
      {"zavoSN123", "no colon"},        {"zavo:", "empty name"},
      {"1zavo:x", "invalid namespace"}, {"za..vo:x", "invalid namespace"},
      {"zavo.:x", "invalid namespace"}, {"za vo:x", "invalid namespace"},
      {"zavo:a/b", "invalid name"},     {"zavo:a\tb", "invalid name"},
      {"zavo:a\x7f", "invalid name"},   {"zavo:\xC3\xA9", "invalid name"},  // U+00E9 is in the refused range
      {"zavo:\xff", "not valid UTF-8"}, {"zavo:" + std::string(252, 'x'), "longer than 256"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(ParseNamespacedId(c.id), HasErrorContaining(c.reason)) << c.id;
  }
  // The boundary: 4 + 1 + 251 = 256 characters pass, while the 252-letter name in the table makes
  // 257.
  EXPECT_THAT(ParseNamespacedId("zavo:" + std::string(251, 'x')), IsOk());
  EXPECT_THAT(ParseNamespacedId("zavoSN"),
              HasError("invalid namespaced ID \"zavoSN\": no colon between namespace and name"));
}

}  // namespace
}  // namespace zavo::ditto
