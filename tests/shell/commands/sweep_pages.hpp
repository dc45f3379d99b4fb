#pragma once

#include "appconfig/page_table.hpp"

namespace pontra::test {

// The program's pages with the probe pages laid over them, and the probe page in place of the viewer and
// permission-wizard pages, which would otherwise connect to the service or ask the desktop.
const appconfig::PageTable& sweep_pages();

}  // namespace pontra::test
