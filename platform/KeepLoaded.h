#pragma once
// Keeps a shared library we depend on loaded for the rest of the process,
// even after our own library is unloaded.
//
// For the few dependencies that cannot be unloaded with us and loaded again
// without harm: Pango leaves pointers to its own constant strings in GLib's
// tables (GLib never unloads) and starts a font-configuration thread of its
// own, so a Pango loaded a second time crashes; FFTW, Cairo and pixman make
// process-wide state on first use (FFTW's planner, pixman's implementation
// tables) and free none of it when unloaded, so every load would leave it
// behind once more. Kept loaded, each makes that state once per process.

namespace zorva {

// `symbol` is the address of any function or object of the library to keep.
// Returns whether the library is now kept (false when the address belongs to
// no shared library, such as a program linked statically). Any thread.
bool keepLibraryLoaded(const void* symbol);

}  // namespace zorva
