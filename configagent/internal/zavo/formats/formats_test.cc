#include "configagent/internal/zavo/formats/formats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace zavo::configagent {
namespace {

using ::testing::HasSubstr;

// The plugin is found beside the suite's shared library, as the programs find it once installed, with
// every function the agent calls; a yaml and a toml document go through it and back.
TEST(FormatsPlugin, LoadsFromBesideTheSharedLibrary) {
  auto formats = LoadFormats();
  ASSERT_THAT(formats, IsOk());
  EXPECT_EQ(LoadFormats().value(), *formats);  // loaded once
  nlohmann::json yaml;
  std::string error;
  ASSERT_TRUE((*formats)->read_yaml("a:\n    b: [1, x]\n", yaml, error)) << error;
  EXPECT_EQ(yaml, nlohmann::json::parse(R"({"a":{"b":[1,"x"]}})"));
  std::string text;
  (*formats)->write_yaml(yaml, text);
  EXPECT_EQ(text, "a:\n    b:\n        - 1\n        - x\n");
  nlohmann::json toml;
  ASSERT_TRUE((*formats)->read_toml("version = 2\n[a]\nb = 'c'\n", toml, error)) << error;
  EXPECT_EQ(toml, nlohmann::json::parse(R"({"version":2,"a":{"b":"c"}})"));
  text.clear();
  (*formats)->write_toml(toml, text);
  EXPECT_THAT(text, HasSubstr("b = 'c'"));
}

// A document that does not parse is the parser's reason, not an exception through the plugin's border.
TEST(FormatsPlugin, RefusedDocumentsGiveTheParsersReason) {
  auto formats = LoadFormats();
  ASSERT_THAT(formats, IsOk());
  nlohmann::json out;
  std::string error;
  EXPECT_FALSE((*formats)->read_yaml("a: [1", out, error));
  EXPECT_THAT(error, HasSubstr("end of sequence"));
  error.clear();
  EXPECT_FALSE((*formats)->read_toml("a = = 1", out, error));
  EXPECT_FALSE(error.empty());
}

// A plugin that cannot be loaded, or a library that is not the plugin, fails with the loader's reason.
TEST(FormatsPlugin, FailsClearlyWhenItCannotBeLoaded) {
  const struct {
    const char* file;
    const char* error;
  } cases[] = {
      {"libzavo-config-formats-absent.so",
       "/lib/zavo/libzavo-config-formats-absent.so: cannot open shared object file"},
      {"libzavo-platform.so", "the yaml and toml plugin lacks a function: "},
  };
  for (const auto& c : cases) {
    auto formats = OpenFormats(c.file);
    EXPECT_THAT(formats, HasErrorContaining(c.error)) << c.file;
    EXPECT_THAT(formats, HasErrorContaining("the yaml and toml plugin")) << c.file;
  }
}

}  // namespace
}  // namespace zavo::configagent
