#include "platform/DispatchThread.h"

#include <pthread.h>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include <cstdint>

namespace zorva::detail {

void flushDenormalsOnThisThread() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_setcsr(_mm_getcsr() | 0x8040);  // FTZ | DAZ
#elif defined(__aarch64__)
    std::uint64_t fpcr;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    __asm__ __volatile__("msr fpcr, %0" ::"r"(fpcr | (std::uint64_t(1) << 24)));
#endif
}

void nameThisThread(const std::string& label) {
    const std::string name = label.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace zorva::detail
