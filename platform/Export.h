#pragma once
// The library is built with hidden symbols; ZORVA_API marks what an embedding
// application may link against.
#if defined(ZORVA_BUILDING_LIBRARY)
#define ZORVA_API __attribute__((visibility("default")))
#else
#define ZORVA_API
#endif
