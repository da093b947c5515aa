#include "platform/KeepLoaded.h"

#include <dlfcn.h>

namespace zorva {

bool keepLibraryLoaded(const void* symbol) {
    Dl_info info{};
    if (!dladdr(symbol, &info) || !info.dli_fname) return false;
    // RTLD_NODELETE on a library already loaded marks it as never to be
    // unloaded; the reference this call takes is given back at once, the mark
    // stays. (Nothing is loaded here: RTLD_NOLOAD.)
    void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    if (!handle) return false;
    dlclose(handle);
    return true;
}

}  // namespace zorva
