# Writes a C++ source that holds the two guide documents byte for byte.
# Called at build time with IN_PLATFORM, IN_APP and OUT. The platform guide is
# kept with line feeds; every line of the app guide ends in CR LF, whatever
# the line ends of the file in the source tree.
function(guide_bytes path crlf out)
  file(READ ${path} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  if(crlf)
    string(REPLACE "0x0d,0x0a," "0x0a," bytes "${bytes}")
    string(REPLACE "0x0a," "0x0d,0x0a," bytes "${bytes}")
  endif()
  # Sixteen bytes a line keeps the generated file readable.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n  " bytes "${bytes}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

guide_bytes(${IN_PLATFORM} FALSE platform)
guide_bytes(${IN_APP} TRUE app)
file(WRITE ${OUT}.new
"// Generated from guides/QUENLOR.md and guides/QUENLOR-APP-GUIDE.md; do not edit.
#include \"agent/internal/framework/guide_texts.h\"

namespace quenlor::framework {
namespace {
const unsigned char kPlatform[] = {
  ${platform}};
const unsigned char kApp[] = {
  ${app}};
}  // namespace

std::string_view EmbeddedPlatformGuide() {
  return {reinterpret_cast<const char*>(kPlatform), sizeof kPlatform};
}
std::string_view EmbeddedAppGuide() { return {reinterpret_cast<const char*>(kApp), sizeof kApp}; }

}  // namespace quenlor::framework
")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
