#pragma once

#include "appconfig/page_table.hpp"

namespace pontra::test {

// The program's pages with a viewer page that never reports ready and the main page "/vmain.html" that reports
// "viewer-failed".
const appconfig::PageTable& viewer_test_pages();

}  // namespace pontra::test
