#include "agent/cmd/quenlor/loadedpages.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace quenlor::cmd {
namespace {

// Bits of a /proc/self/pagemap entry.
constexpr uint64_t kPresent = 1ull << 63;
constexpr uint64_t kSwapped = 1ull << 62;
constexpr uint64_t kFilePage = 1ull << 61;

// Whether the object's code was written to at load (text relocations).
bool PatchedAtLoad(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + ph.p_vaddr); d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_TEXTREL || (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL))) return true;
    }
  }
  return false;
}

struct Walk {
  int pagemap = -1;
  uintptr_t page = 0;
  bool first = true;
  size_t released = 0;
};

// Lets go of the pages of [from, to) that are the file's own, in runs: a
// page that was written to (a debugger's breakpoint) is a private copy and
// stays.
void ReleaseRange(Walk& walk, uintptr_t from, uintptr_t to) {
  const size_t n = (to - from) / walk.page;
  std::vector<uint64_t> entries(n);
  const auto bytes = static_cast<ssize_t>(n * sizeof(uint64_t));
  if (pread(walk.pagemap, entries.data(), n * sizeof(uint64_t),
            static_cast<off_t>(from / walk.page * sizeof(uint64_t))) != bytes)
    return;
  size_t i = 0;
  while (i < n) {
    // Not there at all, or there from the file. A swapped-out page is a
    // written copy that only the swap holds.
    auto own = [&](size_t k) {
      return (entries[k] & kFilePage) != 0 || (entries[k] & (kPresent | kSwapped)) == 0;
    };
    if (!own(i)) {
      ++i;
      continue;
    }
    size_t j = i, resident = 0;
    for (; j < n && own(j); ++j) resident += (entries[j] & kPresent) ? 1 : 0;
    if (madvise(reinterpret_cast<void*>(from + i * walk.page), (j - i) * walk.page, MADV_DONTNEED) == 0)
      walk.released += resident * walk.page;
    i = j;
  }
}

int Release(dl_phdr_info* info, size_t, void* data) {
  auto& walk = *static_cast<Walk*>(data);
  const bool program = walk.first;
  walk.first = false;
  // The program comes first, without a name; the vDSO and the like have no
  // file behind them.
  const char* name = info->dlpi_name;
  if (!program && (!name || name[0] != '/')) return 0;
  if (PatchedAtLoad(*info)) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W)) continue;
    // Only whole pages of the segment: a page it shares with a writable
    // neighbour holds that neighbour's written bytes.
    const uintptr_t from = (info->dlpi_addr + ph.p_vaddr + walk.page - 1) & ~(walk.page - 1);
    const uintptr_t to = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz) & ~(walk.page - 1);
    if (to > from) ReleaseRange(walk, from, to);
  }
  return 0;
}

}  // namespace

size_t ReleaseLoadedPages() {
  Walk walk;
  // Without the page map nothing tells the file's pages from written ones.
  walk.pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (walk.pagemap < 0) return 0;
  walk.page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  dl_iterate_phdr(Release, &walk);
  close(walk.pagemap);
  return walk.released;
}

}  // namespace quenlor::cmd
