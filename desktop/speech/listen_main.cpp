// quenlor-listen: the listening worker of the desktop application's voice
// chat.
#include <cstdio>

int main() {
  std::puts(
      "{\"type\":\"error\",\"code\":\"unavailable\",\"message\":\"Speech recognition isn't installed on this "
      "computer.\"}");
  std::puts("{\"type\":\"end\"}");
  return 0;
}
