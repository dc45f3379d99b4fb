#pragma once

#include "appconfig/page_table.hpp"

namespace pontra::test {

// The program's pages and the tests' probe pages ("/probe.html", "/inline.html", "/docs/index.html").
const appconfig::PageTable& test_pages();

}  // namespace pontra::test
