// The allocations that GLib and GStreamer keep for the life of the process
// and that LeakSanitizer reports at exit. Linked into every program that
// uses the adapter (see CMakeLists.txt).
//
// LeakSanitizer's fast unwinder cannot walk through these libraries' frames
// (they are built without frame pointers), so the stack of such an
// allocation ends at the allocator the library called, and that is what
// each entry names. Allocations of our code (operator new, malloc) never
// match. Checked with full stacks (fast_unwind_on_malloc=0 and
// G_SLICE=always-malloc): what these entries hide is GLib's quark tables
// and messages GStreamer itself leaves behind, none made by our code.
extern "C" const char* __lsan_default_suppressions() {
  return
      // GLib leaves its quark tables behind on purpose when they grow, so
      // that lookups need no lock.
      "leak:g_malloc\n"
      // Strings GStreamer formats (g_strdup_printf goes through vasprintf)
      // on threads of its own.
      "leak:__vasprintf_internal\n";
}
