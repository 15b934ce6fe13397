// The allocations that GLib, GStreamer, libnice and OpenSSL keep for the
// life of the process and that LeakSanitizer reports at exit. Linked into
// every program that uses the adapter (see CMakeLists.txt). Each entry names
// the stack's libraries or their start-up, never a function of ours.
extern "C" const char* __lsan_default_suppressions() {
  // GLib leaves its quark tables behind on purpose when they grow (so that
  // lookups need no lock). LeakSanitizer's fast unwinder cannot walk through
  // GLib's frames, so such a stack ends at GLib's allocator.
  return "leak:g_malloc\n";
}
