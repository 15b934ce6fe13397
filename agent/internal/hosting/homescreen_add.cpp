// The add-to-home-screen script, built into the program from
// homescreen_add.js.
#include <string_view>

#include "agent/internal/hosting/homescreen_internal.h"

__asm__(
    ".section .rodata\n"
    ".global quenlor_home_add_js\n"
    ".global quenlor_home_add_js_end\n"
    "quenlor_home_add_js:\n"
    ".incbin \"" QUENLOR_HOME_ADD_JS
    "\"\n"
    "quenlor_home_add_js_end:\n"
    ".previous\n");
extern "C" const char quenlor_home_add_js[];
extern "C" const char quenlor_home_add_js_end[];

namespace quenlor::hosting::home {

std::string_view AddScriptTemplate() {
  return std::string_view(quenlor_home_add_js, static_cast<size_t>(quenlor_home_add_js_end - quenlor_home_add_js));
}

}  // namespace quenlor::hosting::home
