// The allocations of GLib, GStreamer, GTK and WebKit that LeakSanitizer
// reports at exit although our code neither made nor lost them. Linked into
// every program that uses the adapter (see CMakeLists.txt) and into the
// desktop's window shell tests (desktop/shell/CMakeLists.txt).
//
// Only what no allocation of ours can match is listed: our code formats no
// text through vasprintf (GLib's g_strdup_printf does). A GStreamer object
// our code forgets to unref is still reported, by the stack of the object
// itself. GLib's first quark table, which GLib leaves behind on purpose, is
// not listed: its stack (malloc, g_malloc) is that of nearly every GLib
// allocation, so it is left out of the check by the time it is made, while
// the libraries load (testsupport/test_main.cpp, agent/cmd/quenlor/main.cpp).
extern "C" const char* __lsan_default_suppressions() {
  return
      // Short strings that GStreamer formats (g_strdup_printf goes through
      // vasprintf) on its own threads, left when the process ends while
      // connections are still being taken down: 6 to 9 strings of 7 bytes
      // in about one run in twenty of the adapter's test of 45 busy
      // channels. The fast unwinder's stack stops at vasprintf, and under a
      // full unwind (slower) they do not appear.
      "leak:__vasprintf_internal\n"
      // OpenSSL's per-thread state (a thread-stop handler and the thread's
      // random generators: 10 blocks, 2,464 bytes, per thread) of the
      // threads that run the stack's DTLS, left when the process ends while
      // those threads are still ending: seen in about one loaded run of the
      // whole suite in ten, in agents stopped with a phone session open. The
      // fast unwinder's stack stops at CRYPTO_zalloc (libcrypto keeps no
      // frame pointers), so no deeper frame can name it. Our own uses of
      // OpenSSL (identity, sealed boxes, HTTP) are checked for leaks in
      // their packages' tests, which do not link this list.
      "leak:CRYPTO_zalloc\n"
      // The desktop's window shell (GTK and WebKit, linked by its programs
      // too): JavaScriptCore's process-wide atom strings and the script
      // context WebKit keeps for the page bridge's messages (about 100
      // blocks, made once per process), and fontconfig's configuration and
      // font match caches that pango fills on its threads (about 40 blocks).
      // Both libraries are reached only through WebKit and GTK, never by
      // our code, so no allocation of ours has their frames.
      "leak:libjavascriptcoregtk-4.1.so\n"
      "leak:libfontconfig.so\n";
}
