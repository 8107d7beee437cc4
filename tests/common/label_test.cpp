#include "common/label.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

TEST(isValidLabel, followsTheSubdomainRule) {
  struct testCase {
    std::string name;
    bool want;
  };
  std::string const max = "a" + std::string(61, '-') + "b";
  std::vector<testCase> const cases = {
      {"a", true},
      {"0", true},
      {"app", true},
      {"my-app-2", true},
      {"a--b", true},
      {max, true},
      {std::string(63, 'x'), true},
      {std::string(64, 'x'), false},
      {"", false},
      {"-", false},
      {"-app", false},
      {"app-", false},
      {"App", false},
      {"APP", false},
      {"app.example", false},
      {"app_1", false},
      {"app ", false},
      {" app", false},
      {std::string("ap\0p", 4), false},
      {"caf\xc3\xa9", false},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(isValidLabel(c.name), c.want) << '"' << c.name << "\" size " << c.name.size();
  }
}

}  // namespace
}  // namespace vesk
