// Memory services: zero-filled blocks from the process heap, their release,
// and the thread's last system error. The host and the library share this one
// allocator, so a block from CopieDonnees goes back through DisposePtr.
#include "Quibrel1.h"

#if defined(_WIN32)
#include <windows.h>

extern "C" void *NewPtrClear(int32_t size) {
  // A negative size would reach HeapAlloc as 2 GiB or more: refuse it here.
  if (size < 0) return nullptr;
  return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, static_cast<SIZE_T>(size));
}

extern "C" void DisposePtr(void *ptr) {
  if (ptr != nullptr) HeapFree(GetProcessHeap(), 0, ptr);  // as free(NULL): nothing to return
}

extern "C" int16_t MemError(void) { return static_cast<int16_t>(GetLastError() & 0xFFFF); }

#else
#include <cerrno>
#include <cstdlib>

extern "C" void *NewPtrClear(int32_t size) {
  // A negative size would reach calloc as a huge unsigned count: refuse it here.
  if (size < 0) {
    errno = ENOMEM;
    return nullptr;
  }
  return std::calloc(static_cast<size_t>(size), 1);
}

extern "C" void DisposePtr(void *ptr) { std::free(ptr); }

extern "C" int16_t MemError(void) { return static_cast<int16_t>(static_cast<unsigned>(errno) & 0xFFFFu); }

#endif

extern "C" QuibrelHandle MyNewHandle(int32_t /*size*/) { return nullptr; }
