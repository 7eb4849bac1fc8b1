/*
 * Checks that version tags and numbers convert both ways and that near misses are refused.
 */
#include "app/export_versioning.hpp"

#include <gtest/gtest.h>

namespace twk::app::export_versioning {
namespace {

TEST(ExportVersioning, TagsReadBackAsTheirNumber) {
  // The values sit around changes of length: 999 fills three digits, 1000 needs a fourth.
  for (long long n : {1LL, 9LL, 10LL, 99LL, 100LL, 999LL, 1000LL, 123456LL}) {
    EXPECT_EQ(parse_version_tag(version_tag(n)), n) << n;
  }
  EXPECT_EQ(version_tag(1), "v001");
  EXPECT_EQ(version_tag(1234), "v1234");
}

TEST(ExportVersioning, OtherNamesGiveNoValue) {
  // "v-01" parses as -1 and is refused as negative; the last name overflows a long long.
  for (const char* name : {"", "v", "v1", "v01", "v0001", "V001", "v001a", "v-01", "v+01",
                           "v 01", "version1", "001", "v99999999999999999999999"}) {
    EXPECT_EQ(parse_version_tag(name), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace twk::app::export_versioning
