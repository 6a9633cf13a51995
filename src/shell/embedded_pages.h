#pragma once
// The application's built pages (ui/, built by npm at build time), embedded by the corvel_pages
// library. Link corvel_pages to use it.
#include "shell/page_table.h"

namespace corvel::shell {

PageTable embedded_pages();

}  // namespace corvel::shell
