#pragma once

#include "appconfig/page_table.hpp"

namespace pontra::test {

// A viewer page that reports its start but never that it is ready, the main page "/vmain.html" that reports
// "viewer-failed", and the program's bridge module.
const appconfig::PageTable& viewer_test_pages();

}  // namespace pontra::test
