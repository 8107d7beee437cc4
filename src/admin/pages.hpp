#pragma once
// The dashboard's two HTML pages, each one complete document with its style sheet and script
// inline, compiled in from pages/*.html. Their placeholders are filled by renderPageStatus.

#include <string_view>

namespace vesk::dash {

std::string_view loginPage();
std::string_view dashboardPage();

}  // namespace vesk::dash
