#pragma once
// The application's own origin, corvel://localhost/, serving the embedded page table (with the
// content security policy on every HTML answer), and corvel-file://localhost/<encoded path>,
// serving the local images the application's predicate admits.
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "shell/page_table.h"
#include "shell/shell.h"

namespace corvel::shell {

inline constexpr const char* kPageScheme = "corvel";
inline constexpr const char* kPageOrigin = "corvel://localhost";
inline constexpr const char* kFileScheme = "corvel-file";
inline constexpr const char* kFileOrigin = "corvel-file://localhost";

// True for an address of the application's own pages.
bool is_own_page(std::string_view uri);
// The address of a page of the table: "index.html" -> "corvel://localhost/index.html".
std::string page_address(std::string_view page);

class PageScheme {
 public:
  PageScheme(PageTable pages, std::string policy, LocalFilePredicate allowed);
  // Registers both schemes on the context; the context must outlive this object's use.
  void register_on(WebKitWebContext* context);

 private:
  static void serve_page(WebKitURISchemeRequest* request, gpointer self);
  static void serve_file(WebKitURISchemeRequest* request, gpointer self);

  PageTable pages_;
  std::string policy_;
  LocalFilePredicate allowed_;
};

}  // namespace corvel::shell
